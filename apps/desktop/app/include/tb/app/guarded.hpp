// A value behind its own plain (non-reentrant) mutex. lock() gives a scoped accessor; hold it for the
// shortest span and never across a network wait.
#pragma once

#include <mutex>
#include <utility>

namespace tb::app {

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mu, T& v) : lk_(mu), v_(&v) {}
    T& operator*() const noexcept { return *v_; }
    T* operator->() const noexcept { return v_; }
    T& get() const noexcept { return *v_; }
    void unlock() { lk_.unlock(); }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mu_, value_); }
  // A copy taken under the lock.
  T copy() {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Swaps the value out, leaving a default-constructed one behind.
  T take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace tb::app
