#include "resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace tb::player {

namespace {

// soxr works on each channel apart; it is handed the channels split and hands them back split, and the
// (de)interleaving happens here, in loops the compiler vectorises (soxr's own copies run a sample at a
// time). The samples are the same either way.
void split(const float* in, size_t frames, uint16_t channels, std::vector<Samples>& planes) {
  for (uint16_t c = 0; c < channels; ++c) planes[c].resize(frames);
  if (channels == 2) {
    float* l = planes[0].data();
    float* r = planes[1].data();
    for (size_t i = 0; i < frames; ++i) {
      l[i] = in[2 * i];
      r[i] = in[2 * i + 1];
    }
    return;
  }
  for (uint16_t c = 0; c < channels; ++c) {
    float* p = planes[c].data();
    for (size_t i = 0; i < frames; ++i) p[i] = in[i * channels + c];
  }
}

void join(const std::vector<Samples>& planes, size_t frames, uint16_t channels, float gain, float* out) {
  // The gain step folded into the copy: the same multiply of each sample, one pass fewer (a gain of 1
  // leaves every sample as it is).
  const float g = applied_gain(gain);
  if (channels == 2) {
    const float* l = planes[0].data();
    const float* r = planes[1].data();
    for (size_t i = 0; i < frames; ++i) {
      out[2 * i] = l[i] * g;
      out[2 * i + 1] = r[i] * g;
    }
    return;
  }
  for (uint16_t c = 0; c < channels; ++c) {
    const float* p = planes[c].data();
    for (size_t i = 0; i < frames; ++i) out[i * channels + c] = p[i] * g;
  }
}

}  // namespace

Resampler::~Resampler() {
  if (soxr_) soxr_delete(soxr_);
}

// One call of soxr: `frames` frames of the split input from `offset` on (none: the filter's tail), up to
// `room` frames out, appended interleaved (and scaled by `gain`) to `out`. Answers the input frames taken
// and the frames made.
std::pair<size_t, size_t> Resampler::run(size_t offset, size_t frames, size_t room, bool tail, float gain,
                                         Samples& out) {
  in_ptrs_.resize(channels_);
  out_ptrs_.resize(channels_);
  for (uint16_t c = 0; c < channels_; ++c) {
    out_planes_[c].resize(room);
    out_ptrs_[c] = out_planes_[c].data();
    in_ptrs_[c] = tail ? nullptr : in_planes_[c].data() + offset;
  }
  size_t idone = 0, odone = 0;
  soxr_process(soxr_, tail ? nullptr : static_cast<soxr_in_t>(in_ptrs_.data()), tail ? 0 : frames,
               tail ? nullptr : &idone, static_cast<soxr_out_t>(out_ptrs_.data()), room, &odone);
  const size_t base = out.size();
  out.resize(base + odone * channels_);
  join(out_planes_, odone, channels_, gain, out.data() + base);
  return {idone, odone};
}

// A change of rate or channel count flushes and rebuilds the converter. False when none can be made.
bool Resampler::ready_for(uint32_t in_rate, uint32_t out_rate, uint16_t channels, float gain, Samples& out) {
  if (soxr_ && (in_rate != in_rate_ || out_rate != out_rate_ || channels != channels_)) {
    flush(out, gain);
    soxr_delete(soxr_);
    soxr_ = nullptr;
  }
  if (!soxr_) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(in_rate, out_rate, channels, &err, &io, &q, &rt);
    if (err || !soxr_) {
      soxr_ = nullptr;
      return false;
    }
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = channels;
    in_planes_.resize(channels);
    out_planes_.resize(channels);
  }
  return true;
}

// Converts `frames` frames of the input planes.
void Resampler::convert(size_t frames, float gain, Samples& out) {
  size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * out_rate_ / in_rate_)) + 64;
  auto [idone, odone] = run(0, frames, room, false, gain, out);
  // soxr takes all input in one call when the output has room; loop defensively for the rest.
  while (idone < frames) {
    auto [id2, od2] = run(idone, frames - idone, room, false, gain, out);
    idone += id2;
    if (id2 == 0 && od2 == 0) break;
  }
}

void Resampler::process(const float* in, size_t frames, uint32_t in_rate, uint32_t out_rate,
                        uint16_t channels, Samples& out) {
  if (!ready_for(in_rate, out_rate, channels, 1.0f, out)) return;
  split(in, frames, channels_, in_planes_);
  convert(frames, 1.0f, out);
}

float* const* Resampler::input_planes(size_t frames, uint16_t channels) {
  // Sized here, before a change of channel count rebuilds the converter: its flush reads no input.
  if (in_planes_.size() < channels) in_planes_.resize(channels);
  in_ptrs_.resize(channels);
  for (uint16_t c = 0; c < channels; ++c) {
    in_planes_[c].resize(frames);
    in_ptrs_[c] = in_planes_[c].data();
  }
  return in_ptrs_.data();
}

void Resampler::process_planes(size_t frames, uint32_t in_rate, uint32_t out_rate, uint16_t channels,
                               float gain, Samples& out) {
  if (!ready_for(in_rate, out_rate, channels, gain, out)) return;
  convert(frames, gain, out);
}

void Resampler::drain(float gain, Samples& out) {
  constexpr size_t kStep = 4096;
  while (run(0, 0, kStep, true, gain, out).second != 0) {
  }
}

void Resampler::flush(Samples& out, float gain) {
  if (!soxr_) return;
  drain(gain, out);
  soxr_clear(soxr_);
  // soxr_clear drops the configuration too; rebuild on the next chunk.
  soxr_delete(soxr_);
  soxr_ = nullptr;
}

void Resampler::reset() {
  if (!soxr_) return;
  soxr_delete(soxr_);
  soxr_ = nullptr;
}

}  // namespace tb::player
