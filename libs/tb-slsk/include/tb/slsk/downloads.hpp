// Taking downloads off the daemon's list. The daemon keeps every cancelled or finished download listed
// until it is removed, and removes only one that has already ended; a re-enqueue of a file whose
// earlier download has not yet ended is refused as already in progress.
#pragma once

#include <chrono>
#include <string>

#include "tb/slsk/client.hpp"

namespace tb::slsk {

// How long a cancelled download may take to end before its removal gives up.
inline constexpr std::chrono::milliseconds kCancelEndWait{10'000};

// Waits (polling every 250 ms, at most `wait`) until the download's state holds "Completed" or the
// daemon no longer knows it, then removes it (DELETE …?remove=true). Fails with Timeout when it has not
// ended in time, or with the error of a request.
tb::Result<void> remove_download_when_ended(const SlskdClient& c, const std::string& user,
                                            const std::string& id,
                                            std::chrono::milliseconds wait = kCancelEndWait);

// DELETE /api/v0/transfers/downloads/all/completed: every ended download off the list at once.
tb::Result<void> remove_completed_downloads(const SlskdClient& c,
                                            std::chrono::milliseconds timeout = kDefaultRequestTimeout);

}  // namespace tb::slsk
