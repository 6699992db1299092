// The tag writer over real files: primary tag only, content decides the kind, and the original is
// never left half-written.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include <taglib/id3v1tag.h>

#include "fixtures.hpp"
#include "tb/core/scan/metadata.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace {

using namespace tb::scan;
namespace fs = std::filesystem;

// Runs fn in a child process as the unprivileged user `nobody` (root passes every permission check,
// so permission failures are only visible to another user). Returns the child's exit status.
template <typename F>
int as_nobody(F&& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(TagWriter, WritesThePrimaryTagOfEveryKind) {
  fx::TempDir dir;
  TagWriteFields f;
  f.title = "New Title";
  f.artist = "New Artist";
  f.album = "New Album";
  f.album_artist = "New AA";
  f.track_no = 7;
  f.year = 1999;
  f.genre = "Jazz";
  for (const char* ext :
       {"mp3", "m4a", "aac", "flac", "ogg", "opus", "spx", "wav", "aiff", "wv", "ape", "mpc"}) {
    SCOPED_TRACE(ext);
    const fs::path p = fx::copy_base(ext, dir / (std::string("w.") + ext));
    fx::tag_file(p, {{"TITLE", "Old"}, {"DATE", "1999-05-01"}, {"ARTISTSORT", "Keep, Me"}});
    ::chmod(p.c_str(), 0640);
    auto s = write_track_tags(p, f);
    ASSERT_TRUE(s.ok()) << s.error().full();
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->title, "New Title");
    EXPECT_EQ(r->artist, "New Artist");
    EXPECT_EQ(r->album, "New Album");
    EXPECT_EQ(r->album_artist, "New AA");
    EXPECT_EQ(r->track_no, 7u);
    EXPECT_EQ(r->year, 1999u);
    EXPECT_EQ(r->genre, "Jazz");
    EXPECT_EQ(r->sort_artist, "Keep, Me");  // untouched items stay
    EXPECT_GT(r->duration_ms, 300u);
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(entries(dir.path), 12u) << "a temporary copy was left behind";
}

TEST(TagWriter, LeavesOtherTagsAsTheyWere) {
  fx::TempDir dir;
  // An MP3 whose only tag is ID3v1: the edit goes into a new ID3v2 tag, the ID3v1 tag stays.
  const fs::path v1 = fx::copy_base("mp3", dir / "v1.mp3");
  {
    TagLib::MPEG::File f(v1.c_str());
    f.ID3v1Tag(true)->setTitle("v1 title");
    f.ID3v1Tag(true)->setArtist("v1 artist");
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone));
  }
  TagWriteFields t;
  t.title = "v2 title";
  ASSERT_TRUE(write_track_tags(v1, t).ok());
  {
    TagLib::MPEG::File f(v1.c_str());
    ASSERT_TRUE(f.hasID3v1Tag() && f.hasID3v2Tag());
    EXPECT_EQ(f.ID3v1Tag()->title().to8Bit(true), "v1 title");
    EXPECT_EQ(f.ID3v1Tag()->artist().to8Bit(true), "v1 artist");
    EXPECT_EQ(f.ID3v2Tag()->artist().to8Bit(true), "");  // nothing copied over from ID3v1
  }
  auto r = read_track_metadata(v1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->title, "v2 title");
  EXPECT_EQ(r->artist, std::nullopt);

  // A FLAC file that also carries ID3v2: only the Vorbis comments change.
  const fs::path fl = fx::copy_base("flac", dir / "both.flac");
  {
    TagLib::FLAC::File f(fl.c_str());
    f.ID3v2Tag(true)->setTitle("id3 title");
    f.xiphComment(true)->setTitle("xiph title");
    ASSERT_TRUE(f.save());
  }
  ASSERT_TRUE(write_track_tags(fl, t).ok());
  {
    TagLib::FLAC::File f(fl.c_str());
    EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "id3 title");
    EXPECT_EQ(f.xiphComment()->title().to8Bit(true), "v2 title");
  }
}

TEST(TagWriter, ReplacesEveryItemOfAKindAndWritesEmptyTexts) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("ogg", dir / "two.ogg");
  {
    TagLib::Ogg::Vorbis::File f(p.c_str());
    f.tag()->addField("ARTIST", "one", false);
    f.tag()->addField("ARTIST", "two", false);
    ASSERT_TRUE(f.save());
  }
  TagWriteFields t;
  t.artist = "only";
  t.title = "";
  ASSERT_TRUE(write_track_tags(p, t).ok());
  TagLib::Ogg::Vorbis::File f(p.c_str());
  EXPECT_EQ(f.tag()->fieldListMap()["ARTIST"].size(), 1u);
  EXPECT_EQ(f.tag()->fieldListMap()["TITLE"].toString().to8Bit(true), "");
  EXPECT_EQ(read_track_metadata(p)->title, "two");  // an empty title names the track after its file
}

// A file the library cannot read as the audio its name claims is never written: MP3 content under an
// .m4a name, random bytes under an .m4a name (where a stray sync word made an earlier build write an
// ID3v2 tag onto its front), and text. Each fails at reading and stays byte for byte as it was.
TEST(TagWriter, AFileThatIsNotTheAudioItsNameClaimsIsNeverWritten) {
  fx::TempDir dir;
  std::string noise(64 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  // Sync words early on, as random data holds them: the content probe takes them for MPEG frames.
  for (size_t at : {100u, 517u, 1400u}) noise.replace(at, 4, "\xFF\xFB\x90\x64");
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const Case cases[] = {
      {"mp3inside.m4a", fx::slurp(fx::copy_base("mp3", dir / "base.mp3")), "the content is not M4A audio"},
      {"damaged.m4a", noise, ""},
      {"text.mp3", "this is not audio at all", ""},
  };
  TagWriteFields t;
  t.title = "never written";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    fx::spit(p, c.bytes);
    auto s = write_track_tags(p, t);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "reading " + p.string());
    EXPECT_NE(s.error().full().find(c.cause), std::string::npos) << s.error().full();
    EXPECT_EQ(fx::slurp(p), c.bytes);
    EXPECT_FALSE(read_track_metadata(p).ok());  // the library cannot read it either
  }
}

TEST(TagWriter, ReadOnlyFileFailsUntouchedAndReadOnlyFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  fx::TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path ro = fx::copy_base("flac", dir / "ro.flac");
  ::chmod(ro.c_str(), 0644);  // owned by root: not writable for nobody
  const std::string before = fx::slurp(ro);
  TagWriteFields t;
  t.title = "x";
  EXPECT_EQ(as_nobody([&] {
              auto s = write_track_tags(ro, t);
              return !s.ok() && s.error().message() == "opening " + ro.string() + " for writing";
            }),
            0);
  EXPECT_EQ(fx::slurp(ro), before);

  // The file is writable but its folder is not: no copy can be made, so the file is written in place.
  const fs::path rw = fx::copy_base("flac", dir / "rw.flac");
  ::chmod(rw.c_str(), 0666);
  EXPECT_EQ(as_nobody([&] { return write_track_tags(rw, t).ok(); }), 0);
  EXPECT_EQ(read_track_metadata(rw)->title, "x");
  EXPECT_EQ(entries(dir.path), 2u);

  auto missing = write_track_tags(dir / "none.flac", t);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "none.flac").string() + " for writing");
}

// Every caller of the writer (the tag editor, the MusicBrainz suggestions) is covered: a text with a NUL
// is refused by its key before the file is opened, and the file keeps its bytes and its time.
TEST(TagWriter, RefusesATextWithANulByItsKeyAndLeavesTheFileAlone) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("mp3", dir / "n.mp3");
  const std::string before = fx::slurp(p);
  const auto mtime = fs::last_write_time(p);
  const std::string nul = std::string("a") + '\0' + "b";
  using Text = std::optional<std::string> TagWriteFields::*;
  const std::pair<Text, const char*> fields[] = {{&TagWriteFields::title, "title"},
                                                 {&TagWriteFields::artist, "artist"},
                                                 {&TagWriteFields::album, "album"},
                                                 {&TagWriteFields::album_artist, "album_artist"},
                                                 {&TagWriteFields::genre, "genre"}};
  for (const auto& [member, key] : fields) {
    SCOPED_TRACE(key);
    TagWriteFields f;
    f.track_no = 3;
    f.*member = nul;
    auto s = write_track_tags(p, f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), std::string(key) + " contains a NUL character");
    EXPECT_EQ(fx::slurp(p), before);
    EXPECT_EQ(fs::last_write_time(p), mtime);
    EXPECT_EQ(entries(dir.path), 1u);
  }
}

TEST(TagWriter, KeepsTheOwnerAndWritesThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  fx::TempDir dir;
  const fs::path p = fx::copy_base("mp3", dir / "owned.mp3");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ::chmod(p.c_str(), 0604);
  fs::create_symlink(p, dir / "link.mp3");
  TagWriteFields t;
  t.title = "through the link";
  ASSERT_TRUE(write_track_tags(dir / "link.mp3", t).ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_track_metadata(p)->title, "through the link");
}

TEST(TagWriter, AWriteKilledHalfWayLeavesTheOriginalPlayable) {
  fx::TempDir dir;
  // A file large enough that each write (a title longer than the padding) copies megabytes.
  const fs::path p = dir / "big.flac";
  fx::sh(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i 'anoisesrc=d=20:r=44100' -ac 2 -c:a flac '" +
      p.string() + "'");
  std::mt19937 rng(42);
  for (int round = 0; round < 4; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        TagWriteFields t;
        t.title = std::string(2000 + (i % 7) * 900, 'a' + static_cast<char>(i % 26));
        (void)write_track_tags(p, t);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().full();
    EXPECT_NEAR(static_cast<double>(r->duration_ms), 20000.0, 50.0);
    EXPECT_EQ(std::system(("flac -s -t '" + p.string() + "'").c_str()), 0) << "round " << round;
  }
}

TEST(TagWriter, ReadsTheFieldsArgument) {
  auto f = tag_write_fields_from_json(tb::Json::parse(R"({"title":"t","track_no":7,"year":null,"other":1})"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->title, "t");
  EXPECT_EQ(f->track_no, 7u);
  EXPECT_EQ(f->year, std::nullopt);
  EXPECT_FALSE(tag_write_fields_from_json(tb::Json::parse(R"({"track_no":-1})")).ok());
  EXPECT_FALSE(tag_write_fields_from_json(tb::Json::parse(R"({"title":5})")).ok());
}

}  // namespace
