// The M3U format as read and written: entries, path resolution, names and the export text.
#include <gtest/gtest.h>

#include "tb/core/playlist_io/m3u.hpp"

using namespace tb;
using namespace tb::playlist_io;

namespace {

// Checks the M3U rules on plain strings, without audio files or a database. On the reading side,
// text becomes entries, an entry joined to the folder of its list becomes the paths it may stand
// for, and the file name gives the playlist name; on the writing side, tracks become text. Each
// step is called by itself with a table of cases. This helper turns a failure into a single string
// in angle brackets, so that good and bad input can be compared in the same way.
std::vector<std::string> entries(std::string_view text) {
  auto r = m3u_entries(text);
  if (!r) return {"<" + r.error().full() + ">"};
  return *r;
}

}  // namespace

TEST(M3uEntries, LinesAreSplitTrimmedAndFiltered) {
  // Only LF ends a line. In "a.mp3\rb.mp3\r" the inner CR therefore stays and the last one is
  // trimmed as white space, and a directive followed by a lone CR takes the rest of its line with
  // it. Trimming comes before the test for "#", so an indented note is dropped too. The byte-order
  // mark is removed only at the very start of the text.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty file", "", {}},
      {"directives only", "#EXTM3U\n#EXTINF:12,A - B\n", {}},
      {"LF", "#EXTM3U\na.mp3\nsub/b.mp3", {"a.mp3", "sub/b.mp3"}},
      {"CRLF", "#EXTM3U\r\na.mp3\r\nb.mp3\r\n", {"a.mp3", "b.mp3"}},
      {"CR alone is one line", "a.mp3\rb.mp3\r", {"a.mp3\rb.mp3"}},
      {"CR alone after a directive", "#EXTM3U\ra.mp3\r", {}},
      {"blank and indented lines", "\n   \n\t a.mp3 \t\n  # note\n", {"a.mp3"}},
      {"no-break and ideographic spaces trimmed",
       "\xC2\xA0"
       "a.mp3\xE3\x80\x80\n",
       {"a.mp3"}},
      {"a BOM before #EXTM3U is no entry", "\xEF\xBB\xBF#EXTM3U\na.mp3\n", {"a.mp3"}},
      {"a BOM before an entry",
       "\xEF\xBB\xBF"
       "a.mp3\n",
       {"a.mp3"}},
      {"a BOM inside a line stays", "a\xEF\xBB\xBF.mp3\n", {"a\xEF\xBB\xBF.mp3"}},
      {"inner spaces stay", "My Song.mp3\n", {"My Song.mp3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.text), c.want) << c.name;
}

TEST(M3uEntries, InvalidUtf8FailsTheWholeFile) {
  // The good first line is lost as well: the text is checked as a whole, and no partial list is
  // returned.
  EXPECT_EQ(entries("a.mp3\n\xFF.mp3\n"), std::vector<std::string>{"<stream did not contain valid UTF-8>"});
  EXPECT_EQ(entries("latin1 caf\xE9.mp3"), std::vector<std::string>{"<stream did not contain valid UTF-8>"});
}

TEST(M3uEntries, RelativeEntriesJoinTheFolderAndAreNormalised) {
  // An absolute entry is returned as written, even with ".." in it. Otherwise each ".." takes away
  // one part: in "a/../../x/b.flac" the first cancels "a" and the second "lists", which leaves
  // /m/x/b.flac. Once nothing is left to take away, further ".." are dropped, so four of them
  // under /m/lists end at /b.flac. A web address gets no special treatment here and its double
  // slash shrinks to one.
  struct Case {
    const char* folder;
    const char* entry;
    const char* want;
  } cases[] = {
      {"/lists", "/music/a.flac", "/music/a.flac"},
      {"/lists", "/music/../odd/./a.flac", "/music/../odd/./a.flac"},  // absolute: used unchanged
      {"/lists", "a.flac", "/lists/a.flac"},
      {"/lists", "sub/b.mp3", "/lists/sub/b.mp3"},
      {"/m/lists", "../Artist/01.flac", "/m/Artist/01.flac"},
      {"/m/lists", "./a/./b.flac", "/m/lists/a/b.flac"},
      {"/m/lists", "a/../../x/b.flac", "/m/x/b.flac"},
      {"/m/lists", "../../../../b.flac", "/b.flac"},
      {"/m/lists", "a//b.flac", "/m/lists/a/b.flac"},
      {"/lists", "http://host/a.mp3", "/lists/http:/host/a.mp3"},
      {"/lists", "C:\\Music\\a.flac", "/lists/C:\\Music\\a.flac"},
      {"", "a.flac", "a.flac"},
      {"rel", "../x.flac", "x.flac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_m3u_entry(c.folder, c.entry), c.want) << c.folder << " + " << c.entry;
}

TEST(M3uEntries, PathsAnEntryMayStandFor) {
  struct Case {
    std::string_view entry;
    // Candidates in order. A backslash is a legal character in a POSIX file name, so the entry as
    // written comes first and the reading with slashes second. A file URL gives just its decoded
    // path. An empty list means the entry can name nothing here, as with a NUL, a foreign host or
    // a URL path without a leading slash. The host is compared whole and without regard to case,
    // so "LOCALHOST" passes and "localhostx" does not.
    std::vector<std::string> want;
  } cases[] = {
      {"a.flac", {"/m/lists/a.flac"}},
      {std::string_view("a\0b.flac", 8), {}},
      {std::string_view("..\\a\0.flac", 10), {}},
      {"..\\Artist\\01.flac", {"/m/lists/..\\Artist\\01.flac", "/m/Artist/01.flac"}},
      {"sub\\..\\..\\x.flac", {"/m/lists/sub\\..\\..\\x.flac", "/m/x.flac"}},
      {"C:\\Music\\a.flac", {"/m/lists/C:\\Music\\a.flac"}},
      {"file:///music/a%20b.flac", {"/music/a b.flac"}},
      {"file://localhost/music/a.flac", {"/music/a.flac"}},
      {"File://LOCALHOST/music/a.flac", {"/music/a.flac"}},
      {"file:/music/%C3%9Cber.flac",
       {"/music/\xC3\x9C"
        "ber.flac"}},
      {"file:///music/100%.flac", {"/music/100%.flac"}},  // a lone % stays as written
      {"file://host/music/a.flac", {}},
      {"file://localhostx/music/a.flac", {}},
      {"file:///music/%FF.flac", {}},  // not UTF-8
      {"file:///music/a%00.flac", {}},
      {"file:music/a.flac", {}},
      {"file://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(m3u_entry_paths("/m/lists", c.entry), c.want) << c.entry;
}

TEST(M3uNames, StemOfTheFileName) {
  // Only the last extension goes, so "a.b.m3u" gives "a.b", and a name that merely starts with a
  // dot keeps it. The fixed name steps in when the path ends in no file name or the name is not
  // UTF-8.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/lists/Road Trip.m3u8", "Road Trip"},
      {"/lists/a.b.m3u", "a.b"},
      {"/lists/.m3u", ".m3u"},
      {"/lists/plain", "plain"},
      {"/lists/", "Imported playlist"},
      {"/lists/..", "Imported playlist"},
      {"/lists/caf\xE9.m3u", "Imported playlist"},
  };
  for (const auto& c : cases) EXPECT_EQ(m3u_playlist_name(c.path), c.want) << c.path;
}

TEST(M3uExport, DurationsRoundHalfToEven) {
  // Exact halves go to the even second: 2500 gives 2 but 3500 gives 4, and 500 gives 0. Only ties
  // are affected, so 1501 simply rounds to 2 and 86399.999 s goes up to 86400.
  struct Case {
    uint64_t ms;
    const char* want;
  } cases[] = {{215600, "216"}, {2500, "2"}, {3500, "4"}, {0, "0"},    {499, "0"},
               {500, "0"},      {1500, "2"}, {1501, "2"}, {4500, "4"}, {86399999, "86400"}};
  for (const auto& c : cases) EXPECT_EQ(m3u_duration_text(c.ms), c.want) << c.ms;
}

TEST(M3uExport, TextHasOneInfoAndOnePathLinePerTrack) {
  auto track = [](std::string path, std::string title, std::optional<std::string> artist, uint64_t ms) {
    db::Track t;
    t.path = std::move(path);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.duration_ms = ms;
    return t;
  };
  EXPECT_EQ(m3u_text({}), "#EXTM3U\n");
  // A missing artist is written as "Unknown", but an empty one stays empty and leaves " - Empty".
  // Each CR and LF in a title or artist becomes one space, so CR LF gives two. Without that, the
  // rest of a title would begin a line of its own and be read back as an entry or a directive.
  const std::string text = m3u_text({
      track("/m/Night.flac", "Night", "Rid Udu", 215600),
      track("/m/x.mp3", "No Artist", std::nullopt, 2500),
      track("/m/y.mp3", "Empty", "", 3500),
      track("/m/a, b - c.mp3", "a, b - c", "x - y, z", 1000),
      track("/m/z.mp3", "Two\r\nLines\nHere", "Evil\r#EXTINF:1,x", 1000),
  });
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXTINF:216,Rid Udu - Night\n/m/Night.flac\n"
            "#EXTINF:2,Unknown - No Artist\n/m/x.mp3\n"
            "#EXTINF:4, - Empty\n/m/y.mp3\n"
            "#EXTINF:1,x - y, z - a, b - c\n/m/a, b - c.mp3\n"
            "#EXTINF:1,Evil #EXTINF:1,x - Two  Lines Here\n/m/z.mp3\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}
