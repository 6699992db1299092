#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "../fixtures.hpp"
#include "decode.hpp"
#include "resampler.hpp"
#include "tb/player/eq.hpp"
#include "tb/player/ring.hpp"

namespace tb::player {
namespace {

std::vector<float> sine(double f, double rate, size_t frames, uint16_t ch, double amp = 0.25) {
  std::vector<float> v(frames * ch);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < ch; ++c)
      v[i * ch + c] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * f * i / rate));
  return v;
}

TEST(Equalizer, BypassRule) {
  struct Case {
    std::optional<std::vector<float>> gains;
    bool active;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {std::vector<float>{0, 0, 0, 0, 0}, false},
                                         {std::vector<float>{-0.009f, 0.005f, 0, 0, 0}, false},
                                         {std::vector<float>{NAN, 0, 0, 0, 0}, false},
                                         {std::vector<float>{}, false},
                                         {std::vector<float>{0, 0, 0, 0, 0.01f}, true},
                                         {std::vector<float>{0, 0, 0, -3}, true}}) {
    EXPECT_EQ(eq_gains_active(c.gains), c.active);
    EXPECT_EQ(equalizer_for(c.gains, 48000, 2).has_value(), c.active);
  }
}

TEST(Equalizer, Coefficients) {
  std::vector<float> g{0.01f, 0, 0, 0, 0};
  Equalizer eq = build_equalizer(g, 48000, 2);
  ASSERT_TRUE(eq.bands);
  for (size_t b = 1; b < 5; ++b) {
    const Biquad& q = (*eq.bands)[b][0];
    EXPECT_FLOAT_EQ(q.b0, 1.0f);  // 0 dB bands: b equals a
    EXPECT_FLOAT_EQ(q.b1, q.a1);
    EXPECT_FLOAT_EQ(q.b2, q.a2);
  }
  EXPECT_NEAR((*eq.bands)[4][0].b1, 0.0f, 1e-6);  // 12 kHz at 48 kHz: w0 = pi/2
  EXPECT_NEAR((*eq.bands)[4][0].a1, 0.0f, 1e-6);
  EXPECT_EQ((*eq.bands)[0].size(), 2u);

  // Seven gains: the first five are used.
  Equalizer seven = build_equalizer(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 48000, 1);
  EXPECT_EQ(seven.gains[4], 5.0f);
  // Fewer than five: the missing bands are flat.
  Equalizer three = build_equalizer(std::vector<float>{0, 0, 6}, 48000, 1);
  EXPECT_EQ(three.gains[3], 0.0f);
  ASSERT_TRUE(three.bands);
}

TEST(Equalizer, BoostsEachBandAtItsCentre) {
  for (size_t b = 0; b < 5; ++b) {
    std::vector<float> g(5, 0.0f);
    g[b] = 12.0f;
    Equalizer eq = build_equalizer(g, 48000, 1);
    const double f = kEqBands[b].centre_hz;
    auto x = sine(f, 48000, 96000, 1);
    apply_equalizer(eq, x, 1);
    std::vector<float> tail(x.begin() + 48000, x.end());  // past the settling time
    double amp = test::tone_amplitude(tail, 1, 0, f, 48000);
    EXPECT_NEAR(20 * std::log10(amp / 0.25), 12.0, 0.3) << kEqBands[b].label;
    // Two octaves away the band leaves the level nearly alone (below 60 Hz for the lowest band).
    double f2 = b == 0 ? 1000.0 : f / 4;
    Equalizer eq2 = build_equalizer(g, 48000, 1);
    auto y = sine(f2, 48000, 96000, 1);
    apply_equalizer(eq2, y, 1);
    std::vector<float> tail2(y.begin() + 48000, y.end());
    EXPECT_LT(20 * std::log10(test::tone_amplitude(tail2, 1, 0, f2, 48000) / 0.25), 3.0) << kEqBands[b].label;
  }
}

TEST(Equalizer, ChannelsStayApartAndHighBandsAreLeftOutAtLowRates) {
  Equalizer eq = build_equalizer(std::vector<float>{6, 6, 6, 6, 6}, 48000, 2);
  std::vector<float> x(2000, 0.0f);
  for (size_t i = 0; i < x.size(); i += 2) x[i] = (i % 40 == 0) ? 1.0f : 0.0f;  // right channel silent
  apply_equalizer(eq, x, 2);
  for (size_t i = 1; i < x.size(); i += 2) ASSERT_EQ(x[i], 0.0f);

  // At 22,050 Hz the 12 kHz band lies above Nyquist: it is left out and the output stays bounded.
  Equalizer low = build_equalizer(std::vector<float>{0, 0, 0, 0, 12}, 22050, 1);
  ASSERT_TRUE(low.bands);
  EXPECT_TRUE((*low.bands)[4].empty());
  auto y = sine(5000, 22050, 22050, 1);
  apply_equalizer(low, y, 1);
  for (float v : y) ASSERT_LE(std::fabs(v), 0.26f);
}

// The filters frame by frame, sample by sample: what the equaliser must give to the bit, however it
// orders its loops.
void equalize_reference(Equalizer& eq, std::span<float> s, size_t c) {
  for (size_t base = 0; base < s.size(); base += c)
    for (size_t ch = 0; ch < c && base + ch < s.size(); ++ch) {
      float x = s[base + ch];
      for (auto& band : *eq.bands) {
        if (ch >= band.size()) continue;
        Biquad& q = band[ch];
        const float y = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
        q.x2 = q.x1;
        q.x1 = x;
        q.y2 = q.y1;
        q.y1 = y;
        x = y;
      }
      s[base + ch] = x;
    }
}

TEST(Equalizer, SameToTheBitAsFrameByFrameAcrossChunks) {
  struct Case {
    uint16_t channels;
    uint32_t rate;
    std::vector<size_t> chunks;  // sample counts fed one after another; the state carries over
  };
  for (const Case& c : std::vector<Case>{
           {1, 48000, {4096, 1, 777}},
           {2, 48000, {8192, 3, 2000}},  // a partial last frame in the middle of the run
           {2, 22050, {1000, 1000}},     // the 12 kHz band left out
           {3, 44100, {3001, 299}},
           {6, 48000, {6000, 5}},
       }) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    Equalizer fast = build_equalizer(std::vector<float>{3, -2, 1.5, 2, -4}, c.rate, c.channels);
    Equalizer slow = fast;
    size_t total = 0;
    for (size_t n : c.chunks) total += n;
    std::vector<float> x(total);
    for (size_t i = 0; i < total; ++i)
      x[i] = static_cast<float>(0.4 * std::sin(0.37 * i) * std::cos(0.011 * i));
    std::vector<float> y = x;
    for (size_t at = 0, k = 0; k < c.chunks.size(); at += c.chunks[k++]) {
      apply_equalizer(fast, std::span<float>(x).subspan(at, c.chunks[k]), c.channels);
      equalize_reference(slow, std::span<float>(y).subspan(at, c.chunks[k]), c.channels);
    }
    for (size_t i = 0; i < total; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(y[i])) << i;
  }
}

TEST(Dsp, ChannelRemap) {
  struct Case {
    std::vector<float> in;
    uint16_t s, d;
    std::vector<float> out;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, 2, {1, 2, 7, 8}},
           {{1, 3, 5, 7, 9, 11}, 6, 1, {2}},
           {{0.5f, 0.25f}, 1, 2, {0.5f, 0.5f, 0.25f, 0.25f}},
           {{1, 2}, 2, 6, {1, 2, 2, 2, 2, 2}},
           {{1, 2, 3}, 2, 1, {1.5f}},  // a partial frame is dropped
       }) {
    EXPECT_EQ(remap_channels(c.in, c.s, c.d), c.out);
  }
}

TEST(Dsp, GainThresholdAndSeekSplit) {
  std::vector<float> a{0.5f}, b{0.5f};
  apply_gain(a, 1.00005f);
  apply_gain(b, 1.0002f);
  EXPECT_EQ(a[0], 0.5f);
  EXPECT_FLOAT_EQ(b[0], 0.5f * 1.0002f);
  EXPECT_FALSE(split_seek_time(12.9999999997));
  auto s = split_seek_time(30.25);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 30);
  EXPECT_EQ(s->second, 250'000'000u);
  EXPECT_EQ(split_seek_time(-5)->first, 0);
}

TEST(Ring, CapacityWrapAndDiscard) {
  EXPECT_EQ(SampleRing::capacity_for(48000, 2), 48000u);
  EXPECT_EQ(SampleRing::capacity_for(2000, 1), 1024u);
  SampleRing r(2000, 1);
  std::vector<float> in(1000), out(700);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  EXPECT_EQ(r.push(in), 1000u);
  EXPECT_EQ(r.push(in), 24u);  // full
  EXPECT_EQ(r.pop(out), 700u);
  EXPECT_EQ(out[699], 699.0f);
  EXPECT_EQ(r.push(in), 700u);  // wraps around the end
  std::vector<float> all(2000);
  EXPECT_EQ(r.pop(all), 1024u);
  EXPECT_EQ(all[299], 999.0f);  // 700..999, then 0..23, then 0..699
  EXPECT_EQ(all[300], 0.0f);
  EXPECT_EQ(all[324], 0.0f);
  EXPECT_EQ(all[1023], 699.0f);

  r.push(in);
  uint64_t at = r.discard_all();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.push(in), 1000u);  // discarded space is free at once
  EXPECT_EQ(r.pop(all), 1000u);
  EXPECT_EQ(all[0], 0.0f);
  EXPECT_EQ(r.read_index(), at + 1000);
}

// A full ring's producer sleeps until half the ring is free: pops below that mark wake nobody, the pop
// that crosses it wakes the producer (whether it went to sleep before or after that pop), and a wake from
// elsewhere (a command, a stop) ends the sleep at any fill.
TEST(Ring, ProducerWakesAtHalfTheRingOrOnAWake) {
  for (bool by_wake : {false, true}) {
    SampleRing ring(2048, 1);  // 1024 samples
    std::vector<float> in(ring.capacity(), 0.5f), out(ring.capacity() / 4 + 8);
    ASSERT_EQ(ring.push(in), ring.capacity());
    const uint32_t seen = ring.wake_seq();
    auto slept = std::async(std::launch::async, [&] { ring.wait_for_room(seen); });
    ASSERT_EQ(ring.pop(std::span<float>(out).first(ring.capacity() / 4)), ring.capacity() / 4);
    EXPECT_EQ(ring.wake_seq(), seen) << "woken with a quarter of the ring free";
    if (by_wake)
      ring.wake();
    else
      ASSERT_EQ(ring.pop(out), out.size());
    ASSERT_EQ(slept.wait_for(std::chrono::seconds(10)), std::future_status::ready) << by_wake;
    slept.get();
  }
}

// A start waits for the ring to hold its first buffer: the producer's push that reaches the mark wakes
// the wait, as do the end of decoding with less queued and a stop; pushes below the mark do not end it.
// A lost wake-up shows as a wait that only the (far) deadline ends.
TEST(Ring, FillWaitEndsAtTheMarkTheEndOfDecodingOrAStop) {
  enum class End { Mark, Decoded, Stopped };
  for (End end : {End::Mark, End::Decoded, End::Stopped}) {
    SampleRing ring(2048, 1);  // 1024 samples
    const size_t mark = 600;
    auto producer = std::async(std::launch::async, [&] {
      std::vector<float> piece(100, 0.5f);
      for (int i = 0; i < 3; ++i) {
        ring.push(piece);
        ring.fill_changed();
      }
      switch (end) {
        case End::Mark:
          for (int i = 0; i < 3; ++i) {
            ring.push(piece);
            ring.fill_changed();
          }
          break;
        case End::Decoded:
          ring.decode_done.store(true);
          ring.fill_changed();
          break;
        case End::Stopped:
          ring.stopped.store(true);
          ring.fill_changed();
          break;
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ring.wait_for_fill(mark, until);
    const size_t at_return = ring.queued();
    EXPECT_LT(std::chrono::steady_clock::now(), until) << "woken by nothing but the deadline";
    switch (end) {
      case End::Mark:
        EXPECT_GE(at_return, mark) << "woken below the mark";
        break;
      case End::Decoded:
        EXPECT_TRUE(ring.decode_done.load());
        break;
      case End::Stopped:
        EXPECT_TRUE(ring.stopped.load());
        break;
    }
    producer.get();
  }
  // Already filled: no wait at all, whatever the deadline.
  SampleRing ring(2048, 1);
  std::vector<float> full(ring.capacity(), 0.5f);
  ring.push(full);
  ring.wait_for_fill(ring.capacity(), std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ring.queued(), ring.capacity());
}

TEST(Resampler, CleanAcrossChunksAndKeepsTheTail) {
  for (double f : {1000.0, 16000.0}) {
    auto x = sine(f, 44100, 44100, 2, 0.5);
    Resampler rs;
    Samples out;
    for (size_t at = 0; at < 44100; at += 1152) {
      size_t n = std::min<size_t>(1152, 44100 - at);
      rs.process(x.data() + at * 2, n, 44100, 48000, 2, out);
    }
    rs.flush(out);
    EXPECT_NEAR(double(out.size()) / 2, 48000.0, 2.0) << f;
    std::vector<float> mid(out.begin() + 4800 * 2, out.begin() + 43200 * 2);
    EXPECT_LT(test::thd_n_db(mid, 2, 0, f, 48000), -90.0) << f;
    EXPECT_LT(test::thd_n_db(mid, 2, 1, f, 48000), -90.0) << f;
  }
}

// Samples written straight into the converter's planes, with the gain on its output copy, come out as
// the interleaved path with the gain step after it: the same samples to the bit, the tail included, for
// a gain the step applies and one it skips.
TEST(Resampler, PlanesAndGainMatchTheInterleavedPath) {
  for (float gain : {0.7079f, 1.00005f}) {
    std::vector<float> x(44100 * 2);
    for (size_t i = 0; i < 44100; ++i) {
      x[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 44100));
      x[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 7000.0 * i / 44100));
    }
    Resampler a, b;
    Samples want, got;
    for (size_t at = 0; at < 44100; at += 4608) {
      const size_t n = std::min<size_t>(4608, 44100 - at);
      a.process(x.data() + at * 2, n, 44100, 48000, 2, want);
      float* const* planes = b.input_planes(n, 2);
      for (size_t i = 0; i < n; ++i) {
        planes[0][i] = x[(at + i) * 2];
        planes[1][i] = x[(at + i) * 2 + 1];
      }
      b.process_planes(n, 44100, 48000, 2, gain, got);
    }
    a.flush(want);
    apply_gain(want, gain);
    b.flush(got, gain);
    ASSERT_EQ(got.size(), want.size()) << gain;
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
    EXPECT_EQ(differ, 0u) << gain;
  }
}

// A seek discards the ring while the output callback may be copying out of it: the decode thread must not
// write over what that copy is reading. Within a popped chunk each sample must follow the one before in
// the producer's numbering, or be the first sample written after a discard (the numbering then jumps by
// 4096); anything else is a sample written over during the copy.
TEST(Ring, DiscardNeverOverwritesAPopInFlight) {
  SampleRing ring(2048, 1);  // 1024 samples
  std::atomic<bool> done{false};
  std::atomic<uint64_t> broken{0}, pops{0};
  std::thread consumer([&] {
    std::vector<float> out(1000);
    while (!done.load()) {
      size_t n = ring.pop(out);
      if (n == 0) continue;
      pops.fetch_add(1);
      for (size_t i = 1; i < n; ++i) {
        uint32_t step = std::bit_cast<uint32_t>(out[i]) - std::bit_cast<uint32_t>(out[i - 1]);
        if (step != 1 && step != 4097) {
          broken.fetch_add(1);
          break;
        }
      }
    }
  });
  uint32_t next = 0;
  std::vector<float> chunk(1024);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && next < 0x7f000000u - 4096) {
    for (auto& v : chunk) v = std::bit_cast<float>(next++);
    size_t taken = ring.push(chunk);
    next -= static_cast<uint32_t>(chunk.size() - taken);  // what did not fit is offered again
    if ((next & 0xfff) < 600) {
      ring.discard_all();
      next += 4096;  // a new run after the discard
    }
  }
  done = true;
  consumer.join();
  EXPECT_GT(pops.load(), 0u);
  EXPECT_EQ(broken.load(), 0u) << "a pop saw samples written over while it copied";
}

}  // namespace
}  // namespace tb::player
