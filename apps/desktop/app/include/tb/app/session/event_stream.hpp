// The event poller of a daemon session: every 2 s it reads the first 50 entries of the daemon's event
// list and hands each one not handled before to the chat intake, oldest first. What was handled is kept
// across daemon restarts (HandledChat), so the old events a new daemon lists again are not handled twice.
//
// Started by the daemon start, once per session:
//   app.spawn([&app, session] { event_stream_task(app, session); });
// It ends at the first poll that finds no daemon stored, or one stored by another session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

inline constexpr std::chrono::milliseconds kEventPollInterval{2000};
inline constexpr uint32_t kEventPollLimit = 50;

// The task body: blocks its runtime thread for the life of the session.
void event_stream_task(shell::App& app, uint64_t session);

// The loop itself over the state, with the wait between polls (tests shorten it).
void run_event_stream(AppState& st, uint64_t session,
                      std::chrono::milliseconds interval = kEventPollInterval);

// A copy of the stored daemon's client while the stored handle belongs to `session`; none otherwise.
std::optional<slsk::SlskdClient> session_client(AppState& st, uint64_t session);

}  // namespace tb::app
