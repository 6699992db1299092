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

void apply_equalizer(Equalizer& eq, std::span<float> samples, uint16_t channels) noexcept {
  if (!eq.bands || samples.empty()) return;
  const size_t c = channels ? channels : 1;
  auto& bands = *eq.bands;
  const size_t n = samples.size();
  for (size_t base = 0; base < n; base += c) {
    const size_t in_frame = std::min(c, n - base);  // the last frame may be partial
    for (size_t ch = 0; ch < in_frame; ++ch) {
      float x = samples[base + ch];
      for (auto& band : bands) {
        if (ch >= band.size()) continue;  // a band left out, or a channel without a filter
        Biquad& q = band[ch];
        const float y = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
        q.x2 = q.x1;
        q.x1 = x;
        q.y2 = q.y1;
        q.y1 = y;
        x = y;
      }
      samples[base + ch] = x;
    }
  }
}

std::optional<Equalizer> equalizer_for(const std::optional<std::vector<float>>& gains, uint32_t sample_rate,
                                       uint16_t channels) {
  if (!eq_gains_active(gains)) return std::nullopt;
  return build_equalizer(*gains, sample_rate, channels);
}

}  // namespace tb::player
