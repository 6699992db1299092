// The controls of one download-history row and its download at the daemon: cancel (the row goes),
// pause (the row stays "paused") and resume (sent again, the row "queued").
//
// The daemon keeps a cancelled download listed until it is removed, and the transfer sync writes every
// listed download into the history; so cancel and pause take the download off the daemon's list (cancel,
// wait for its end, remove) before the row is deleted or marked, and neither comes back.
#pragma once

#include <cstdint>
#include <string>

#include "tb/app/state.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

// The history row with this id ("transfer not found"), read under the `db` lock; a failed read answers
// its outermost context ("preparing transfer list", "querying transfers", "collecting transfers").
Result<db::TransferRecord> stored_transfer(AppState& st, int64_t id);

// Cancels every download the daemon lists for exactly this user and file (byte for byte), then removes
// each once it has ended. Nothing listed: nothing to do. A failed request fails the call with its text.
Status take_off_daemon(const slsk::SlskdClient& c, const std::string& user, const std::string& filename);

Status cancel_transfer(AppState& st, int64_t id);
Status pause_transfer(AppState& st, int64_t id);
Status resume_transfer(AppState& st, int64_t id);

}  // namespace tb::app
