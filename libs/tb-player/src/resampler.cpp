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

void join(const std::vector<Samples>& planes, size_t frames, uint16_t channels, float* out) {
  if (channels == 2) {
    const float* l = planes[0].data();
    const float* r = planes[1].data();
    for (size_t i = 0; i < frames; ++i) {
      out[2 * i] = l[i];
      out[2 * i + 1] = r[i];
    }
    return;
  }
  for (uint16_t c = 0; c < channels; ++c) {
    const float* p = planes[c].data();
    for (size_t i = 0; i < frames; ++i) out[i * channels + c] = p[i];
  }
}

}  // namespace

Resampler::~Resampler() {
  if (soxr_) soxr_delete(soxr_);
}

// One call of soxr: `frames` frames of the split input from `offset` on (none: the filter's tail), up to
// `room` frames out, appended interleaved to `out`. Answers the input frames taken and the frames made.
std::pair<size_t, size_t> Resampler::run(size_t offset, size_t frames, size_t room, bool tail, Samples& out) {
  std::vector<const float*> in(channels_);
  std::vector<float*> to(channels_);
  for (uint16_t c = 0; c < channels_; ++c) {
    out_planes_[c].resize(room);
    to[c] = out_planes_[c].data();
    if (!tail) in[c] = in_planes_[c].data() + offset;
  }
  size_t idone = 0, odone = 0;
  soxr_process(soxr_, tail ? nullptr : static_cast<soxr_in_t>(in.data()), tail ? 0 : frames,
               tail ? nullptr : &idone, static_cast<soxr_out_t>(to.data()), room, &odone);
  const size_t base = out.size();
  out.resize(base + odone * channels_);
  join(out_planes_, odone, channels_, out.data() + base);
  return {idone, odone};
}

void Resampler::process(const float* in, size_t frames, uint32_t in_rate, uint32_t out_rate,
                        uint16_t channels, Samples& out) {
  if (soxr_ && (in_rate != in_rate_ || out_rate != out_rate_ || channels != channels_)) {
    flush(out);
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
      return;
    }
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = channels;
    in_planes_.resize(channels);
    out_planes_.resize(channels);
  }
  split(in, frames, channels_, in_planes_);
  size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * out_rate / in_rate)) + 64;
  auto [idone, odone] = run(0, frames, room, false, out);
  // soxr takes all input in one call when the output has room; loop defensively for the rest.
  while (idone < frames) {
    auto [id2, od2] = run(idone, frames - idone, room, false, out);
    idone += id2;
    if (id2 == 0 && od2 == 0) break;
  }
}

void Resampler::drain(Samples& out) {
  constexpr size_t kStep = 4096;
  while (run(0, 0, kStep, true, out).second != 0) {
  }
}

void Resampler::flush(Samples& out) {
  if (!soxr_) return;
  drain(out);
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
