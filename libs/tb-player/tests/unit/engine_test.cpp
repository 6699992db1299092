#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../fixtures.hpp"
#include "drive.hpp"
#include "tb/player/engine.hpp"

namespace tb::player {
namespace {

using test::render;
using test::render_to_end;

class EngineTest : public ::testing::Test {
 protected:
  static inline test::fs::path dir = test::temp_dir("engine");
  std::shared_ptr<ManualOutput> out = std::make_shared<ManualOutput>(OutputConfig{48000, 2});
  AudioEngine engine{out};

  static std::string tone(double secs = 0.5) {
    return test::make_tone(dir, "tone" + std::to_string(secs) + ".wav", 1000, 0.5, secs, 48000, 2,
                           "-c:a pcm_f32le");
  }
  // Mono 48 kHz, each sample equal to its time / 4: the value read back tells where playback is.
  static std::string ramp(const std::string& ext, const std::string& opts) {
    return test::make_audio(dir, "ramp." + ext, "aevalsrc=t/4:s=48000:d=3", opts);
  }
};

TEST_F(EngineTest, PlayFailures) {
  EXPECT_EQ(engine.play().error().message(), "no track loaded; call open() first");

  std::string t = tone();
  ASSERT_TRUE(engine.open(t).ok());
  out->fail_next_build("refused");
  EXPECT_EQ(engine.play().error().message(), "failed to build output stream: refused");
  EXPECT_EQ(engine.state(), EngineState::Stopped);

  out->fail_next_start("busy");
  EXPECT_EQ(engine.play().error().message(), "failed to start output stream: busy");
  EXPECT_EQ(engine.state(), EngineState::Stopped);
  EXPECT_EQ(engine.position(), 0.0);

  std::string gone = (dir / "gone.wav").string();
  test::fs::copy_file(t, gone, test::fs::copy_options::overwrite_existing);
  ASSERT_TRUE(engine.open(gone).ok());
  test::fs::remove(gone);
  auto r = engine.play();
  EXPECT_EQ(r.error().message(), "failed to set up decoder");
  EXPECT_EQ(r.error().full(),
            "failed to set up decoder: failed to open '" + gone + "': No such file or directory");

  EXPECT_EQ(engine.seek(1).error().message(), "cannot seek while stopped; call play() first");
}

// play() decodes what the path names at that moment: the file open() probed when it is still the same,
// unchanged file, otherwise the file opened anew. Each case replaces or keeps the 0.5 s file between
// open() and play() and counts the frames decoded.
TEST_F(EngineTest, PlayDecodesTheFileThePathNamesNow) {
  struct Case {
    const char* name;
    double then_secs;  // the file's length at open()
    double now_secs;   // what the path holds at play()
    bool rewrite;      // the same content written again (a new modification time)
  };
  const Case cases[] = {
      {"unchanged", 0.5, 0.5, false},
      {"rewritten with the same content", 0.5, 0.5, true},
      {"replaced by a longer file", 0.5, 1.0, false},
      {"replaced by a shorter file", 1.0, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "named-now.wav").string();
    test::fs::copy_file(tone(c.then_secs), path, test::fs::copy_options::overwrite_existing);
    ASSERT_TRUE(engine.open(path).ok());
    if (c.rewrite || c.now_secs != c.then_secs) {
      // A later modification time even on a coarse clock: the old one, a second on.
      const auto was = test::fs::last_write_time(path);
      test::fs::remove(path);  // a new file, as an editor or a copy would leave
      test::fs::copy_file(tone(c.now_secs), path);
      test::fs::last_write_time(path, was + std::chrono::seconds(1));
    }
    ASSERT_TRUE(engine.play().ok());
    render_to_end(*out, engine);
    EXPECT_EQ(out->take_captured().size() / 2, static_cast<size_t>(c.now_secs * 48000));
    engine.stop();
  }
}

TEST_F(EngineTest, PauseResumeStopRestart) {
  ASSERT_TRUE(engine.open(tone(1.0)).ok());
  ASSERT_TRUE(engine.play().ok());
  EXPECT_EQ(engine.position(), 0.0);
  EXPECT_TRUE(engine.play().ok());  // already playing: nothing happens
  EXPECT_EQ(out->streams_built(), 1u);
  render(*out, engine, 4800);
  EXPECT_NEAR(engine.position(), 0.1, 1e-9);

  ASSERT_TRUE(engine.pause().ok());
  EXPECT_EQ(engine.state(), EngineState::Paused);
  EXPECT_EQ(out->advance(4800), 0u);  // a paused stream renders nothing
  EXPECT_NEAR(engine.position(), 0.1, 1e-9);
  ASSERT_TRUE(engine.play().ok());
  EXPECT_EQ(out->streams_built(), 1u);  // resumed, not reopened
  render(*out, engine, 4800);
  EXPECT_NEAR(engine.position(), 0.2, 1e-9);

  engine.stop();
  EXPECT_EQ(engine.state(), EngineState::Stopped);
  EXPECT_EQ(engine.position(), 0.0);
  EXPECT_FALSE(engine.is_finished());
  ASSERT_TRUE(engine.play().ok());  // the loaded file again, from its beginning
  EXPECT_EQ(engine.position(), 0.0);
  EXPECT_EQ(out->streams_built(), 2u);
}

TEST_F(EngineTest, VolumeIsClamped) {
  struct Case {
    float in, stored;
  };
  for (const Case& c : std::vector<Case>{{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f}, {NAN, 0.0f}}) {
    engine.set_volume(c.in);
    EXPECT_EQ(engine.volume(), c.stored);
  }
}

TEST_F(EngineTest, SeekLandsOnTheTarget) {
  for (const auto& [ext, opts] :
       std::vector<std::pair<std::string, std::string>>{{"flac", "-c:a flac -sample_fmt s32"},
                                                        {"wav", "-c:a pcm_f32le"},
                                                        {"m4a", "-c:a alac -sample_fmt s32p"}}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(engine.open(ramp(ext, opts)).ok());
    ASSERT_TRUE(engine.play().ok());
    render(*out, engine, 2400);
    out->take_captured();
    ASSERT_TRUE(engine.seek(1.2345).ok());
    EXPECT_NEAR(engine.position(), 1.2345, 0.001);
    render(*out, engine, 480);
    auto got = out->take_captured();
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got[0] * 4.0, 1.2345, 0.001);  // the first sample heard after the seek
    EXPECT_NEAR(got[1], got[0], 1e-6);         // mono on both channels
    engine.stop();
  }
}

TEST_F(EngineTest, SeekClampsAndWorksWhilePaused) {
  ASSERT_TRUE(engine.open(ramp("wav", "-c:a pcm_f32le")).ok());
  ASSERT_TRUE(engine.play().ok());
  ASSERT_TRUE(engine.seek(-5).ok());
  EXPECT_EQ(engine.position(), 0.0);
  ASSERT_TRUE(engine.pause().ok());
  ASSERT_TRUE(engine.seek(2.0).ok());
  EXPECT_NEAR(engine.position(), 2.0, 1e-6);  // shows at once, nothing rendered
  ASSERT_TRUE(engine.play().ok());
  ASSERT_TRUE(engine.seek(99).ok());  // past the end: the duration, then the track finishes
  EXPECT_NEAR(engine.position(), 3.0, 0.001);
  EXPECT_TRUE(render_to_end(*out, engine));
}

// Once the decoder has reached the end (a seek close to it while paused), seeking back works as always.
TEST_F(EngineTest, ASeekAfterTheDecoderReachedTheEndWorksLikeAnyOther) {
  for (int secs : {3, 40}) {
    SCOPED_TRACE(secs);
    std::string file = test::make_audio(dir, "ramp" + std::to_string(secs) + ".wav",
                                        "aevalsrc=t/4:s=48000:d=" + std::to_string(secs), "-c:a pcm_f32le");
    ASSERT_TRUE(engine.open(file).ok());
    ASSERT_TRUE(engine.play().ok());
    ASSERT_TRUE(engine.pause().ok());
    ASSERT_TRUE(engine.seek(secs - 0.05).ok());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!engine.decode_done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(engine.decode_done());

    auto back = engine.seek(1.0);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_NEAR(engine.position(), 1.0, 0.001);
    ASSERT_TRUE(engine.play().ok());
    out->take_captured();
    render(*out, engine, 480);
    auto got = out->take_captured();
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got[0] * 4.0, 1.0, 0.001);

    // Played to its very end, then sought back again.
    ASSERT_TRUE(engine.seek(secs).ok());
    EXPECT_TRUE(render_to_end(*out, engine));
    ASSERT_TRUE(engine.seek(0.5).ok());
    EXPECT_FALSE(engine.is_finished());
    out->take_captured();
    render(*out, engine, 480);
    got = out->take_captured();
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got[0] * 4.0, 0.5, 0.001);
    engine.stop();
  }
}

TEST_F(EngineTest, FinishedOnlyOnceTheDeviceHasPlayedEverything) {
  out->set_latency(9600);  // 200 ms inside the device
  ASSERT_TRUE(engine.open(tone(0.2)).ok());
  ASSERT_TRUE(engine.play().ok());
  render(*out, engine, 9600);
  while (!engine.decode_done() || engine.buffered() > 0) render(*out, engine, 480);
  EXPECT_FALSE(engine.is_finished());  // handed over, but still in the device
  out->advance(4800);
  EXPECT_FALSE(engine.is_finished());
  out->advance(4800);
  EXPECT_TRUE(engine.is_finished());
  engine.stop();
  EXPECT_FALSE(engine.is_finished());
}

// The device keeps what it was handed for a while: the position counts what it has played. A seek starts
// a fresh stream, so nothing the old one still held is heard after it (started at once when playing, at
// the next play when paused); when no fresh stream can be built, the old one plays on.
TEST_F(EngineTest, PositionIsWhatTheDeviceHasPlayedAndASeekStartsAFreshStream) {
  out->set_latency(4800);  // 100 ms inside the device
  ASSERT_TRUE(engine.open(ramp("wav", "-c:a pcm_f32le")).ok());
  ASSERT_TRUE(engine.play().ok());
  render(*out, engine, 9600);
  EXPECT_NEAR(engine.position(), 0.1, 1e-9);  // 0.2 s handed over, 0.1 s of it still in the device
  ASSERT_TRUE(engine.pause().ok());
  EXPECT_NEAR(engine.position(), 0.1, 1e-9);
  ASSERT_TRUE(engine.play().ok());
  EXPECT_EQ(out->streams_built(), 1u);

  ASSERT_TRUE(engine.seek(1.0).ok());
  EXPECT_EQ(out->streams_built(), 2u);
  EXPECT_TRUE(out->running());
  EXPECT_NEAR(engine.position(), 1.0, 1e-6);
  out->take_captured();
  render(*out, engine, 9600);
  auto got = out->take_captured();
  ASSERT_FALSE(got.empty());
  EXPECT_NEAR(got[0] * 4.0, 1.0, 0.001);
  EXPECT_NEAR(engine.position(), 1.1, 1e-6);

  ASSERT_TRUE(engine.pause().ok());
  ASSERT_TRUE(engine.seek(0.5).ok());
  EXPECT_EQ(out->streams_built(), 3u);
  EXPECT_FALSE(out->running());  // paused: the fresh stream waits for play
  EXPECT_NEAR(engine.position(), 0.5, 1e-6);
  ASSERT_TRUE(engine.play().ok());
  EXPECT_TRUE(out->running());

  out->fail_next_build("gone");
  ASSERT_TRUE(engine.seek(2.0).ok());
  EXPECT_EQ(out->streams_built(), 3u);
  EXPECT_TRUE(out->running());  // the old stream plays on
  EXPECT_NEAR(engine.position(), 2.0, 1e-6);

  out->fail_next_start("busy");
  auto refused = engine.seek(1.5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to start output stream: busy");
  EXPECT_EQ(engine.state(), EngineState::Paused);
  EXPECT_NEAR(engine.position(), 1.5, 1e-6);
  ASSERT_TRUE(engine.play().ok());
  out->take_captured();
  render(*out, engine, 480);
  got = out->take_captured();
  ASSERT_FALSE(got.empty());
  EXPECT_NEAR(got[0] * 4.0, 1.5, 0.001);
  engine.stop();
}

TEST_F(EngineTest, ResampledLengthRemapAndGain) {
  // 1 s at 44.1 kHz on a 48 kHz device: 48,000 frames, the resampler's tail included.
  std::string six = test::make_audio(
      dir, "six.flac", "aevalsrc=0.5*sin(2*PI*500*t)|0.5*sin(2*PI*1500*t)|0.1|0.1|0.1|0.1:s=44100:d=1:c=5.1",
      "-c:a flac");
  engine.set_gain(0.5f);
  ASSERT_TRUE(engine.open(six).ok());
  ASSERT_TRUE(engine.play().ok());
  ASSERT_TRUE(render_to_end(*out, engine));
  auto got = out->take_captured();
  size_t last = got.size();
  while (last > 0 && got[last - 1] == 0.0f) --last;
  EXPECT_NEAR(double(last) / 2, 48000.0, 40.0);
  std::vector<float> mid(got.begin() + 9600, got.begin() + 86400);
  EXPECT_NEAR(test::tone_amplitude(mid, 2, 0, 500, 48000), 0.25, 0.005);   // channel 0, halved by the gain
  EXPECT_NEAR(test::tone_amplitude(mid, 2, 1, 1500, 48000), 0.25, 0.005);  // channel 1
  EXPECT_LT(test::tone_amplitude(mid, 2, 0, 1500, 48000), 0.001);
  engine.stop();

  // A mono device mixes the first two channels.
  auto mono_out = std::make_shared<ManualOutput>(OutputConfig{48000, 1});
  AudioEngine mono(mono_out);
  ASSERT_TRUE(mono.open(six).ok());
  ASSERT_TRUE(mono.play().ok());
  render(*mono_out, mono, 24000);
  auto m = mono_out->take_captured();
  std::vector<float> mm(m.begin() + 4800, m.end());
  EXPECT_NEAR(test::tone_amplitude(mm, 1, 0, 500, 48000), 0.25, 0.005);
  EXPECT_NEAR(test::tone_amplitude(mm, 1, 0, 1500, 48000), 0.25, 0.005);
}

// A stereo track resampled without a remap: each channel keeps its own tone at the gain, nothing leaks
// across, and the joins between decoded packets stay clean.
TEST_F(EngineTest, ResampledStereoKeepsItsChannelsAndIsClean) {
  std::string two = test::make_audio(
      dir, "two.flac", "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*3000*t):s=44100:d=2:c=stereo",
      "-c:a flac -sample_fmt s16");
  engine.set_gain(0.5f);
  ASSERT_TRUE(engine.open(two).ok());
  ASSERT_TRUE(engine.play().ok());
  ASSERT_TRUE(render_to_end(*out, engine));
  auto got = out->take_captured();
  size_t last = got.size();
  while (last > 0 && got[last - 1] == 0.0f) --last;
  EXPECT_NEAR(double(last) / 2, 96000.0, 40.0);
  std::vector<float> mid(got.begin() + 9600, got.begin() + 182400);
  EXPECT_NEAR(test::tone_amplitude(mid, 2, 0, 1000, 48000), 0.25, 0.005);
  EXPECT_NEAR(test::tone_amplitude(mid, 2, 1, 3000, 48000), 0.25, 0.005);
  EXPECT_LT(test::tone_amplitude(mid, 2, 0, 3000, 48000), 0.001);
  EXPECT_LT(test::tone_amplitude(mid, 2, 1, 1000, 48000), 0.001);
  EXPECT_LT(test::thd_n_db(mid, 2, 0, 1000, 48000), -80.0);
  EXPECT_LT(test::thd_n_db(mid, 2, 1, 3000, 48000), -80.0);
}

TEST_F(EngineTest, VolumeAndEqualiserReachTheSamples) {
  ASSERT_TRUE(engine.open(tone(1.0)).ok());
  engine.set_volume(0.5f);
  engine.set_eq(std::vector<float>{0, 0, 12, 0, 0});
  ASSERT_TRUE(engine.play().ok());
  render(*out, engine, 24000);
  auto got = out->take_captured();
  std::vector<float> tail(got.begin() + 9600, got.end());
  // 0.5 amplitude, +12 dB at 1 kHz, half volume.
  EXPECT_NEAR(20 * std::log10(test::tone_amplitude(tail, 2, 0, 1000, 48000) / 0.25), 12.0, 0.3);
}

}  // namespace
}  // namespace tb::player

namespace tb::player {
namespace {

TEST(EngineDamage, DamagedTailPlaysUpToItAndFinishes) {
  auto dir = test::temp_dir("damage");
  std::string good = test::make_tone(dir, "clean.mp3", 440, 0.5, 2.0, 48000, 2, "-c:a libmp3lame -b:a 128k");
  std::string bad = (dir / "damaged.mp3").string();
  test::fs::copy_file(good, bad, test::fs::copy_options::overwrite_existing);
  {
    // Garbage over the last quarter of the frames.
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    auto size = static_cast<std::streamoff>(test::fs::file_size(bad));
    f.seekp(size * 3 / 4);
    for (std::streamoff i = size * 3 / 4; i < size; ++i) f.put(static_cast<char>((i * 7919) & 0xff));
  }
  auto out = std::make_shared<ManualOutput>(OutputConfig{48000, 2});
  AudioEngine e(out);
  ASSERT_TRUE(e.open(bad).ok());
  ASSERT_TRUE(e.play().ok());
  ASSERT_TRUE(test::render_to_end(*out, e));
  EXPECT_GT(e.position(), 1.4);  // everything before the damage
  EXPECT_LT(e.position(), 2.1);
}

}  // namespace
}  // namespace tb::player
