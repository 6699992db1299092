// The five-band graphic equaliser: RBJ peaking biquads (Q = 1) in 32-bit float, run in series.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::player {

struct EqBand {
  const char* label;
  float centre_hz;
};
inline constexpr std::array<EqBand, 5> kEqBands{
    {{"60 Hz", 60.0f}, {"250 Hz", 250.0f}, {"1 kHz", 1000.0f}, {"4 kHz", 4000.0f}, {"12 kHz", 12000.0f}}};

struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

struct Equalizer {
  // Per band (table order) one filter per channel; none is bypass. A band whose centre lies at or above
  // half the sample rate has no filters (it would be unstable) and passes the signal.
  std::optional<std::array<std::vector<Biquad>, 5>> bands;
  std::array<float, 5> gains{};
};

// The bypass rule: no list, or every gain below 0.01 dB in magnitude (NaN counts as below).
bool eq_gains_active(const std::optional<std::vector<float>>& gains) noexcept;

// What a gain list given to the equaliser may hold: at most kMaxEqGains gains (the first five are used),
// each a finite number of decibels within ±kMaxEqGainDb; beyond that the filters overflow. Fails with a
// text naming the first offender.
inline constexpr std::size_t kMaxEqGains = 32;
inline constexpr float kMaxEqGainDb = 96.0f;
Status check_eq_gains(std::span<const float> gains_db);

// Builds from the first five gains; missing gains count as 0 dB and NaN gains as 0 dB.
Equalizer build_equalizer(std::span<const float> gains_db, uint32_t sample_rate, uint16_t channels);

// Filters interleaved samples in place; the filter state carries over between calls.
void apply_equalizer(Equalizer& eq, std::span<float> samples, uint16_t channels) noexcept;

// The equaliser a decode thread should run for these gains, or none (bypass rule).
std::optional<Equalizer> equalizer_for(const std::optional<std::vector<float>>& gains, uint32_t sample_rate,
                                       uint16_t channels);

}  // namespace tb::player
