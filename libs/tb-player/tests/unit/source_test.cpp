/*
 * Checks how opening an audio file reports failures, which facts a loaded track carries, and how a
 * format hint is cut from a path. The fixture tests write or encode small files, pass them to
 * open_audio_source and compare either the error chain or the stream facts. The hint test only
 * handles strings and touches no files.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../fixtures.hpp"
#include "tb/player/source.hpp"

namespace tb::player {
namespace {

using test::make_audio;
using test::make_tone;

class SourceTest : public ::testing::Test {
 protected:
  // Shared by the fixture's tests, so file names must differ between tests unless overwriting is
  // intended.
  static inline test::fs::path dir = test::temp_dir("source");
};

TEST_F(SourceTest, OpenFailuresNameThePath) {
  std::string text = (dir / "notes.mp3").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for probing.
  std::ofstream(text) << "these are not the droids you are looking for\nat all\n";
  std::string video = make_audio(dir, "video.mkv", "testsrc=d=0.2:s=64x64", "-c:v ffv1");
  std::string missing = (dir / "missing.flac").string();
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {missing, "failed to open '" + missing + "'"},
           {text, "failed to probe '" + text + "': Invalid data found when processing input"},
           {video, "no audio track found in '" + video + "'"},
       }) {
    auto r = open_audio_source(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // message() above held only the outer text for the missing file; the system's reason sits at the
  // bottom of the chain, where root() finds it.
  EXPECT_EQ(open_audio_source(missing).error().root(), "No such file or directory");
}

TEST_F(SourceTest, LoadedTrackFacts) {
  std::string mono = make_tone(dir, "mono22.flac", 440, 0.5, 1.0, 22050, 1, "-c:a flac");
  std::string wav = make_tone(dir, "st48.wav", 440, 0.5, 2.0, 48000, 2, "-c:a pcm_s16le");
  // The same FLAC data without an extension is still recognised by its content.
  std::string bare = (dir / "noext").string();
  // Without overwrite_existing the copy would fail if the target were already there.
  test::fs::copy_file(mono, bare, test::fs::copy_options::overwrite_existing);
  std::string adts = make_tone(dir, "tone.aac", 440, 0.5, 1.0, 44100, 2, "-c:a aac -f adts");

  auto a = open_audio_source(mono);
  ASSERT_TRUE(a.ok()) << a.error().full();
  LoadedTrack t = make_loaded_track(mono, *a);
  EXPECT_EQ(t.path, mono);
  EXPECT_EQ(t.sample_rate, 22050u);
  EXPECT_EQ(t.channels, 1u);
  ASSERT_TRUE(t.duration);
  EXPECT_NEAR(*t.duration, 1.0, 0.001);

  auto w = open_audio_source(wav);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->channels(), 2u);
  // A missing duration becomes -1 and fails the comparison, instead of an empty optional being
  // dereferenced.
  EXPECT_NEAR(w->duration().value_or(-1), 2.0, 0.001);

  auto b = open_audio_source(bare);
  ASSERT_TRUE(b.ok()) << b.error().full();
  EXPECT_EQ(b->sample_rate(), 22050u);

  // ADTS states no length; the bitrate estimate is not taken as one.
  auto c = open_audio_source(adts);
  ASSERT_TRUE(c.ok()) << c.error().full();
  EXPECT_FALSE(c->duration().has_value());
}

TEST(FormatHint, ExtensionRules) {
  struct Case {
    const char* path;
    const char* hint;
  };
  // Only a dot inside the last path component counts, and it needs text on both sides: "a.tar.gz"
  // gives "gz", while ".hidden", "trailing." and the dot in "/m.d/file" give nothing.
  for (const Case& c : std::vector<Case>{{"/m/a.flac", "flac"},
                                         {"/m/a.tar.gz", "gz"},
                                         {"/m/.hidden", ""},
                                         {"/m/noext", ""},
                                         {"/m/trailing.", ""},
                                         {"/m/..", ""},
                                         {"/m.d/file", ""}}) {
    EXPECT_EQ(format_hint(c.path), c.hint) << c.path;
  }
}

}  // namespace
}  // namespace tb::player
