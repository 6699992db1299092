// The download history against the daemon's download list: one `transfers` row per listed download,
// written in one transaction per call; rows the daemon no longer lists reconciled; "transfer://update"
// with every row written; on a newly completed download one library rescan and, when automatic
// organising is on, one organising pass over the files that have just finished.
//
// A row the user paused stays paused whatever the daemon lists for it. A row the program removed
// (mark_transfer_removed) stays removed while the daemon still lists its download (it keeps cancelled
// and finished ones until they are removed), until a new download of that file is asked for
// (forget_removed_transfer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState;

using TransferKey = std::pair<std::string, std::string>;  // (username, filename)

// Where the daemon said it put a finished download (its DownloadFileComplete event's local file name).
using CompletedFiles = std::map<TransferKey, std::string>;

// Blocking; reports nothing to its caller. Takes `db` (and `config` inside it) once, for the index read,
// the writes and the reconciliation; the file-system searches run before, without a lock.
void sync_transfers(shell::App& app, const std::vector<slsk::Transfer>& downloads,
                    const CompletedFiles& completed = {});

// The same over a state and an event pusher (tests and benchmarks), with what a completion asks for
// handed to `on_completed` (the files that have just finished, with their paths) instead of the scan
// and the organising pass.
struct SyncHooks {
  std::function<void(std::string_view name, const Json& payload)> emit;
  std::function<void(const std::vector<std::string>& finished_files)> on_completed;
  std::function<void(std::chrono::nanoseconds)> db_lock_held;  // how long the call held `db`
};
void sync_transfers_with(AppState& st, const std::vector<slsk::Transfer>& downloads,
                         const CompletedFiles& completed, const SyncHooks& hooks);

// The leaf name of a peer's path: after its last "/" or "\".
std::string remote_leaf(const std::string& remote_path);

// Finds downloaded files by their leaf names under `folder`: the folders read in a depth-first walk
// that stops pushing subfolders once 8 folders have been read completely; the first file met of each
// name wins (a folder's files before the folders pushed from it, the last pushed first). One walk for
// every name asked.
std::map<std::string, std::string> find_downloaded_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& leaves);

// Hides the row's download from later syncs while the daemon lists it. The caller deletes the row.
void mark_transfer_removed(AppState& st, const std::string& username, const std::string& filename);
// A new download of the file: the mark goes.
void forget_removed_transfer(AppState& st, const std::string& username, const std::string& filename);

}  // namespace tb::app
