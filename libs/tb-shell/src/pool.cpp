/*
 * Runs queued tasks on detached threads, with a timer thread that feeds delayed tasks into the
 * same queue. Threads share ownership of their State, so it outlives the Pool or Timers object
 * that started them. A mutex in each State guards its queue and flags, and tasks run with the
 * pool's lock released.
 */
#include "pool.hpp"

#include <pthread.h>

#include <exception>
#include <map>
#include <thread>

#include "tb/base/log.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::runtime";
constexpr auto kIdleEnd = std::chrono::seconds(30);
thread_local const void* t_current_pool = nullptr;
}  // namespace

struct Pool::State {
  std::string name;
  std::size_t floor = 1, ceiling = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0, idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<State> s) {
    // Linux limits a thread name to 15 characters plus the terminator; a longer one would be
    // rejected.
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    t_current_pool = s.get();
    std::unique_lock lk(s->mu);
    for (;;) {
      while (s->queue.empty() && !s->stopping) {
        ++s->idle;
        bool woke = s->cv.wait_for(lk, kIdleEnd, [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        // The count drops under the lock, so threads timing out together cannot go below the
        // floor: with floor 2 and three idle, one leaves and two wait again.
        if (!woke && s->threads > s->floor) {
          --s->threads;
          return;
        }
      }
      if (s->queue.empty()) {  // stopping and drained
        --s->threads;
        return;
      }
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      // Released while the task runs, so other workers can take tasks and the task itself may call
      // spawn.
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::error(kLogTarget, "task ended with an exception", {{"error", e.what()}});
      } catch (...) {
        log::error(kLogTarget, "task ended with an unknown exception");
      }
      task = nullptr;  // captured state goes before the thread waits again
      lk.lock();
    }
  }
};

Pool::Pool(std::string thread_name, std::size_t floor, std::size_t ceiling) : st_(std::make_shared<State>()) {
  st_->name = std::move(thread_name);
  st_->floor = floor == 0 ? 1 : floor;
  // A ceiling below the floor is raised to it: floor 4 and ceiling 2 give 4 and 4.
  st_->ceiling = ceiling < st_->floor ? st_->floor : ceiling;
}

Pool::~Pool() {
  std::lock_guard lk(st_->mu);
  st_->stopping = true;
  st_->cv.notify_all();
}

void Pool::spawn(std::function<void()> task) {
  std::unique_lock lk(st_->mu);
  st_->queue.push_back(std::move(task));
  // Waiting tasks beyond the idle threads get a new thread, up to the ceiling.
  if (st_->idle < st_->queue.size() && st_->threads < st_->ceiling) {
    // Counted before the thread exists, so spawns on other threads see it and keep to the ceiling.
    ++st_->threads;
    lk.unlock();
    std::thread(State::worker, st_).detach();
    return;
  }
  st_->cv.notify_one();
}

bool Pool::on_pool_thread() const noexcept {
  return t_current_pool == st_.get();
}

struct Timers::State {
  Pool* pool = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
  bool stopping = false;
  bool started = false;
};

Timers::Timers(Pool& pool) : st_(std::make_shared<State>()) {
  st_->pool = &pool;
}

Timers::~Timers() {
  // Tasks not yet handed to the pool are dropped once the timer thread sees the flag.
  std::lock_guard lk(st_->mu);
  st_->stopping = true;
  st_->cv.notify_all();
}

void Timers::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lk(st_->mu);
  st_->due.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  if (!st_->started) {
    st_->started = true;
    std::thread([s = st_] {
      pthread_setname_np(pthread_self(), "tb-timers");
      std::unique_lock lk(s->mu);
      while (!s->stopping) {
        if (s->due.empty()) {
          s->cv.wait(lk);
          continue;
        }
        auto first = s->due.begin();
        if (first->first > std::chrono::steady_clock::now()) {
          // After any wake the loop looks at the earliest entry again, since a sooner task may
          // have been added.
          s->cv.wait_until(lk, first->first);
          continue;
        }
        auto task = std::move(first->second);
        s->due.erase(first);
        // Called with the timer lock held, so once ~Timers returns the pool is no longer touched;
        // the pool must live until then.
        s->pool->spawn(std::move(task));
      }
    }).detach();
  }
  // Wakes a timer sleeping towards a later time: a 100 ms task added during a 500 ms wait still
  // runs on time.
  st_->cv.notify_all();
}

}  // namespace tb::shell
