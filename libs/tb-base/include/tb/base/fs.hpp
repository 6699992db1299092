// File-system helpers shared by every library: system error texts and whole-file replacement that never
// leaves a cut-off file behind.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::fs {

// "Permission denied (os error 13)": the system's text for an errno value with its number.
std::string os_error(int err);

// The plain words for a failure to write in `folder` with the errno value `err`, when the cause is one a
// person can act on: a full disk ("the disk that holds … is full"), a file system mounted read-only, or
// a missing permission. Empty for every other cause.
std::string storage_words(int err, const std::filesystem::path& folder);

// os_error(err) as an error, with storage_words(err, folder) as its plain cause.
Error storage_error(int err, const std::filesystem::path& folder);

// Follows a chain of symbolic links to the path it finally names (which need not exist yet); a path that
// is not a link comes back unchanged. Fails on a loop or a link that cannot be read.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Replaces the whole content of `path` with `bytes`: a temporary file in the same folder is written,
// flushed to disk and renamed over the destination, so a reader (or a crash) sees either the old or the
// new content. A destination that is a link is written through to the file it names; an existing
// destination keeps its permission bits, a new one gets `new_mode`. The folder must exist.
// Fails with the system's error text (os_error form); on failure the destination is untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode = 0600);

}  // namespace tb::fs
