// Whether a path lies in a folder, in the two senses the program needs: by the text of the paths, or by
// the paths once their links are resolved; each with the folder itself counted in or not.
//
// The text comparisons go part by part ("/music2" is not in "/music") on the lexically normal paths:
// "." and ".." parts are folded, and repeated and trailing separators make no difference ("/a/b/" is
// "/a/b"). They never touch the file system. An absolute path is never in a relative folder, nor the
// other way round, except that an empty folder has no parts at all: every path is in it.
#pragma once

#include <filesystem>

namespace tb::fs {

// `path` is `folder` or lies below it, by their text.
bool text_at_or_under(const std::filesystem::path& path, const std::filesystem::path& folder);
// `path` lies below `folder`, by their text; the folder itself is not below itself.
bool text_strictly_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// The path with its links and "." or ".." parts resolved as far as it exists (std::filesystem's
// weakly_canonical), the rest normalised; the path normalised as written when that fails. No trailing
// separator ("/a/" gives "/a"). A relative path of which nothing exists stays relative.
std::filesystem::path resolved_path(const std::filesystem::path& p);

// `path` is `folder` or lies below it once both are resolved through their links (resolved_path).
bool resolved_at_or_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tb::fs
