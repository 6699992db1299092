// The daemon session's own bookkeeping, kept in the state's Soulseek part: the start lock that lets one
// start run at a time, the session counter, the stop that ends a start under way, the wake-up of the
// tasks that follow a session, and the tasks other subsystems add to every session.
//
// Its mutexes are plain ones outside the member lock order: the start lock is held for a whole start
// (and so across the `sidecar` and `config` locks and the daemon's start-up); `wake_mu` is taken alone,
// or with `sidecar` taken inside it, never the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tb::shell {
class App;
}

namespace tb::app {

// A background task that follows one daemon session: its body gets the session number and returns once
// `session_current` says the session is over.
struct SessionTask {
  std::string what;     // names the task in its thread's failure and the log
  const char* os_name;  // the thread's system-visible name (at most 15 bytes)
  std::function<void(shell::App&, uint64_t session)> body;
};

struct SessionControl {
  std::mutex start_mu;                       // one start at a time
  std::atomic<uint64_t> last_session{0};     // raised by every start
  std::atomic<uint64_t> stopped_through{0};  // a stop ends every session numbered up to this
  std::atomic<int> starting{0};              // starts waiting for or holding `start_mu`
  std::mutex wake_mu;                        // with `wake`: tasks sleep on it; ends of sessions wake them
  std::condition_variable wake;
  std::mutex tasks_mu;
  std::vector<SessionTask> tasks;  // started after the monitor, in the order added
  // The rooms the user joined by hand, in join order. A restarted daemon is in none of them, so each
  // start's login watcher joins them again; a stop forgets them.
  // How long a daemon must answer its health probes without a failure before its count of automatic
  // restarts in a row starts again from 0 (a minute; tests shorten it).
  std::atomic<int64_t> healthy_run_ms{60000};
  std::mutex rooms_mu;
  std::vector<std::string> rooms_joined;
};

}  // namespace tb::app
