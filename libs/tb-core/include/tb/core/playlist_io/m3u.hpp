// The M3U playlist file as this program reads and writes it: the reader's entries, how an entry becomes
// a path, the playlist name taken from the file name, and the extended M3U text of a track list. Pure
// text work: no files, no database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/db/track.hpp"

namespace tb::playlist_io {

// The entries of an M3U file, in file order: lines split at LF (one CR before the LF dropped), trimmed
// of Unicode White_Space, without empty lines and lines starting with "#". A byte-order mark at the start
// of the file belongs to no line. Fails with "stream did not contain valid UTF-8".
Result<std::vector<std::string>> m3u_entries(std::string_view bytes);

// The path text an entry stands for: an absolute entry unchanged; any other joined to `folder` (the
// M3U file's folder) and normalised lexically ("." components dropped, ".." folded into the component
// before it, repeated separators joined), so "../Artist/01.flac" names the same row as the library's
// own path. Bytes of `folder` that are not UTF-8 become U+FFFD.
std::string resolve_m3u_entry(const std::filesystem::path& folder, std::string_view entry);

// The paths an entry may stand for, the likeliest first; the import takes the first that exists.
// A file URL ("file:///music/a.flac", "file://localhost/...", "file:/music/a.flac") stands for its
// percent-decoded path alone, used unchanged; one naming another host, or decoding to text that is not
// UTF-8 or holds a NUL, stands for none. Any other entry stands for resolve_m3u_entry's path and, when
// it holds a backslash and starts with no drive letter, also for that path with every backslash read as
// a separator, as a Windows player writes "..\Artist\01.flac".
std::vector<std::string> m3u_entry_paths(const std::filesystem::path& folder, std::string_view entry);

// The playlist name for an M3U file: its file name without the last extension ("a.b.m3u" gives "a.b",
// ".m3u" stays whole); "Imported playlist" when the path has no file name or the stem is not UTF-8.
std::string m3u_playlist_name(const std::filesystem::path& file);

// "{:.0}" of the duration in seconds: the nearest whole number, an exact half to the even one.
std::string m3u_duration_text(uint64_t duration_ms);

// The export: "#EXTM3U", then per track "#EXTINF:<secs>,<artist> - <title>" and its stored path, every
// line ending in LF. A missing artist is "Unknown"; CR and LF inside the artist or the title are written
// as spaces so that they cannot start lines of their own.
std::string m3u_text(const std::vector<db::Track>& tracks);

}  // namespace tb::playlist_io
