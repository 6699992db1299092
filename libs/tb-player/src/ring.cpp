#include "tb/player/ring.hpp"

#include <cstring>

namespace tb::player {

size_t SampleRing::capacity_for(uint32_t rate, uint16_t channels) noexcept {
  return std::max<size_t>(1024, static_cast<size_t>(rate / 2) * channels);
}

SampleRing::SampleRing(uint32_t rate, uint16_t channels)
    : cap_(capacity_for(rate, channels)), channels_(channels ? channels : 1), buf_(new float[cap_]) {}

size_t SampleRing::push(std::span<const float> in) noexcept {
  uint64_t w = write_.load(std::memory_order_relaxed);
  uint64_t r =
      std::max(read_.load(std::memory_order_acquire), discard_until_.load(std::memory_order_relaxed));
  // Paired with pop(): after a discard either the pop in flight saw the new discard point, or this load
  // sees where its copy started.
  uint64_t busy = busy_from_.load(std::memory_order_seq_cst);
  if (busy < r) r = busy;
  // After an earlier discard the producer may be a whole ring ahead of where that pop started.
  size_t used = static_cast<size_t>(w - r);
  size_t room = used >= cap_ ? 0 : cap_ - used;
  size_t n = std::min(room, in.size());
  for (size_t i = 0; i < n;) {
    size_t at = static_cast<size_t>((w + i) % cap_);
    size_t run = std::min(n - i, cap_ - at);
    std::memcpy(buf_.get() + at, in.data() + i, run * sizeof(float));
    i += run;
  }
  write_.store(w + n, std::memory_order_release);
  return n;
}

uint64_t SampleRing::discard_all() noexcept {
  uint64_t w = write_.load(std::memory_order_relaxed);
  discard_until_.store(w, std::memory_order_seq_cst);
  return w;
}

size_t SampleRing::pop(std::span<float> out, bool refill) noexcept {
  uint64_t r = read_.load(std::memory_order_relaxed);
  busy_from_.store(r, std::memory_order_seq_cst);
  uint64_t d = discard_until_.load(std::memory_order_seq_cst);
  if (d > r) r = d;
  uint64_t w = write_.load(std::memory_order_acquire);
  size_t avail = static_cast<size_t>(w - r);
  size_t n = std::min(avail, out.size());
  n -= n % channels_;
  for (size_t i = 0; i < n;) {
    size_t at = static_cast<size_t>((r + i) % cap_);
    size_t run = std::min(n - i, cap_ - at);
    std::memcpy(out.data() + i, buf_.get() + at, run * sizeof(float));
    i += run;
  }
  read_.store(r + n, std::memory_order_seq_cst);
  busy_from_.store(kIdle, std::memory_order_seq_cst);
  if (n > 0 && refill) refill_if_due();
  return n;
}

void SampleRing::refill_if_due() noexcept {
  // Paired with wait_for_room(): the producer publishes that it waits before it looks at the free room,
  // the consumer publishes the new read index (pop) before it looks at the flag, so one of the two sees
  // the other.
  if (producer_waiting_.load(std::memory_order_seq_cst) && room_now() >= refill_room() &&
      producer_waiting_.exchange(false, std::memory_order_seq_cst))
    wake();
}

void SampleRing::wait_for_room(uint32_t seen) noexcept {
  producer_waiting_.store(true, std::memory_order_seq_cst);
  if (room_now() < refill_room() && !stopped.load(std::memory_order_seq_cst)) wait_for_wake(seen);
  producer_waiting_.store(false, std::memory_order_relaxed);
}

size_t SampleRing::room_now() const noexcept {
  uint64_t w = write_.load(std::memory_order_seq_cst);
  uint64_t r =
      std::max(read_.load(std::memory_order_seq_cst), discard_until_.load(std::memory_order_seq_cst));
  size_t used = w > r ? static_cast<size_t>(w - r) : 0;
  return used >= cap_ ? 0 : cap_ - used;
}

bool SampleRing::filled(size_t mark) const noexcept {
  return queued() >= mark || decode_done.load(std::memory_order_acquire) ||
         stopped.load(std::memory_order_acquire);
}

void SampleRing::wait_for_fill(size_t samples, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(fill_mu_);
  fill_mark_.store(std::max<size_t>(samples, 1), std::memory_order_relaxed);
  // Paired with fill_changed(): either the producer sees the mark and wakes us under the lock, or this
  // check sees what it pushed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  fill_cv_.wait_until(lk, until, [&] { return filled(samples); });
  fill_mark_.store(0, std::memory_order_relaxed);
}

void SampleRing::fill_changed() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const size_t mark = fill_mark_.load(std::memory_order_relaxed);
  if (mark == 0 || !filled(mark)) return;
  std::lock_guard lk(fill_mu_);
  fill_cv_.notify_all();
}

size_t SampleRing::queued() const noexcept {
  uint64_t w = write_.load(std::memory_order_acquire);
  uint64_t r =
      std::max(read_.load(std::memory_order_acquire), discard_until_.load(std::memory_order_acquire));
  return w > r ? static_cast<size_t>(w - r) : 0;
}

}  // namespace tb::player
