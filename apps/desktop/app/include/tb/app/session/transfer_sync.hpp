// The download history against the daemon's download list: one `transfers` row per listed download,
// written in one transaction per call; rows the daemon no longer lists reconciled; "transfer://update"
// with the whole history as stored after the call. A finished download's file is the one the daemon's
// completion event named for that transfer (noted by the event poller, db::note_download_file); until
// the event has come the row has no path. When rows first get their files, one library rescan and, when
// automatic organising is on, one organising pass over those files: each file is handed on once.
//
// A row the user paused stays paused whatever the daemon lists for it. A download the user removed
// (its mark in `transfer_removals`, db::note_transfer_removed) stays out of the history while the daemon
// lists it in an ended state (the daemon keeps cancelled and finished downloads until they are removed),
// across restarts too. The mark goes once a list read after it no longer holds the download, or shows it
// under way again (asked for anew), or when the program asks for the file again.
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

// Blocking; reports nothing to its caller. `listed_at_ms` is when the caller began reading `downloads`
// from the daemon (Unix ms, unix_ms_now()): a list read before a removal still shows what was removed,
// and a list read before the one last synced is dropped whole (nothing written, no event).
// Takes `config` alone, then `db` briefly to read the file each finished transfer's completion
// event named, then `db` once more for the writes and the reconciliation in one transaction; the
// file-system checks and the records are built between the two, without a lock.
void sync_transfers(shell::App& app, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms);

// The same over a state and an event pusher (tests and benchmarks), with the files handed on given to
// `on_completed` (their paths) instead of the scan and the organising pass.
struct SyncHooks {
  std::function<void(std::string_view name, const Json& payload)> emit;
  std::function<void(const std::vector<std::string>& finished_files)> on_completed;
  std::function<void(std::chrono::nanoseconds)> db_lock_held;  // how long the call held `db`
};
void sync_transfers_with(AppState& st, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms,
                         const SyncHooks& hooks);

// The hooks sync_transfers runs with: the events through the state's emit, a completion's rescan and
// organising pass in the application.
SyncHooks session_sync_hooks(shell::App& app);

// Brings the history up to date at once: reads the daemon's downloads, cancels repeated entries
// (cancel_duplicate_transfers) and syncs the rest. False when the list could not be read (nothing synced).
bool sync_from_daemon(AppState& st, const slsk::SlskdClient& client, const SyncHooks& hooks);

// Marks the download of each (username, filename) as removed by the user, now (once the daemon has let
// go of it); the caller holds `db` and deletes the rows. Answers the first failed write.
Status note_removed_transfers(db::Connection& conn, const std::vector<TransferKey>& keys);
// Marks a removal under way, before the daemon is asked: every sync leaves the download and its row alone
// (no passing state) until note_removed_transfers replaces the mark, or db::forget_transfer_removed
// drops it when the removal failed.
Status note_removals_pending(db::Connection& conn, const std::vector<TransferKey>& keys);

}  // namespace tb::app
