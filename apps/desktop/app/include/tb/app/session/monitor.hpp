// The monitor of one daemon session: every 1.5 s it lists the downloads, stamps their peers as seen,
// cancels duplicate entries, brings the download history up to date, refreshes the status on every
// fourth cycle and probes the daemon's health, restarting it after a failed probe at most three times in
// a row (the count starts again once the daemon has stayed healthy for the session's `healthy_run_ms`).
// A failed probe after the third restart ends the session: the daemon is stopped and taken out of the
// state, and the status note says why (`slskd_given_up_text`). It ends when its session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

inline constexpr std::chrono::milliseconds kMonitorPause{1500};
inline constexpr uint32_t kMaxRestartsInARow = 3;
// A health probe unanswered this long tells the page that the daemon does not answer; the probe waits
// on to the request limit before the daemon counts as failed.
inline constexpr std::chrono::milliseconds kQuickProbe{5000};
inline constexpr std::string_view kSlskdNotAnswering = "The Soulseek daemon is not answering";

void sidecar_monitor_task(shell::App& app, uint64_t session);

// What made the last probe fail, in plain words: the daemon exited (its code, or the signal that ended
// it; `ended` is its wait status), its health check answered a failure status, or it stopped answering.
// Addresses and the transport's own words stay in the log.
std::string slskd_failure_words(const Error& probe, std::optional<int> ended);
// The offline note's message once the monitor gave up: that failure and the restarts made.
std::string slskd_given_up_text(uint32_t restarts, const std::string& failure_words);

// Of the entries of one (user, file), keeps one: an entry still under way before an ended one, then
// the one with more bytes transferred, then the first listed. A losing entry still under way is
// cancelled (with the warning "cancelling duplicate transfer entry {} / {}"); an ended one is only left
// out, since cancelling it changes nothing. Answers the kept entries in list order.
std::vector<slsk::Transfer> cancel_duplicate_transfers(std::vector<slsk::Transfer> list,
                                                       const slsk::SlskdClient& client);

}  // namespace tb::app
