// High-quality sample-rate conversion (libsoxr) with its state carried from chunk to chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "samples.hpp"

struct soxr;

namespace tb::player {

class Resampler {
 public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Converts one chunk of interleaved samples at `in_rate` to `out_rate`, appending to `out`. A change of
  // rate or channel count rebuilds the converter (the old one's tail is flushed first).
  void process(const float* in, size_t frames, uint32_t in_rate, uint32_t out_rate, uint16_t channels,
               Samples& out);
  // The same for input written straight into the converter's planes: `input_planes` hands out one plane
  // per channel with room for `frames` samples, and `process_planes` converts what was written there. The
  // output is multiplied by `gain` on its way out, unless the gain step would skip it (apply_gain).
  float* const* input_planes(size_t frames, uint16_t channels);
  void process_planes(size_t frames, uint32_t in_rate, uint32_t out_rate, uint16_t channels, float gain,
                      Samples& out);
  // End of stream: appends what the filter still holds (scaled by `gain` as process_planes does).
  void flush(Samples& out, float gain = 1.0f);
  // After a seek: forgets the history without emitting it.
  void reset();
  bool active() const noexcept { return soxr_ != nullptr; }

 private:
  void drain(float gain, Samples& out);
  bool ready_for(uint32_t in_rate, uint32_t out_rate, uint16_t channels, float gain, Samples& out);
  void convert(size_t frames, float gain, Samples& out);
  std::pair<size_t, size_t> run(size_t offset, size_t frames, size_t room, bool tail, float gain,
                                Samples& out);
  soxr* soxr_ = nullptr;
  std::vector<Samples> in_planes_, out_planes_;  // one channel each
  std::vector<float*> in_ptrs_, out_ptrs_;       // their starts, as the converter takes them
  uint32_t in_rate_ = 0, out_rate_ = 0;
  uint16_t channels_ = 0;
};

}  // namespace tb::player
