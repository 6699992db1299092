// File-system helpers shared by every library: system error texts and whole-file replacement that never
// leaves a cut-off file behind.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `name` is one of the names the program gives its own temporary files: "." then a file's name,
// then ".tmp-" or ".tbtmp-" and the six characters mkstemp fills in, and optionally one of the side
// files SQLite makes beside a database ("-journal", "-wal", "-shm").
bool is_own_temp_name(std::string_view name);

// The program's temporary files beside files it does not own (a tag write's copy of an audio file in the
// music folder, a backup's temporary at the chosen place) are noted in a ledger file while they exist,
// so one that a crash leaves behind is removed at the next start. No ledger set: nothing is noted.
void set_temp_ledger(const std::filesystem::path& ledger);
// Notes `path` in the ledger for as long as it lives; the ledger empties when nothing is noted.
class NotedTemp {
 public:
  explicit NotedTemp(const std::string& path);
  ~NotedTemp();
  NotedTemp(const NotedTemp&) = delete;
  NotedTemp& operator=(const NotedTemp&) = delete;

 private:
  bool noted_ = false;
};
// Removes each temporary the ledger names (only names is_own_temp_name accepts, with their SQLite side
// files), then empties the ledger. Answers how many files went.
size_t remove_noted_temps();
// Removes the temporaries write_file_atomic leaves in `folder` for the files named `names` when a crash
// cuts it short (".{name}.tmp-XXXXXX"). Answers how many went.
size_t remove_atomic_write_temps(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace tb::fs
