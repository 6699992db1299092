// An elastic worker pool: keeps a few threads warm and starts another whenever every thread is busy, so a
// long task never holds up the ones queued behind it. Idle threads above the floor end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tb::shell {

class Pool {
 public:
  // `floor` threads stay alive; at most `ceiling` run at once (tasks queue beyond that).
  Pool(std::string thread_name, std::size_t floor, std::size_t ceiling);
  ~Pool();  // lets queued tasks finish on their threads; does not wait for them
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task; any thread.
  void spawn(std::function<void()> task);
  // True on a thread of this pool.
  bool on_pool_thread() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Runs tasks after a delay on a pool; one timer thread for all of them.
class Timers {
 public:
  explicit Timers(Pool& pool);
  ~Timers();
  void after(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tb::shell
