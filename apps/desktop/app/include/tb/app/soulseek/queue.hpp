// The download list as a whole: retry every failed download, move one locally queued download to the
// front, clear failed or finished downloads, read and purge the history, and the peers downloads came
// from.
#pragma once

#include <cstdint>

#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

// Sends every "failed" row's file again, newest first, one request each; answers how many the daemon
// took. Refusals are skipped.
Result<uint32_t> retry_failed_transfers(AppState& st);

// Moves the row's download to the front of the downloads that wait locally for a download slot
// ("Queued, Locally"): those are cancelled and taken off the daemon's list, then sent again with the
// row's first. Downloads already waiting at a peer keep their place there and are not touched. Answers
// how many the daemon took back; "only queued downloads can be moved" when the row's download is not
// waiting locally.
Result<uint32_t> prioritize_transfer(AppState& st, int64_t id);

enum class ClearMode { Failed, Finished };
// Takes the daemon's failed (or failed, completed and cancelled) downloads off its list, then deletes
// the rows in those states, marking each as removed (an entry the daemon kept stays out of the history),
// and brings the history up to date at once (sync_from_daemon with `hooks`); answers the rows deleted.
// A daemon list that cannot be read only skips the daemon's part or the sync.
Result<int64_t> clear_transfers(AppState& st, const slsk::SlskdClient& client, ClearMode mode,
                                const SyncHooks& hooks);

// Every row, newest first, as the page reads them.
Result<Json> list_transfers(AppState& st);
// Deletes every row; the daemon's ended downloads go off its list first and the ended rows are marked
// as removed, so the sync brings back only what still runs. Answers the rows deleted.
Result<int64_t> purge_transfer_history(AppState& st);
// One {"downloads", "username"} per user, most rows first.
Result<Json> known_peers(AppState& st);

}  // namespace tb::app
