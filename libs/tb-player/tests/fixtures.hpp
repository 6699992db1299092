// Test fixtures: short audio files generated with ffmpeg, and small signal measurements.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

namespace tb::player::test {

namespace fs = std::filesystem;

inline fs::path temp_dir(const std::string& tag) {
  // Shared by the test processes of one user; files are written under a temporary name and renamed.
  fs::path d = fs::temp_directory_path() / ("tb-player-fixtures-" + std::to_string(::getuid())) / tag;
  fs::create_directories(d);
  return d;
}

inline int run(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Generates `name` in `dir` from an ffmpeg lavfi source and output options; cached per process.
inline std::string make_audio(const fs::path& dir, const std::string& name, const std::string& lavfi,
                              const std::string& out_opts) {
  // The cached file is keyed by its recipe too, so a changed recipe never finds a stale file.
  const std::string recipe = lavfi + "\n" + out_opts;
  fs::path p = dir / (std::to_string(std::hash<std::string>{}(recipe) % 1000000007) + "-" + name);
  if (!fs::exists(p)) {
    fs::path tmp = dir / ("tmp-" + std::to_string(::getpid()) + "-" + name);
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"" + lavfi + "\" " + out_opts + " '" + tmp.string() + "'";
    if (run(cmd) != 0)
      ADD_FAILURE() << "fixture failed: " << cmd;
    else
      fs::rename(tmp, p);
  }
  return p.string();
}

// A sine of `freq` Hz at amplitude `amp`, `secs` long, `rate` Hz, `channels` identical channels.
inline std::string make_tone(const fs::path& dir, const std::string& name, double freq, double amp,
                             double secs, int rate, int channels, const std::string& codec_opts) {
  std::string expr = std::to_string(amp) + "*sin(2*PI*" + std::to_string(freq) + "*t)";
  std::string chans = expr;
  for (int i = 1; i < channels; ++i) chans += "|" + expr;
  return make_audio(dir, name,
                    "aevalsrc=" + chans + ":s=" + std::to_string(rate) + ":d=" + std::to_string(secs),
                    codec_opts);
}

// Amplitude of the `freq` component (Goertzel on a whole number of samples, Hann-free: use long spans).
inline double tone_amplitude(const std::vector<float>& x, size_t stride, size_t ch, double freq,
                             double rate) {
  double s1 = 0, s2 = 0;
  const double w = 2 * std::numbers::pi * freq / rate, k = 2 * std::cos(w);
  size_t n = 0;
  for (size_t i = ch; i < x.size(); i += stride, ++n) {
    double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (n == 0) return 0;
  double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

inline double rms(const std::vector<float>& x, size_t stride, size_t ch) {
  double acc = 0;
  size_t n = 0;
  for (size_t i = ch; i < x.size(); i += stride, ++n) acc += double(x[i]) * x[i];
  return n ? std::sqrt(acc / static_cast<double>(n)) : 0;
}

// Frequency from positive-going zero crossings, linearly interpolated.
inline double zero_cross_freq(const std::vector<float>& x, size_t stride, size_t ch, double rate) {
  double first = -1, last = -1;
  int count = 0;
  float prev = 0;
  size_t idx = 0;
  for (size_t i = ch; i < x.size(); i += stride, ++idx) {
    float cur = x[i];
    if (idx > 0 && prev < 0 && cur >= 0) {
      double t = static_cast<double>(idx - 1) + prev / (prev - cur);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
    prev = cur;
  }
  if (count < 2) return 0;
  return (count - 1) * rate / (last - first);
}

// Residual power of `x` after removing the best-fitting sine at `freq`, relative to the signal (dB).
inline double thd_n_db(const std::vector<float>& x, size_t stride, size_t ch, double freq, double rate) {
  double sc = 0, ss = 0, cc = 0, xs = 0, xc = 0, xx = 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  size_t n = 0;
  for (size_t i = ch; i < x.size(); i += stride, ++n) {
    double s = std::sin(w * n), c = std::cos(w * n);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
    xx += double(x[i]) * x[i];
  }
  double det = ss * cc - sc * sc;
  double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double res = 0;
  n = 0;
  for (size_t i = ch; i < x.size(); i += stride, ++n) {
    double e = x[i] - (a * std::sin(w * n) + b * std::cos(w * n));
    res += e * e;
  }
  return 10 * std::log10(res / xx);
}

}  // namespace tb::player::test
