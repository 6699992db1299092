#include "tb/player/eq.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tb::player {

namespace {
bool audible(float g) noexcept {
  return std::fabs(g) >= 0.01f;
}  // false for NaN
}  // namespace

bool eq_gains_active(const std::optional<std::vector<float>>& gains) noexcept {
  if (!gains) return false;
  for (float g : *gains)
    if (audible(g)) return true;
  return false;
}

Status check_eq_gains(std::span<const float> gains_db) {
  if (gains_db.size() > kMaxEqGains)
    return Error("the equaliser takes at most " + std::to_string(kMaxEqGains) + " band gains, not " +
                 std::to_string(gains_db.size()));
  for (size_t i = 0; i < gains_db.size(); ++i) {
    float g = gains_db[i];
    if (!std::isfinite(g) || std::fabs(g) > kMaxEqGainDb)
      return Error("band gain " + std::to_string(i + 1) + " is not a number of decibels from -96 to 96");
  }
  return {};
}

Equalizer build_equalizer(std::span<const float> gains_db, uint32_t sample_rate, uint16_t channels) {
  Equalizer eq;
  for (size_t i = 0; i < 5; ++i) {
    float g = i < gains_db.size() ? gains_db[i] : 0.0f;
    eq.gains[i] = std::isnan(g) ? 0.0f : g;
  }
  const size_t c = channels ? channels : 1;
  bool any = false;
  for (float g : eq.gains) any = any || audible(g);
  if (!any) return eq;
  const float fs = static_cast<float>(sample_rate);
  std::array<std::vector<Biquad>, 5> bands;
  for (size_t b = 0; b < 5; ++b) {
    const float f0 = kEqBands[b].centre_hz;
    if (!(f0 < fs * 0.5f)) continue;  // at or above Nyquist the peaking filter is unstable: leave it out
    const float A = std::pow(10.0f, eq.gains[b] / 40.0f);
    const float w0 = f0 * 6.2831855f / fs;
    const float alpha = std::sin(w0) * 0.5f;
    const float cw = std::cos(w0);
    const float a0 = 1.0f + alpha / A;
    Biquad q;
    q.b0 = (1.0f + alpha * A) / a0;
    q.b1 = (-2.0f * cw) / a0;
    q.b2 = (1.0f - alpha * A) / a0;
    q.a1 = (-2.0f * cw) / a0;
    q.a2 = (1.0f - alpha / A) / a0;
    bands[b].assign(c, q);
  }
  eq.bands = std::move(bands);
  return eq;
}

namespace {

// One band's filter over one channel of interleaved samples, its state held in registers for the run.
void run_biquad(Biquad& f, float* s, size_t n, size_t step) noexcept {
  Biquad q = f;
  for (size_t i = 0; i < n; i += step) {
    const float x = s[i];
    const float y = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
    q.x2 = q.x1;
    q.x1 = x;
    q.y2 = q.y1;
    q.y1 = y;
    s[i] = y;
  }
  f = q;
}

// Both channels of a stereo run in one pass: two independent chains keep the multipliers busy.
void run_biquad_pair(Biquad& l, Biquad& r, float* s, size_t n) noexcept {
  Biquad a = l, b = r;
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const float xa = s[i], xb = s[i + 1];
    const float ya = a.b0 * xa + a.b1 * a.x1 + a.b2 * a.x2 - a.a1 * a.y1 - a.a2 * a.y2;
    const float yb = b.b0 * xb + b.b1 * b.x1 + b.b2 * b.x2 - b.a1 * b.y1 - b.a2 * b.y2;
    a.x2 = a.x1;
    a.x1 = xa;
    a.y2 = a.y1;
    a.y1 = ya;
    b.x2 = b.x1;
    b.x1 = xb;
    b.y2 = b.y1;
    b.y1 = yb;
    s[i] = ya;
    s[i + 1] = yb;
  }
  l = a;
  r = b;
  if (i < n) run_biquad(l, s + i, n - i, 2);  // a partial last frame: its left sample alone
}

}  // namespace

// Band after band over the whole run: each sample meets the same filters in the same order as it would
// frame by frame, so the output is the same to the bit.
void apply_equalizer(Equalizer& eq, std::span<float> samples, uint16_t channels) noexcept {
  if (!eq.bands || samples.empty()) return;
  const size_t c = channels ? channels : 1;
  const size_t n = samples.size();
  for (auto& band : *eq.bands) {
    const size_t filtered = std::min(c, band.size());  // a band left out has no filters
    if (c == 2 && filtered == 2) {
      run_biquad_pair(band[0], band[1], samples.data(), n);
      continue;
    }
    for (size_t ch = 0; ch < filtered && ch < n; ++ch) run_biquad(band[ch], samples.data() + ch, n - ch, c);
  }
}

std::optional<Equalizer> equalizer_for(const std::optional<std::vector<float>>& gains, uint32_t sample_rate,
                                       uint16_t channels) {
  if (!eq_gains_active(gains)) return std::nullopt;
  return build_equalizer(*gains, sample_rate, channels);
}

}  // namespace tb::player
