// The organiser's pure text operations: one safe name, the pattern, the refusal of patterns that give no
// file name, and the join to a base folder, including tag values written to escape it.
#include <string>
#include <vector>

#include "support.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/files/path_component.hpp"

namespace tb::files::test {
namespace {

TEST(SanitizePathComponent, Table) {
  // Holds 202 bytes: 100 two-byte letters, then "ab". Doubled it is 404 bytes, and the 255th byte
  // is the first half of an é, so the expected result stops at 254 instead of filling the 255-byte
  // limit.
  const std::string long_title = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";  // 2 bytes each
    return s + "ab";
  }();
  // Blank space goes from both ends first, then dots from the end, with no second trim, which is
  // why "a ." keeps its space. A name left empty becomes "Unknown". Literals are split after \x7f
  // and \x85 since a hex escape would swallow the "c" or "b" that follows.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AC/DC: Live?", "AC_DC_ Live_"},
      {" .. ", "Unknown"},
      {"", "Unknown"},
      {"a .", "a "},
      {"abc...", "abc"},
      {"...abc", "...abc"},
      {"x\"*<>|\\y", "x______y"},
      {"\t Song \n", "Song"},
      {"\xC2\xA0Song\xE2\x80\x83", "Song"},  // no-break space, em space
      {std::string("a\0b", 3), "a_b"},
      {"a\nb\x7f"
       "c\x1b",
       "a_b_c_"},
      {"a\xC2\x85"
       "b",
       "a_b"},  // a C1 control inside the name
      {".", "Unknown"},
      {"..", "Unknown"},
      {"CON", "CON"},
      {long_title + long_title, std::string(long_title + long_title).substr(0, 254)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << "in: " << c.in;
}

db::Track track(std::string path, std::string title) {
  db::Track t;
  t.path = std::move(path);
  t.title = std::move(title);
  return t;
}

TEST(ExpandOrganizePattern, Table) {
  db::Track full = track("/in/x.FLAC", "Intro.");
  full.album_artist = "Band";
  full.artist = "Singer";
  full.album = "Live: 1999";
  full.track_no = 3;
  full.year = 1999;
  // Lacks album artist, album, track number and year, so its rows show what missing tags turn
  // into: "Unknown" for names, "00" for the track and nothing for the year. The artist is set but
  // does not fill in for the album artist.
  db::Track bare = track("/in/song.OGG", "T");
  bare.artist = "X";
  // The album artist's text is itself a placeholder; the expected 2001 shows that %year% is
  // replaced after that tag value has been inserted.
  db::Track chained = track("/in/a.mp3", "T");
  chained.album_artist = "%year%";
  chained.year = 2001;
  struct Case {
    // The reference may bind to the temporaries in the later rows because brace initialisation of
    // an aggregate extends their life to that of the array; with a constructor taking the track
    // they would dangle.
    const db::Track& t;
    std::string pattern, out;
  } cases[] = {
      {full, "%albumartist%/%album%/%track% - %title%", "Band/Live_ 1999/03 - Intro.flac"},
      {bare, "%albumartist%/%artist%/%album%", "Unknown/X/Unknown.ogg"},
      {bare, "%track%-%year% - %album%", "00- - Unknown.ogg"},
      {bare, "%year% - %title%", " - T.ogg"},
      {bare, "%Album%/%title%", "%Album%/T.ogg"},
      {bare, "/%album%/%title%/", "Unknown/T.ogg"},
      {bare, "%album%//%title%", "Unknown//T.ogg"},
      {bare, "%album%\\%title%", "Unknown/T.ogg"},
      {bare, "\\%title%\\", "T.ogg"},
      {bare, "../%title%", "__/T.ogg"},
      {bare, "a/./b/%title%", "a/_/b/T.ogg"},
      {chained, "%albumartist%/%title%", "2001/T.mp3"},
      {track("/x/.mp3", "T"), "%title%", "T"},
      {track("/x/song", "T"), "%title%", "T"},
      {track("/x/song.", "T"), "%title%", "T."},
      {track("/x/a.b.Flac", "T"), "%title%", "T.flac"},
      {track("/x/a.MP3", "T"), "", ".mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_organize_pattern(c.t, c.pattern), c.out) << c.pattern;
  // Two digits is a minimum width: 3 gave "03", while 123 is not cut. The changes come after the
  // loop because the table refers to this same object.
  full.track_no = 123;
  EXPECT_EQ(expand_organize_pattern(full, "%track%"), "123.flac");
  full.track_no = 0;
  EXPECT_EQ(expand_organize_pattern(full, "%track%"), "00.flac");
}

// Splits at each slash and keeps empty pieces, so "a//b" gives "a", "" and "b".
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t n = p.find('/', pos);
    out.push_back(p.substr(pos, n == std::string::npos ? std::string::npos : n - pos));
    if (n == std::string::npos) return out;
    pos = n + 1;
  }
}

TEST(ExpandOrganizePattern, HostileTagValuesStayInsideTheFolder) {
  // Grows by 6 bytes a turn to 300, past the 255-byte limit. Next to ".mp3" 251 bytes remain,
  // which is no multiple of 3, so a cut by bytes alone would split a character.
  std::string multibyte;
  while (multibyte.size() < 300) multibyte += "日本";  // 3 bytes each
  const std::string values[] = {
      "..",     ".",       "a/../../b",     "/abs",       "/",   std::string("x\0y", 3), "\n",
      "\r\n..", multibyte, "trailing. . .", "  spaces  ", "...", "\\..\\..\\etc",        "~",
      "-rf",    "%title%", "../%album%"};
  const std::string patterns[] = {"%albumartist%/%album%/%track% - %title%", "%title%", "%artist%/%title%",
                                  "%album%/%title% (%artist%) %albumartist% %title%"};
  const std::string base = "/music/lib";
  for (const auto& v : values) {
    for (const auto& p : patterns) {
      db::Track t = track("/music/lib/in/file.mp3", v);
      t.artist = v;
      t.album = v;
      t.album_artist = v;
      const std::string rel = expand_organize_pattern(t, p);
      auto target = target_path(base, rel);
      ASSERT_TRUE(target.ok()) << target.error().message();
      // Tests for a prefix; the added slash keeps a sibling such as /music/library from passing.
      ASSERT_EQ(target->rfind(base + "/", 0), 0u) << *target;
      for (const auto& c : components(target->substr(base.size() + 1))) {
        EXPECT_LE(c.size(), kMaxComponentBytes) << *target;
        EXPECT_NE(c, ".") << *target;
        EXPECT_NE(c, "..") << *target;
        // Unsigned matters: as signed char, the bytes of multibyte characters would be negative
        // and count as below 0x20.
        for (unsigned char ch : c) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << *target;
        EXPECT_TRUE(tb::utf8::valid(c)) << "cut inside a character: " << *target;
      }
      EXPECT_NE(rel.find(".mp3"), std::string::npos) << "the extension survives the cut: " << rel;
    }
  }
}

// An empty error means the pattern is accepted. The last component decides: %year% may be a
// folder, but as the whole file name it can vanish, whereas %album% falls back to "Unknown".
TEST(CheckOrganizePattern, RefusesPatternsThatGiveNoFileName) {
  struct Case {
    std::string pattern, error;
  } cases[] = {
      {"%albumartist%/%album%/%track% - %title%", ""},
      {"%album%", ""},
      {"fixed", ""},
      {"", "the organiser pattern is empty"},
      {"   ", "the organiser pattern is empty"},
      {"//", "the organiser pattern is empty"},
      {"\\", "the organiser pattern is empty"},
      {"%album%/%year%",
       "the organiser pattern gives no file name: %year% is empty for tracks without a year"},
      {"%album%/ ", "the organiser pattern gives no file name"},
      {"%year%/%title%", ""},
  };
  for (const auto& c : cases) {
    auto st = check_organize_pattern(c.pattern);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.pattern;
  }
}

TEST(TargetPath, JoinsInsideAnAbsoluteBaseOnly) {
  EXPECT_EQ(*target_path("/music", "a/b.flac"), "/music/a/b.flac");
  EXPECT_EQ(*target_path("/music/", "a/b.flac"), "/music/a/b.flac");
  EXPECT_EQ(*target_path("/", "b.flac"), "/b.flac");
  EXPECT_EQ(target_path("", "a.flac").error().message(), "destination folder is empty");
  EXPECT_EQ(target_path("music", "a.flac").error().message(), "destination folder music is not absolute");
  EXPECT_EQ(target_path("/music", "../x.flac").error().message(),
            "target /music/../x.flac lies outside /music");
  EXPECT_EQ(target_path("/music", "").error().message(), "target /music/ lies outside /music");
}

TEST(FileName, FitsTheExtensionIntoOneComponent) {
  // The extension is kept whole and the stem gives way: 250 + 5 bytes make 255.
  const std::string stem(300, 'a');
  EXPECT_EQ(fit_file_name(stem, ".flac"), std::string(250, 'a') + ".flac");
  EXPECT_EQ(fit_file_name("Song", ".mp3"), "Song.mp3");
  EXPECT_EQ(file_extension("/x/Track01.MP3"), std::optional<std::string>("mp3"));
  EXPECT_EQ(file_extension("/x/.cache"), std::nullopt);
  EXPECT_EQ(file_extension("/x/.."), std::nullopt);
  // A final dot means an empty extension, which differs from none at all; hence "T." for
  // "/x/song." but "T" for "/x/song" in the pattern table.
  EXPECT_EQ(file_extension("/x/name."), std::optional<std::string>(""));
  // The string has 3 bytes and a limit of 2 lands inside the é, so the cut moves back to 1.
  EXPECT_EQ(cut_utf8("aé", 2), "a");
}

}  // namespace
}  // namespace tb::files::test
