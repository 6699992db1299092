// A value behind its own plain (non-reentrant) mutex. lock() gives a scoped accessor; hold it for the
// shortest span and never across a network wait.
//
// A Guarded built with a LockRank takes part in the lock order: a thread may take it only while every
// ranked lock it already holds has a lower level. Debug and sanitizer builds (TB_CHECK_LOCK_ORDER) check
// this on every lock and abort naming both locks, before blocking on the mutex, so an order fault shows
// where it is taken even when the deadlock it could cause does not happen. The application library turns
// the check on in every build (it costs a look at the few locks the thread holds), so the tests that run
// the application's commands check the order too.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#ifndef TB_CHECK_LOCK_ORDER
#ifdef NDEBUG
#define TB_CHECK_LOCK_ORDER 0
#else
#define TB_CHECK_LOCK_ORDER 1
#endif
#endif

#if TB_CHECK_LOCK_ORDER
#include <cstdio>
#include <cstdlib>
#endif

namespace tb::app {

struct LockRank {
  uint8_t level = 0;      // 0: not in the order (never checked)
  const char* name = "";  // as the abort names it
};

namespace lock_order {
#if TB_CHECK_LOCK_ORDER
inline constexpr int kMaxHeld = 16;
inline thread_local const LockRank* held[kMaxHeld];
inline thread_local int held_count = 0;

inline void acquiring(const LockRank* r) {
  if (!r->level) return;
  for (int i = 0; i < held_count; ++i) {
    if (held[i]->level >= r->level) {
      std::fprintf(stderr, "lock order violated: taking `%s` while holding `%s`\n", r->name, held[i]->name);
      std::fflush(stderr);
      std::abort();
    }
  }
  if (held_count == kMaxHeld) {
    std::fprintf(stderr, "lock order: more than %d locks held taking `%s`\n", kMaxHeld, r->name);
    std::abort();
  }
  held[held_count++] = r;
}
inline void released(const LockRank* r) {
  if (!r->level) return;
  for (int i = held_count - 1; i >= 0; --i) {
    if (held[i] == r) {
      for (int j = i; j + 1 < held_count; ++j) held[j] = held[j + 1];
      --held_count;
      return;
    }
  }
}
#else
inline void acquiring(const LockRank*) {}
inline void released(const LockRank*) {}
#endif
}  // namespace lock_order

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mu, T& v, const LockRank& rank) : lk_(mu, std::defer_lock), v_(&v), rank_(&rank) {
      lock_order::acquiring(rank_);
      lk_.lock();
    }
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (lk_.owns_lock()) lock_order::released(rank_);
    }
    T& operator*() const noexcept { return *v_; }
    T* operator->() const noexcept { return v_; }
    T& get() const noexcept { return *v_; }
    void unlock() {
      lk_.unlock();
      lock_order::released(rank_);
    }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
    const LockRank* rank_;
  };

  // Always built with a rank, so a member cannot leave the order by being forgotten; LockRank{} places
  // one outside it on purpose.
  explicit Guarded(LockRank rank) : rank_(rank) {}
  Guarded(LockRank rank, T v) : rank_(rank), value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mu_, value_, rank_); }
  // A copy taken under the lock.
  T copy() {
    Locked l = lock();
    return *l;
  }
  // Swaps the value out, leaving a default-constructed one behind.
  T take() {
    Locked l = lock();
    return std::exchange(*l, T{});
  }
  const LockRank& rank() const noexcept { return rank_; }

 private:
  LockRank rank_{};
  std::mutex mu_;
  T value_{};
};

}  // namespace tb::app
