// Writing accepted MusicBrainz fixes into real audio files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../library_fixture.hpp"
#include "tb/app/editing/mb_apply.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/scan/metadata.hpp"

using namespace tb;
using namespace tb::app;
namespace fs = std::filesystem;

namespace {

// Makes short FLAC files with ffmpeg, adds a library row for each, runs apply_track_changes and
// reads the tags back from disk. The rows supply only the path for a track id, so tags() shows
// what the files hold while all_tracks shows what the database still says. The tests cover a batch
// that succeeds, one that stops at a file which cannot be written, and one with a damaged file in
// the middle. ffmpeg has to be reachable through the shell.
class Apply : public ::testing::Test {
 protected:
  tbtest::Library lib;

  // Title and path go between single quotes in a shell command, so neither may contain a single
  // quote. The row is added even if ffmpeg fails, because EXPECT_EQ does not stop the test.
  int64_t song(const std::string& name, const std::string& title) {
    const fs::path p = lib.dir() / (name + ".flac");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.1' -metadata title='" + title +
        "' -metadata artist='Old' -metadata album='Keep' -c:a flac '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return lib.add({p.string(), title, std::string("Old"), std::string("Keep")});
  }
  // The lock is released before the file is read. A missing artist prints as nothing and a missing
  // album as "-", and a read failure comes back as text in angle brackets.
  std::string tags(int64_t id) {
    std::string path;
    {
      auto conn = lib.state().db.lock();
      auto t = db::get_track(*conn, id);
      if (t.ok() && *t) path = (*t)->path;
    }
    auto m = scan::read_track_metadata(path);
    if (!m) return "<" + m.error().full() + ">";
    return m->title + "|" + m->artist.value_or("") + "|" + m->album.value_or("-");
  }
};

MbTrackChange change(int64_t id, std::string title, std::string artist) {
  return {id, "ignored", std::move(title), "ignored", std::move(artist)};
}

TEST_F(Apply, WritesTitleAndArtistSkipsGoneTracksAndKeepsRepeats) {
  const int64_t a = song("a", "one"), b = song("b", "two");
  // Id 999 has no row and is passed over without an error. Track a comes twice, so its path is
  // returned twice and the later title stays.
  auto r = apply_track_changes(lib.state(), {change(a, "One", "New"), change(999, "X", "Y"),
                                             change(b, "Two", ""), change(a, "Once more", "New")});
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::string pa = (lib.dir() / "a.flac").string(), pb = (lib.dir() / "b.flac").string();
  EXPECT_EQ(*r, (std::vector<fs::path>{pa, pb, pa}));
  EXPECT_EQ(tags(a), "Once more|New|Keep");
  // An empty suggested artist replaces 'Old' with nothing.
  EXPECT_EQ(tags(b), "Two||Keep");
  // The rows change only when the files are read again.
  EXPECT_EQ(lib.field(lib.call("all_tracks")), (std::vector<std::string>{"one", "two"}));

  auto none = apply_track_changes(lib.state(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Apply, AFailureStopsWithThePathAndKeepsWhatWasWritten) {
  const int64_t a = song("a", "one"), b = song("b", "two");
  const fs::path junk = lib.dir() / "junk.flac";
  { std::ofstream(junk) << "not audio"; }
  const int64_t c = lib.add({junk.string(), "junk"});
  auto r = apply_track_changes(lib.state(),
                               {change(a, "One", "New"), change(b, "Two", "New"), change(c, "Three", "New")});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.error().full().rfind("writing " + junk.string() + ": ", 0), 0u) << r.error().full();
  EXPECT_GT(r.error().full().size(), ("writing " + junk.string() + ": ").size());
  // The failure at the third file does not roll back the first two.
  EXPECT_EQ(tags(a), "One|New|Keep");
  EXPECT_EQ(tags(b), "Two|New|Keep");
}

// Random bytes under an .m4a name, with the sync words random data holds: an earlier build took them
// for MPEG, wrote an ID3v2 tag onto the file's front and counted it. Now it is never touched, and the
// answer names it and counts only what was written before it.
TEST_F(Apply, AFileThatIsNotTheAudioItClaimsIsNeverWrittenAndTheAnswerNamesIt) {
  const int64_t a = song("a", "one"), b = song("b", "two");
  const fs::path damaged = lib.dir() / "damaged.m4a";
  std::string noise(32 * 1024, '\0');
  uint32_t x = 12345;
  // Unsigned 32-bit arithmetic wraps, so each run gets the same bytes.
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t at : {64u, 700u}) noise.replace(at, 4, "\xFF\xFB\x90\x64");
  { std::ofstream(damaged, std::ios::binary) << noise; }
  const int64_t c = lib.add({damaged.string(), "damaged"});
  // The damaged file stands between a and b, which gives one file written before it and one never
  // reached.
  auto r = apply_track_changes(lib.state(),
                               {change(a, "One", "New"), change(c, "Three", "New"), change(b, "Two", "New")});
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().message();
  EXPECT_EQ(text.rfind("writing " + damaged.string() + ": reading " + damaged.string() + ": ", 0), 0u)
      << text;
  EXPECT_NE(text.find("(1 of 3 files were written before it)"), std::string::npos) << text;
  std::ifstream in(damaged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise);
  EXPECT_EQ(tags(a), "One|New|Keep");
  EXPECT_EQ(tags(b), "two|Old|Keep");
}

}  // namespace
