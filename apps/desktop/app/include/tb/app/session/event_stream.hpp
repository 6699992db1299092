// The event poller of a daemon session: every 2 s it reads the daemon's event list back to the last event
// already handled (page by page, however many came since) and hands each new one on, oldest first: chat
// to the chat intake, a download's completion to the download history (where the daemon put its file).
// What was handled is kept across daemon restarts (HandledChat), so the old events a new daemon lists
// again are not handled twice. An event the program cannot read (too long to hold, or not a record) is
// skipped with a log line; the events around it are read one at a time.
//
// Started by the daemon start, once per session:
//   app.spawn([&app, session] { event_stream_task(app, session); });
// It ends at the first poll that finds no daemon stored, or one stored by another session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tb/app/session/chat_intake.hpp"
#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

inline constexpr std::chrono::milliseconds kEventPollInterval{2000};
inline constexpr uint32_t kEventPollLimit = 50;

// What one poller keeps from round to round about events it could not read.
struct EventWalkMemory {
  std::set<std::string> skipped_above;  // ids of the events just older than skipped ones ("" the end)
  // Unreadable events at the top of the list, and the list's count when that was confirmed.
  uint64_t top_unreadable = 0;
  std::optional<uint64_t> top_total;
};

// One round's read of the list: newest first, from the top back to the first event `handled` holds (or
// the list's end). Pages start at one event and double up to kEventPollLimit, so a quiet round asks for
// one. A page that cannot be read is read again one event at a time; an event that cannot be read alone
// is skipped. Fails with the first other failure (nothing of the round is then handled).
class EventWalker {
 public:
  EventWalker(const slsk::SlskdClient& client, const HandledChat& handled, EventWalkMemory& memory);
  Result<std::vector<slsk::EventRecord>> walk();

 private:
  bool nothing_new() const;
  void remember_top(uint64_t count, const std::string& below, std::optional<uint64_t> total);

  const slsk::SlskdClient& client_;
  const HandledChat& handled_;
  EventWalkMemory& memory_;
};

// The task body: blocks its runtime thread for the life of the session.
void event_stream_task(shell::App& app, uint64_t session);

// The loop itself over the state, with the wait between polls (tests shorten it).
void run_event_stream(AppState& st, uint64_t session,
                      std::chrono::milliseconds interval = kEventPollInterval);

// A copy of the stored daemon's client while the stored handle belongs to `session`; none otherwise.
std::optional<slsk::SlskdClient> session_client(AppState& st, uint64_t session);

}  // namespace tb::app
