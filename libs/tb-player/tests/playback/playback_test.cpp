// Real playback: generated files played through cubeb into a PulseAudio null sink, recorded from its
// monitor and measured. Each case runs in its own process with its own sink, so ctest runs them in parallel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "../fixtures.hpp"
#include "sink.hpp"
#include "tb/player/controller.hpp"
#include "tb/player/engine.hpp"
#include "tb/player/eq.hpp"

namespace tb::player {
namespace {

using test::signal_span;

const test::fs::path& dir() {
  static test::fs::path d = test::temp_dir("playback");
  return d;
}

// A tone after 0.25 s of silence: the monitor's capture settles during the lead-in.
std::string lead_tone(const std::string& name, double f, double amp, double secs, int rate, int channels,
                      const std::string& opts) {
  std::string e = "0.5*(1+sgn(t-0.25))*" + std::to_string(amp) + "*sin(2*PI*" + std::to_string(f) + "*t)";
  std::string chans = e;
  for (int i = 1; i < channels; ++i) chans += "|" + e;
  return test::make_audio(
      dir(), name, "aevalsrc=" + chans + ":s=" + std::to_string(rate) + ":d=" + std::to_string(secs + 0.25),
      opts);
}

bool wait_position(AudioEngine& e, double secs) {
  for (int t = 0; t < 10000 && e.position() < secs; t += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return e.position() >= secs;
}

double level(const std::vector<float>& mid, size_t ch, double f) {
  return test::median_amplitude(mid, ch, f, test::tone_amplitude);
}

double db(double ratio) {
  return 20 * std::log10(ratio);
}

bool wait_finished(AudioEngine& e, int max_ms = 10000) {
  for (int t = 0; t < max_ms; t += 10) {
    if (e.is_finished()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Plays `path` to its end (with `setup` applied before play) and returns the recording.
std::vector<float> play_and_record(const std::string& path,
                                   const std::function<void(AudioEngine&)>& setup = {}) {
  test::NullSink sink;
  if (!sink.ok()) return {};
  AudioEngine e(make_cubeb_device());
  if (setup) setup(e);
  sink.record();
  auto opened = e.open(path);
  EXPECT_TRUE(opened.ok()) << opened.error().full();
  auto played = e.play();
  EXPECT_TRUE(played.ok()) << played.error().full();
  EXPECT_TRUE(wait_finished(e));
  e.stop();
  return sink.stop(150);
}

// A real-time recording on a loaded machine can catch an underrun that is the machine's, not the
// player's. A recording with a dropout inside the sound is taken again, a bounded number of times: a
// player that drops out every time still fails.
std::vector<float> play_and_record_clean(const std::string& path,
                                         const std::function<void(AudioEngine&)>& setup = {},
                                         float span_threshold = 0.02f, double secs = 0, double secs_tol = 0) {
  std::vector<float> rec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rec = play_and_record(path, setup);
    auto s = signal_span(rec, span_threshold);
    if (!s.found) break;
    const double gap = test::longest_gap(rec, s);
    // Short dropouts lengthen the sound without one long gap: the length tells them too.
    if (gap < 0.03 && (secs == 0 || std::fabs(s.secs() - gap - secs) <= secs_tol)) break;
  }
  return rec;
}

struct FormatCase {
  const char* name;
  const char* file;
  const char* opts;
  int rate;
  int channels;
  double level_tol_db, length_tol_s;
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, ToneComesOutRight) {
  const FormatCase& c = GetParam();
  std::string f = lead_tone(c.file, 1000, 0.5, 0.6, c.rate, c.channels, c.opts);
  auto rec = play_and_record_clean(f, {}, 0.02f, 0.6, c.length_tol_s);
  auto s = signal_span(rec);
  ASSERT_TRUE(s.found);
  const double gap = test::longest_gap(rec, s);
  EXPECT_LT(gap, 0.03);  // no dropouts (a loaded machine may be a buffer late)
  EXPECT_NEAR(s.secs() - gap, 0.6, c.length_tol_s);
  auto mid = test::frames(rec, s.first + 4800, s.last - 4800);
  auto early = test::frames(rec, s.first + 4800, s.first + 14400);
  EXPECT_NEAR(test::zero_cross_freq(early, 2, 0, 48000), 1000.0, 2.0);
  EXPECT_NEAR(db(level(mid, 0, 1000) / 0.5), 0.0, c.level_tol_db);
  EXPECT_NEAR(db(level(mid, 1, 1000) / 0.5), 0.0, c.level_tol_db);
}

INSTANTIATE_TEST_SUITE_P(
    Playback, Formats,
    ::testing::Values(FormatCase{"flac", "f.flac", "-c:a flac", 44100, 2, 0.1, 0.01},
                      FormatCase{"mp3", "f.mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, 0.5, 0.06},
                      FormatCase{"aac_adts", "f.aac", "-c:a aac -b:a 192k -f adts", 44100, 2, 0.5, 0.06},
                      FormatCase{"aac_m4a", "f.m4a", "-c:a aac -b:a 192k", 44100, 2, 0.5, 0.06},
                      FormatCase{"alac", "alac.m4a", "-c:a alac", 44100, 2, 0.1, 0.01},
                      FormatCase{"vorbis", "f.ogg", "-c:a libvorbis -q:a 6", 44100, 2, 0.5, 0.06},
                      FormatCase{"opus", "f.opus", "-c:a libopus -b:a 128k", 48000, 2, 0.5, 0.06},
                      FormatCase{"wav", "f.wav", "-c:a pcm_s16le", 44100, 2, 0.1, 0.01},
                      FormatCase{"mono_44k", "m44.flac", "-c:a flac", 44100, 1, 0.1, 0.01},
                      FormatCase{"stereo_48k", "s48.flac", "-c:a flac", 48000, 2, 0.1, 0.01},
                      FormatCase{"stereo_96k", "s96.flac", "-c:a flac", 96000, 2, 0.1, 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Playback, SixChannelsKeepFrontLeftAndRight) {
  std::string f = test::make_audio(
      dir(), "six96.flac",
      "aevalsrc=0.5*(1+sgn(t-0.25))*0.5*sin(2*PI*500*t)|0.5*(1+sgn(t-0.25))*0.5*sin(2*PI*1500*t)|0.5*(1+sgn("
      "t-0.25))*0.3*sin(2*PI*3000*t)|"
      "0.3*0.5*(1+sgn(t-0.25))|0.3*0.5*(1+sgn(t-0.25))|0.3*0.5*(1+sgn(t-0.25)):s=96000:d=0.85:c=5.1",
      "-c:a flac");
  auto rec = play_and_record_clean(f, {}, 0.02f, 0.6, 0.01);
  auto s = signal_span(rec);
  ASSERT_TRUE(s.found);
  EXPECT_NEAR(s.secs() - test::longest_gap(rec, s), 0.6, 0.01);
  auto mid = test::frames(rec, s.first + 4800, s.last - 4800);
  EXPECT_NEAR(level(mid, 0, 500), 0.5, 0.01);
  EXPECT_NEAR(level(mid, 1, 1500), 0.5, 0.01);
  EXPECT_LT(level(mid, 0, 1500), 0.002);
  EXPECT_LT(level(mid, 0, 3000), 0.002);
}

// No sound server to reach (this process only: each case runs in a process of its own): the error keeps
// its text and says why.
TEST(Playback, WithoutASoundServerTheErrorSaysWhy) {
  setenv("PULSE_SERVER", "unix:/nonexistent/tb-no-sound-server", 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  AudioEngine e(make_cubeb_device());
  ASSERT_TRUE(e.open(lead_tone("nosrv.wav", 440, 0.5, 0.2, 48000, 2, "-c:a pcm_f32le")).ok());
  auto r = e.play();
  ASSERT_FALSE(r.ok());
  const std::string m = r.error().message();
  // The library's fallback backends differ between machines: with one that starts, the configuration
  // cannot be read; with none, there is no device at all.
  if (m != "no default audio output device") {
    EXPECT_EQ(m,
              "failed to get default output config: no sound server or output device reachable (error -1)");
  }
  EXPECT_EQ(e.state(), EngineState::Stopped);
}

// This process's streams on the server, by state: {corked, running}.
std::pair<int, int> own_streams() {
  const std::string all = test::run_out("pactl list sink-inputs");
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  std::pair<int, int> n{0, 0};
  for (size_t at = all.find("Sink Input #"); at != std::string::npos;) {
    const size_t next = all.find("Sink Input #", at + 1);
    const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find(pid) != std::string::npos) {
      if (block.find("Corked: yes") != std::string::npos) ++n.first;
      if (block.find("Corked: no") != std::string::npos) ++n.second;
    }
    at = next;
  }
  return n;
}

// The device starts its next stream while a file opens; when the file cannot be opened, no play follows
// and that stream must not stay running (it would play silence for as long as the program runs). The next
// file still plays.
TEST(Playback, AFileThatCannotBeOpenedLeavesNoStreamRunning) {
  test::NullSink sink;
  ASSERT_TRUE(sink.ok());
  auto device = make_cubeb_device();
  device->prepare();
  for (int t = 0; t < 3000 && own_streams().first == 0; t += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(own_streams(), std::make_pair(1, 0)) << "the stream built ahead";

  AudioEngine e(device);
  auto r = e.open((dir() / "missing.flac").string());
  ASSERT_FALSE(r.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the started stream's wait
  EXPECT_EQ(own_streams().second, 0);

  // The file after the failed one plays whole. A recording that caught a starved machine's dropout is
  // taken again, failed open and all, a bounded number of times, as the other tone tests do: a player
  // that drops out after every failed open still fails.
  const std::string after = lead_tone("after.flac", 1000, 0.5, 0.4, 48000, 2, "-c:a flac");
  std::vector<float> rec;
  test::Span s;
  double gap = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      ASSERT_FALSE(e.open((dir() / "missing.flac").string()).ok());
    }
    sink.record();
    ASSERT_TRUE(e.open(after).ok());
    ASSERT_TRUE(e.play().ok());
    EXPECT_TRUE(wait_finished(e));
    e.stop();
    rec = sink.stop(150);
    s = signal_span(rec);
    ASSERT_TRUE(s.found);
    gap = test::longest_gap(rec, s);
    if (gap < 0.03 && std::fabs(s.secs() - gap - 0.4) <= 0.03) break;
  }
  EXPECT_LT(gap, 0.03);  // no dropout (a loaded machine may be a buffer late)
  EXPECT_NEAR(s.secs() - gap, 0.4, 0.03);
}

TEST(Playback, VolumeAndGain) {
  std::string f = lead_tone("vg.flac", 1000, 0.5, 0.5, 48000, 2, "-c:a flac");
  auto rec = play_and_record_clean(
      f,
      [](AudioEngine& e) {
        e.set_volume(0.5f);
        e.set_gain(0.5f);
      },
      0.01f);
  auto s = signal_span(rec, 0.01f);
  ASSERT_TRUE(s.found);
  auto mid = test::frames(rec, s.first + 2400, s.last - 2400);
  EXPECT_NEAR(db(level(mid, 0, 1000) / 0.5), -12.04, 0.1);
}

class EqBands : public ::testing::TestWithParam<int> {};

TEST_P(EqBands, BandBoostsItsCentre) {
  const int b = GetParam();
  const double f0 = kEqBands[b].centre_hz;
  std::string f = lead_tone("eq" + std::to_string(b) + ".flac", f0, 0.1, 1.0, 48000, 2, "-c:a flac");
  std::vector<float> gains(5, 0.0f);
  gains[b] = 12.0f;
  auto rec = play_and_record_clean(
      f, [&](AudioEngine& e) { e.set_eq(gains); }, 0.01f);
  auto s = signal_span(rec, 0.01f);
  ASSERT_TRUE(s.found);
  auto mid = test::frames(rec, s.first + 24000, s.last - 2400);  // past the 60 Hz band's settling
  EXPECT_NEAR(db(level(mid, 0, f0) / 0.1), 12.0, 0.5) << kEqBands[b].label;
}

INSTANTIATE_TEST_SUITE_P(Playback, EqBands, ::testing::Range(0, 5));

TEST(Playback, SeekLandsAndPauseHolds) {
  // Mono 48 kHz ramp: each sample is its own time / 4, so the recording tells where playback was.
  std::string f =
      test::make_audio(dir(), "ramp.flac", "aevalsrc=t/4:s=48000:d=3", "-c:a flac -sample_fmt s32");
  // One take: seek, pause, play to the end; the recording.
  auto take = [&]() -> std::vector<float> {
    test::NullSink sink;
    EXPECT_TRUE(sink.ok());
    if (!sink.ok()) return {};
    AudioEngine e(make_cubeb_device());
    sink.record();
    EXPECT_TRUE(e.open(f).ok());
    EXPECT_TRUE(e.play().ok());
    EXPECT_TRUE(wait_position(e, 0.3));
    // The device plays on from the landing as soon as the seek has restarted it: on a loaded machine
    // the position read after it may lie that much past the target, never before it. The sound server's
    // timing report can also count the new stream's first buffer (under 300 ms) as played the moment it
    // starts; the recording below checks the landing itself to the millisecond.
    const auto seek_started = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.seek(2.0).ok());
    const double landed = e.position();
    const double since =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - seek_started).count();
    EXPECT_GE(landed, 2.0 - 0.001);
    EXPECT_LE(landed, 2.0 + since + 0.3);
    EXPECT_TRUE(wait_position(e, 2.3));
    EXPECT_TRUE(e.pause().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(e.play().ok());
    EXPECT_TRUE(wait_finished(e));
    e.stop();
    return sink.stop(150);
  };
  // Silent stretches of 1 ms or more inside the sound: the restart at the seek and the pause give two; an
  // underrun of a loaded machine adds another, which cuts the ramp where the checks below look for the
  // seek's jump.
  auto silences = [](const std::vector<float>& rec) {
    auto s = signal_span(rec, 0.001f);
    size_t n = 0, run = 0;
    for (size_t fr = s.first; s.found && fr <= s.last; ++fr) {
      run = std::fabs(rec[2 * fr]) < 1e-6f ? run + 1 : 0;
      if (run == 48) ++n;
    }
    return n;
  };
  // A recording disturbed by the machine is taken again, a bounded number of times, as for the other
  // recordings: a player that drops out every time still fails.
  std::vector<float> rec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rec = take();
    if (::testing::Test::HasFailure() || silences(rec) <= 2) break;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The jump: the first sample that does not continue the ramp before it.
  auto s = signal_span(rec, 0.001f);
  ASSERT_TRUE(s.found);
  size_t jump = 0;
  for (size_t fr = s.first + 1; fr <= s.last; ++fr)
    if (rec[2 * fr] - rec[2 * (fr - 1)] > 0.01f) {
      jump = fr;
      break;
    }
  ASSERT_GT(jump, 0u);
  EXPECT_NEAR(rec[2 * jump] * 4.0, 2.0, 0.001);  // within 1 ms of the target

  // The pause: a silent stretch of about 0.5 s somewhere after the jump, and the ramp continues after it.
  size_t quiet_start = 0, quiet_len = 0, run = 0;
  for (size_t fr = jump; fr <= s.last; ++fr) {
    if (std::fabs(rec[2 * fr]) < 1e-6f) {
      if (run++ == 0) quiet_start = fr;
      if (run > quiet_len) quiet_len = run;
    } else {
      if (run == quiet_len && quiet_len > 0) {
        EXPECT_NEAR(rec[2 * fr], rec[2 * (quiet_start - 1)], 0.002);  // resumed where it stopped
      }
      run = 0;
    }
  }
  EXPECT_NEAR(double(quiet_len) / 48000, 0.5, 0.1);
  // The end of the file was played: the ramp reaches 3 s / 4.
  EXPECT_NEAR(rec[2 * s.last], 0.75, 0.001);
}

// Plays the controller's queue from its first entry to its end in the monitor's rhythm: one player step
// every 250 ms, and between two steps a wake when the playing track ends. `ticks` bounds the run.
void play_queue_as_the_monitor(PlayerController& c, int ticks) {
  std::mutex player;
  {
    std::lock_guard lk(player);
    auto started = play_index(c, 0);
    EXPECT_TRUE(started.ok()) << started.error().full();
  }
  using namespace std::chrono_literals;
  for (int i = 0; i < ticks; ++i) {
    const auto next = std::chrono::steady_clock::now() + 250ms;
    wake_at_track_ends(next, [&] {
      std::lock_guard lk(player);
      controller_advance(c);
      return controller_time_to_end(c);
    });
    std::this_thread::sleep_until(next);
    std::lock_guard lk(player);
    controller_tick(c);
    if (c.state() == PlaybackState::Stopped) break;
  }
  EXPECT_EQ(c.state(), PlaybackState::Stopped);
}

TEST(Playback, QueuedTracksFollowWithoutALongGap) {
  std::string a = lead_tone("q1.flac", 500, 0.5, 0.5, 44100, 2, "-c:a flac");
  // No lead-in on the second track: the silence between the two is all the player's.
  std::string b = test::make_tone(dir(), "q2-plain.flac", 1000, 0.5, 0.5, 44100, 2, "-c:a flac");
  auto play_both = [&]() -> std::vector<float> {
    test::NullSink sink;
    EXPECT_TRUE(sink.ok());
    if (!sink.ok()) return {};
    auto events = std::make_shared<PlayerEventChannel>();
    PlayerController c(events, make_cubeb_device());
    QueueTrack ta, tb;
    ta.path = a;
    tb.path = b;
    controller_set_queue(c, {ta, tb});
    sink.record();
    play_queue_as_the_monitor(c, 40);
    // The monitor's capture runs behind the stream: a short tail cut the second track's last ~150 ms from
    // the recording (heard in full with a longer one), so the test read a whole track as cut.
    return sink.stop(600);
  };
  // As for one track: a recording disturbed by the machine (a dropout lengthens the sound) is taken again,
  // a bounded number of times.
  std::vector<float> rec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rec = play_both();
    auto s = signal_span(rec);
    if (!s.found) break;
    const double gap = test::longest_gap(rec, s);
    if (gap < 0.35 && std::fabs(s.secs() - gap - 1.0) <= 0.03) break;
  }
  auto s = signal_span(rec);
  ASSERT_TRUE(s.found);
  double gap = test::longest_gap(rec, s);
  std::printf("gap between queued tracks: %.3f s\n", gap);  // read by the side-by-side benchmark
  EXPECT_LT(gap, 0.35);
  EXPECT_GT(gap, 0.0);                     // two streams, not one
  EXPECT_NEAR(s.secs() - gap, 1.0, 0.03);  // both tracks whole, the first not cut at its end
}

// One sine cut sample-exactly into two files, the first behind a slow open: its file comes from a pipe
// whose writer starts only after half a second, as from a disk waking up. The stream readied while it
// opens plays silence meanwhile. The first track's end is then known from the frames its renderer gave,
// not from that silence: the second starts after the first has sounded to its end, never over it, and
// the joint stays short.
TEST(Playback, ASineCutInTwoPlaysWholeWithoutOverlapAfterASlowFirstOpen) {
  constexpr double kAmp = 0.5;
  // 0.25 s of silence (the capture settles), then 8 s of sine; the cut lies 4 s into the sine.
  const std::string sine = "0.5*(1+sgn(t-0.25))*" + std::to_string(kAmp) + "*sin(2*PI*440*t)";
  const std::string src = "aevalsrc=" + sine + "|" + sine + ":s=48000:d=8.25";
  const std::string first =
      test::make_audio(dir(), "cut-a.flac", src + ",atrim=end_sample=204000", "-c:a flac");
  const std::string second = test::make_audio(
      dir(), "cut-b.flac", src + ",atrim=start_sample=204000,asetpts=PTS-STARTPTS", "-c:a flac");
  const test::fs::path pipe = dir() / ("slow-" + std::to_string(::getpid()) + ".flac");

  auto play_both = [&]() -> std::vector<float> {
    test::NullSink sink;
    EXPECT_TRUE(sink.ok());
    if (!sink.ok()) return {};
    test::fs::remove(pipe);
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] {
      // The disk wakes up half a second after the stream readied for the file has started.
      for (int t = 0; t < 3000 && own_streams().second == 0; t += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::FILE* in = std::fopen(first.c_str(), "rb");
      std::FILE* out = std::fopen(pipe.c_str(), "wb");
      if (in && out) {
        char buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
          if (std::fwrite(buf, 1, n, out) != n) break;
      }
      if (in) std::fclose(in);
      if (out) std::fclose(out);
    });
    auto events = std::make_shared<PlayerEventChannel>();
    PlayerController c(events, make_cubeb_device());
    // The device readies its stream ahead, as it does at the program's start.
    c.engine.device()->prepare();
    for (int t = 0; t < 3000 && own_streams().first == 0; t += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(own_streams().first, 1) << "the stream built ahead";
    QueueTrack ta, tb;
    ta.path = pipe.string();
    tb.path = second;
    controller_set_queue(c, {ta, tb});
    sink.record();
    play_queue_as_the_monitor(c, 80);
    writer.join();
    test::fs::remove(pipe);
    return sink.stop(600);
  };
  // A recording disturbed by the machine (a dropout inside the sound) is taken again, a bounded number
  // of times; an overlap is never the machine's, and fails at once.
  std::vector<float> rec;
  float peak = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rec = play_both();
    peak = 0;
    for (float v : rec) peak = std::max(peak, std::fabs(v));
    auto s = signal_span(rec);
    if (!s.found || peak > kAmp * 1.1) break;
    if (s.secs() - test::longest_gap(rec, s) >= 7.9) break;
  }
  auto s = signal_span(rec);
  ASSERT_TRUE(s.found);
  // Both tracks at once would add up to twice the sine's peak.
  EXPECT_LE(peak, kAmp * 1.1) << "the two tracks overlapped";
  const double gap = test::longest_gap(rec, s);
  std::printf("joint of a sine cut in two, after a slow first open: gap %.3f s, sound %.3f s of 8 s\n", gap,
              s.secs() - gap);
  EXPECT_GE(s.secs() - gap, 7.9);
  EXPECT_LE(s.secs(), 8.1);  // the joint's silence is short
}

}  // namespace
}  // namespace tb::player
