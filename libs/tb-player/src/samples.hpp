// The sample buffers of the decode path.
#pragma once

#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tb::player {

// The gain the gain step applies: none (1) within 0.0001 of unity.
inline float applied_gain(float gain) noexcept {
  return std::fabs(gain - 1.0f) <= 0.0001f ? 1.0f : gain;
}

// Growing a buffer of this allocator leaves the new samples unset: every one is written right after (a
// decoded frame, the resampler's output), and zeroing them first cost a pass over every sample played.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Interleaved 32-bit float samples.
using Samples = std::vector<float, UnsetAllocator<float>>;

}  // namespace tb::player
