// SampleRing: the single-producer (decode thread), single-consumer (output callback) queue of interleaved
// 32-bit float samples between decoding and the device. Lock-free on both sides; allocated once.
//
// Indices are absolute sample counts (64-bit, never wrap in practice). A seek cannot move the consumer's
// index from the producer's side, so it raises `discard_until_` instead: the consumer skips everything
// written before it, and the producer counts that space as free, except the part a pop may be copying
// out at that moment: the consumer publishes where its copy starts (`busy_from_`) before it looks at the
// discard point, and the producer never writes past that start plus the capacity.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace tb::player {

class SampleRing {
 public:
  // Room for max(1024, (rate / 2) * channels) samples: half a second of output.
  SampleRing(uint32_t rate, uint16_t channels);
  static size_t capacity_for(uint32_t rate, uint16_t channels) noexcept;

  size_t capacity() const noexcept { return cap_; }
  uint16_t channels() const noexcept { return channels_; }

  // Producer: appends as many samples as fit; returns how many were taken.
  size_t push(std::span<const float> in) noexcept;
  // Producer: drops everything queued so far (seek). Returns the write index at that point.
  uint64_t discard_all() noexcept;

  // Consumer: moves up to out.size() samples (whole frames) into `out`; returns the number moved. With
  // `refill` false a producer waiting for room is left asleep (refill_if_due() wakes it later).
  size_t pop(std::span<float> out, bool refill = true) noexcept;
  // Consumer: wakes a producer that waits for room once refill_room() samples are free.
  void refill_if_due() noexcept;

  // Samples queued and not discarded.
  size_t queued() const noexcept;
  bool empty() const noexcept { return queued() == 0; }
  // Samples the consumer has taken since creation (discarded ones excluded from neither side: this is the
  // consumer's raw index, at least the last discard point once the consumer has run).
  uint64_t read_index() const noexcept { return read_.load(std::memory_order_acquire); }

  std::atomic<bool> decode_done{false};
  std::atomic<bool> stopped{false};

  // Wake-ups for the producer: bumped when a command arrives, playback stops, or space is freed while
  // the producer waits for it. The producer reads it, checks, and waits for a change; the futex wake takes
  // no lock.
  uint32_t wake_seq() const noexcept { return wake_.load(std::memory_order_acquire); }
  void wait_for_wake(uint32_t seen) const noexcept { wake_.wait(seen, std::memory_order_acquire); }
  void wake() noexcept {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
  }
  // Producer, ring full: sleeps until at least `refill_room()` samples are free, or until a wake() from
  // elsewhere (a command, a stop). The consumer wakes it once, at that mark, rather than at every pop, so
  // the decode thread runs a few times a second in long batches instead of once per device buffer.
  void wait_for_room(uint32_t seen) noexcept;
  // Half the ring: what the producer refills at a time, and what is still queued when it starts.
  size_t refill_room() const noexcept { return cap_ / 2; }

  // Before the consumer starts: waits until `samples` are queued, decoding has ended or the ring was
  // stopped, or `until`. The producer wakes it (fill_changed) the moment the mark is reached, so a start
  // waits for no timer.
  void wait_for_fill(size_t samples, std::chrono::steady_clock::time_point until);
  // Producer, after a push or at the end of decoding: wakes a wait_for_fill whose mark is reached. Takes a
  // lock only while someone waits.
  void fill_changed();

 private:
  size_t cap_;
  uint16_t channels_;
  std::unique_ptr<float[]> buf_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> discard_until_{0};
  static constexpr uint64_t kIdle = UINT64_MAX;
  std::atomic<uint64_t> busy_from_{kIdle};
  std::atomic<uint32_t> wake_{0};
  // Set by a producer about to sleep in wait_for_room; the consumer that frees the mark clears it.
  std::atomic<bool> producer_waiting_{false};
  // The samples wait_for_fill waits for; 0 while nobody waits.
  std::atomic<size_t> fill_mark_{0};
  std::mutex fill_mu_;
  std::condition_variable fill_cv_;
  bool filled(size_t mark) const noexcept;
  // Free samples, every index read in the single total order that wait_for_room and pop rely on.
  size_t room_now() const noexcept;
};

}  // namespace tb::player
