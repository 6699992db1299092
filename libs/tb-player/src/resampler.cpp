#include "resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace tb::player {

Resampler::~Resampler() {
  if (soxr_) soxr_delete(soxr_);
}

void Resampler::process(const float* in, size_t frames, uint32_t in_rate, uint32_t out_rate,
                        uint16_t channels, Samples& out) {
  if (soxr_ && (in_rate != in_rate_ || out_rate != out_rate_ || channels != channels_)) {
    flush(out);
    soxr_delete(soxr_);
    soxr_ = nullptr;
  }
  if (!soxr_) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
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
  }
  size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * out_rate / in_rate)) + 64;
  size_t base = out.size();
  out.resize(base + room * channels);
  size_t idone = 0, odone = 0;
  soxr_process(soxr_, in, frames, &idone, out.data() + base, room, &odone);
  out.resize(base + odone * channels);
  // soxr takes all input in one call when the output has room; loop defensively for the rest.
  while (idone < frames) {
    const float* rest = in + idone * channels;
    size_t left = frames - idone, id2 = 0, od2 = 0;
    base = out.size();
    out.resize(base + room * channels);
    soxr_process(soxr_, rest, left, &id2, out.data() + base, room, &od2);
    out.resize(base + od2 * channels);
    idone += id2;
    if (id2 == 0 && od2 == 0) break;
  }
}

void Resampler::drain(Samples& out) {
  constexpr size_t kStep = 4096;
  for (;;) {
    size_t base = out.size(), odone = 0;
    out.resize(base + kStep * channels_);
    soxr_process(soxr_, nullptr, 0, nullptr, out.data() + base, kStep, &odone);
    out.resize(base + odone * channels_);
    if (odone == 0) break;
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
