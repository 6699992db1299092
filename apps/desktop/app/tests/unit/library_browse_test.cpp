// Category, overview, advanced-search and folder-tree commands on a real library, through the command
// table.
#include <gtest/gtest.h>

#include "library_fixture.hpp"

using tb::Json;
using tbtest::Library;
using tbtest::T;

namespace {

// Rows of a summary list as "name:track_count:album_count[:L]" (L when lossless).
std::vector<std::string> categories(const tbtest::Answer& a) {
  std::vector<std::string> out;
  // A failed answer becomes one "<error text>" entry, so a comparison with the wanted list fails
  // and prints the error instead of reading members that are not there.
  if (!a.ok) return {"<" + a.error + ">"};
  for (const auto& r : a.value) {
    std::string s = r["name"].get<std::string>() + ":" + std::to_string(r["track_count"].get<uint32_t>()) +
                    ":" + std::to_string(r["album_count"].get<uint32_t>());
    if (r["is_lossless"].get<bool>()) s += ":L";
    out.push_back(s);
  }
  return out;
}

// Gives the member names in the order the object iterates them. The lists it is compared with are
// not alphabetical, so the order in which a command writes its members is checked along with their
// names.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Categories, GenresSplitTrimCountAndSortByUnicodeLowerCase) {
  // Genre and album are optional so that a case can tell NULL from an empty text; the two count
  // differently for albums.
  struct Case {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> tracks;  // genre, album
    std::vector<std::string> want;
  };
  // In the first case "Rock; Pop/Jazz" yields three genres. Pop is then met on album A and again
  // on album B, hence "Pop:2:2", while "Rock" and "rock" stay two names, ordered by their bytes
  // because their lower-case forms are equal. A genre repeated within one text counts its track
  // again: "Rock;Rock" gives 2. An empty album counts as an album and NULL does not, so the three
  // Folk tracks on A, NULL and "" give "Folk:3:2".
  const Case cases[] = {
      {{{"Rock; Pop/Jazz", "A"}, {"rock", "A"}, {"Pop", "B"}},
       {"Jazz:1:1", "Pop:2:2", "Rock:1:1", "rock:1:1"}},
      {{{"Rock;Rock", "A"}}, {"Rock:2:1"}},
      {{{"R&B/Soul", "A"}}, {"R&B:1:1", "Soul:1:1"}},
      {{{" ; / \t", "A"}, {"", "A"}, {std::nullopt, "A"}}, {}},
      {{{"\t Folk\u00a0\n", "A"}, {"Folk", std::nullopt}, {"Folk", ""}}, {"Folk:3:2"}},
      {{{"rock", "A"}, {"Rock", "A"}, {"ROCK", "A"}}, {"ROCK:1:1", "Rock:1:1", "rock:1:1"}},
      {{{"été", "A"}, {"Zouk", "A"}, {"Été", "A"}}, {"Zouk:1:1", "Été:1:1", "été:1:1"}},
      // Same album title by different artists counts once.
      {{{"Pop", "Hits"}, {"Pop", "Hits"}}, {"Pop:2:1"}},
      // Albums and genre texts met again after others, shared between texts, and differing in case.
      {{{"Jazz", "A"}, {"Jazz", "B"}, {"Jazz", "A"}, {"Jazz", "b"}}, {"Jazz:4:3"}},
      {{{"Rock; Pop", "A"}, {"Pop", "A"}, {"Rock", "B"}, {"Pop;Rock", "B"}}, {"Pop:3:2", "Rock:3:2"}},
      {{{"Folk", std::nullopt}, {"Folk", "A"}, {"Folk; Folk", std::nullopt}}, {"Folk:4:1"}},
  };
  for (const auto& c : cases) {
    // A fresh library for each case, so that the counts of one never reach the next.
    Library lib;
    int n = 0;
    // Every track gets its own path and its own artist. The braces evaluate from left to right, so
    // the first track is "/g/0" by "artist1". The differing artists are what makes the Hits case
    // show that albums are told apart by title alone.
    for (const auto& [genre, album] : c.tracks)
      lib.add({"/g/" + std::to_string(n++), "t", "artist" + std::to_string(n), album, {}, genre});
    EXPECT_EQ(categories(lib.call("list_genres")), c.want) << (c.tracks[0].first ? *c.tracks[0].first : "");
  }
}

// The years 1990, 1999 and 1995 fall into the 1990s with albums A, B and "", which gives
// "1990s:3:3". Year 7 lands in "0s", the track without a year is in no decade, and the 2003 track
// has a NULL album and so adds a track but no album. Formats keep their stored spelling, so FLAC
// and flac are two rows, yet both are marked lossless.
TEST(Categories, DecadesFormatsAndTheirKeys) {
  Library lib;
  lib.add({"/1", "a", {}, "A", {}, {}, 1990, {}, {}, "FLAC"});
  lib.add({"/2", "b", {}, "B", {}, {}, 1999, {}, {}, "flac"});
  lib.add({"/3", "c", {}, {}, {}, {}, 2003, {}, {}, "MP3"});
  lib.add({"/4", "d", {}, "A", {}, {}, 7, {}, {}, "wavpack"});
  lib.add({"/5", "e", {}, "A", {}, {}, {}, {}, {}, "OPUS"});
  lib.add({"/6", "f", {}, "", {}, {}, 1995, {}, {}, "M4A"});
  EXPECT_EQ(categories(lib.call("list_decades")),
            (std::vector<std::string>{"0s:1:1", "1990s:3:3", "2000s:1:0"}));
  EXPECT_EQ(categories(lib.call("list_formats")),
            (std::vector<std::string>{"FLAC:1:1:L", "M4A:1:1", "MP3:1:0", "OPUS:1:1", "flac:1:1:L",
                                      "wavpack:1:1:L"}));
  auto g = lib.call("list_formats");
  EXPECT_EQ(keys(g.value[0]),
            (std::vector<std::string>{"name", "track_count", "album_count", "is_lossless"}));
}

// The tracks and the album and artist tables are filled separately: adding a track creates no
// album or artist row, so the SQL below supplies them. The lists must then join the two by text.
TEST(Overview, AlbumsArtistsAlbumArtistsIssues) {
  Library lib;
  lib.add({"/1", "One", "Ann", "Greatest Hits", "Ann", {}, 2001, 1});
  lib.add({"/2", "Two", "Bob", "Greatest Hits", "bob", {}, 1999, 2});
  lib.add({"/3", "Three", "Various Artists", "Mix", "", {}, 2010});
  lib.sql(
      "INSERT INTO albums(title, artist, year) VALUES ('Greatest Hits', 'Ann', 2001), "
      "('Greatest Hits', 'Bob', 1999), ('Mix', 'Various Artists', 2010), ('Empty', 'Ann', 1980); "
      "INSERT INTO artists(name) VALUES ('Ann'), ('Bob'), ('Nobody')");

  auto albums = lib.call("list_albums");
  ASSERT_TRUE(albums.ok) << albums.error;
  // Exactly the four inserted albums, among them "Empty", which no track belongs to.
  ASSERT_EQ(albums.value.size(), 4u);
  EXPECT_EQ(keys(albums.value[0]),
            (std::vector<std::string>{"id", "title", "artist", "year", "art_path", "track_count",
                                      "duration_ms", "is_compilation", "distinct_artists"}));
  // Albums of one title are one per album artist: Ann's holds her track alone.
  EXPECT_EQ(albums.value[1]["title"], "Greatest Hits");
  EXPECT_EQ(albums.value[1]["artist"], "Ann");
  EXPECT_EQ(albums.value[1]["track_count"], 1);
  EXPECT_EQ(albums.value[1]["is_compilation"], false);

  // By year, then title; an album without tracks still listed; the album's own artist matches exactly.
  auto aa = lib.call("album_artist_albums", Json{{"name", "Ann"}});
  ASSERT_TRUE(aa.ok) << aa.error;
  std::vector<std::string> got;
  // The count is dumped as JSON rather than converted, so a number of the wrong type would show up
  // in the comparison.
  for (const auto& a : aa.value) got.push_back(a["title"].get<std::string>() + ":" + a["track_count"].dump());
  // "Empty" is from 1980 and comes before "Greatest Hits" from 2001. Bob's album of the same title
  // is left out.
  EXPECT_EQ(got, (std::vector<std::string>{"Empty:0", "Greatest Hits:1"}));
  EXPECT_EQ(lib.call("album_artist_albums", Json{{"name", "ann"}}).value, Json::array());

  auto artists = lib.call("list_artists");
  ASSERT_TRUE(artists.ok) << artists.error;
  EXPECT_EQ(keys(artists.value[0]), (std::vector<std::string>{"id", "name", "track_count", "album_count"}));
  // "Nobody" has no tracks and is still counted among the three.
  EXPECT_EQ(artists.value.size(), 3u);

  // These names come from the tracks' album artist texts and not from the artists table: "bob"
  // keeps the track's spelling although the table holds "Bob", and the empty album artist of the
  // third track gives no entry.
  auto album_artists = lib.call("list_album_artists");
  ASSERT_TRUE(album_artists.ok) << album_artists.error;
  std::vector<std::string> names;
  for (const auto& a : album_artists.value) {
    names.push_back(a["name"]);
    // Album artists have no row of their own to point at, so each answers with id 0.
    EXPECT_EQ(a["id"], 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "bob"}));

  auto issues = lib.call("library_issues");
  ASSERT_TRUE(issues.ok) << issues.error;
  // This has to stop the test when the list is empty, because the next check reads its first
  // element.
  ASSERT_FALSE(issues.value.empty());
  EXPECT_EQ(keys(issues.value[0]),
            (std::vector<std::string>{"kind", "label", "track_id", "title", "artist", "detail", "duration_ms",
                                      "rating", "loved", "track_no"}));

  // The album's tracks by disc, number, title; an unknown id is an empty list.
  auto hits = lib.call("album_tracks", Json{{"albumId", 1}});
  EXPECT_EQ(lib.field(hits), (std::vector<std::string>{"One"}));
  EXPECT_EQ(lib.call("album_tracks", Json{{"albumId", 99}}).value, Json::array());
}

// Titles come back in order without regard to case, so "alpha" precedes "Zed". The genres and
// years are chosen so that each term of a query removes some tracks that the other term would let
// through.
TEST(AdvancedSearch, FieldTermsWordsAndErrors) {
  Library lib;
  lib.add({"/1", "Zed", "X", {}, {}, "Rock", 1991});
  lib.add({"/2", "alpha", "X", {}, {}, "Rockabilly", 1995});
  lib.add({"/3", "Beta", "X", {}, {}, "Rock", 2001});
  lib.add({"/4", "gamma", "Y", {}, {}, "Pop", 1992});
  lib.add({"/5", "AND", "Y", {}, {}, "Pop", 1993});
  // "rock" also finds Rockabilly, so a word matches from its beginning; the year range then drops
  // Beta, which is from 2001. AND, NOT and OR are searched as plain words: AND finds the track
  // with that title, and OR leaves nothing although two tracks are by Y. Quotes around "year:1992"
  // do not turn it into text, since it still finds the track of that year.
  struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"year:1990..1999 rock", {"alpha", "Zed"}},
      {"", {"alpha", "AND", "Beta", "gamma", "Zed"}},
      {"AND", {"AND"}},
      {"NOT", {}},
      {"artist:Y OR", {}},
      {"\"year:1992\"", {"gamma"}},
      {"format:mp3 year:>2000", {"Beta"}},
  };
  for (const auto& c : cases) {
    // The limit is far above the five tracks, so a missing title can't be blamed on the cut.
    auto a = lib.call("search_advanced", Json{{"query", c.query}, {"limit", 100}});
    EXPECT_EQ(lib.field(a), c.want) << c.query;
  }
  // An empty query matches all five tracks, so the size of 2 comes from the limit.
  EXPECT_EQ(lib.call("search_advanced", Json{{"query", ""}, {"limit", 2}}).value.size(), 2u);

  // A broken index fails at run time: the answer names the statement the line was compiled into.
  lib.sql("DROP TABLE tracks_fts_data");
  auto broken = lib.call("search_advanced", Json{{"query", "rock"}, {"limit", 5}});
  ASSERT_FALSE(broken.ok);
  // A search for the text from position 0 that answers 0 is a test for a prefix; the rest of the
  // statement is left open.
  EXPECT_EQ(broken.error.rfind("running advanced search: SELECT", 0), 0u) << broken.error;
  // With the virtual table itself gone the statement no longer compiles. This step must come
  // second, because after it the failure at run time can't be reached.
  lib.sql("DROP TABLE tracks_fts");
  EXPECT_EQ(lib.call("search_advanced", Json{{"query", "rock"}, {"limit", 5}}).error,
            "preparing advanced search");
}

// Folder nodes as "name|path|count|children".
std::vector<std::string> nodes(const tbtest::Answer& a) {
  // As in categories, an error is turned into a single entry that the comparison will print.
  if (!a.ok) return {"<" + a.error + ">"};
  std::vector<std::string> out;
  for (const auto& n : a.value)
    out.push_back(n["name"].get<std::string>() + "|" + n["path"].get<std::string>() + "|" +
                  n["track_count"].dump() + "|" + (n["has_children"].get<bool>() ? "y" : "n"));
  return out;
}

// Folders are not stored anywhere: they are derived from the paths of the tracks, so this set of
// paths holds the awkward shapes, such as a sibling sharing the prefix, a doubled separator, and a
// track whose path is "/Music" itself.
TEST(FolderTree, ChildrenFromStoredPaths) {
  Library lib;
  for (const char* p :
       {"/Music/A/x.mp3", "/Music/A/B/y.mp3", "/Music/z.mp3", "/Music2/w.mp3", "/Music/b/1.mp3",
        "/Music/a/1.mp3", "/Music/10/1.mp3", "/Music/9/1.mp3", "/Music/B/1.mp3", "/Music/D//x.mp3", "/Music"})
    lib.add({p, p});
  // Names are in byte order: "10" before "9", and capitals before small letters. Folder A counts
  // x.mp3 and the track in its subfolder B, hence 2. D is said to have children because the
  // doubled separator in "/Music/D//x.mp3" leaves an empty folder name below it. The file z.mp3
  // lies directly in the parent and makes no node.
  const std::vector<std::string> music = {"10|/Music/10|1|n", "9|/Music/9|1|n", "A|/Music/A|2|y",
                                          "B|/Music/B|1|n",   "D|/Music/D|1|y", "a|/Music/a|1|n",
                                          "b|/Music/b|1|n"};
  // Music counts the nine tracks below "/Music/"; neither the track stored as "/Music" nor the one
  // in Music2 is among them. A parent of "/" or "" gives paths with a leading separator, whereas
  // null or a missing parent gives "Music" without one.
  struct {
    Json args;
    std::vector<std::string> want;
  } cases[] = {
      {Json{{"parent", "/Music"}}, music},
      {Json{{"parent", "/Music/"}}, music},
      {Json{{"parent", "/Music///"}}, {}},  // only one trailing separator is part of the match rule
      {Json{{"parent", "/Music/A"}}, {"B|/Music/A/B|1|n"}},
      {Json{{"parent", "/music"}}, {}},
      {Json{{"parent", "/Music/z.mp3"}}, {}},
      {Json{{"parent", "/"}}, {"Music|/Music|9|y", "Music2|/Music2|1|n"}},
      {Json{{"parent", ""}}, {"Music|/Music|9|y", "Music2|/Music2|1|n"}},
      {Json{{"parent", nullptr}}, {"Music|Music|9|y", "Music2|Music2|1|n"}},
      {Json::object(), {"Music|Music|9|y", "Music2|Music2|1|n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nodes(lib.call("folder_children", c.args)), c.want) << c.args.dump();
  auto bad = lib.call("folder_children", Json{{"parent", 3}});
  EXPECT_EQ(bad.error.rfind("invalid args `parent` for command `folder_children`:", 0), 0u) << bad.error;
}

// The count is of matching tracks and not of all tracks in a folder: Mixed holds twelve, of which
// live0 to live2 match, so it answers 3. The upper-case query also shows that ASCII case is
// ignored.
TEST(FolderTree, SearchCountsMatchingPathsPerFolder) {
  Library lib;
  for (int i = 0; i < 12; ++i)
    lib.add({"/lib/Mixed/" + std::string(i < 3 ? "live" : "studio") + std::to_string(i), "t"});
  lib.add({"/lib/Ärger/live.mp3", "t"});
  lib.add({"/lib/ärger/live.mp3", "t"});
  // A file directly under the root belongs to the folder "/", and a path without any separator
  // belongs to a folder with an empty name and path.
  lib.add({"/root-live.mp3", "t"});
  lib.add({"bare-live.mp3", "t"});
  auto live = nodes(lib.call("folder_search", Json{{"query", "LIVE"}}));
  EXPECT_EQ(live, (std::vector<std::string>{"||1|y", "/|/|1|y", "Mixed|/lib/Mixed|3|y",
                                            "Ärger|/lib/Ärger|1|y", "ärger|/lib/ärger|1|y"}));
  // A non-ASCII capital is lower-cased in the pattern but not in the stored paths.
  EXPECT_EQ(nodes(lib.call("folder_search", Json{{"query", "Ärger"}})),
            (std::vector<std::string>{"ärger|/lib/ärger|1|y"}));
  EXPECT_EQ(nodes(lib.call("folder_search", Json{{"query", "nothing"}})), std::vector<std::string>{});
}

// The folders are added from f59 down to f00, so an answer beginning with f00 must have been
// sorted before it was cut to 50. A cut made first would keep f59 to f10.
TEST(FolderTree, SearchAnswersTheFirstFiftyFolders) {
  Library lib;
  for (int i = 0; i < 60; ++i) {
    // The longest text, such as "/d/f59/x", takes 8 characters and its terminator, which fits.
    char name[16];
    std::snprintf(name, sizeof name, "/d/f%02d/x", 59 - i);
    lib.add({name, "t"});
  }
  auto a = lib.call("folder_search", Json{{"query", ""}});
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 50u);
  EXPECT_EQ(a.value[0]["path"], "/d/f00");
  EXPECT_EQ(a.value[49]["path"], "/d/f49");
}

TEST(BrowseEmpty, EveryListIsEmpty) {
  Library lib;
  for (auto [cmd, args] :
       std::vector<std::pair<const char*, Json>>{{"list_genres", {}},
                                                 {"list_decades", {}},
                                                 {"list_formats", {}},
                                                 {"album_artist_albums", {{"name", "x"}}},
                                                 {"list_albums", {}},
                                                 {"list_artists", {}},
                                                 {"list_album_artists", {}},
                                                 {"library_issues", {}},
                                                 {"album_tracks", {{"albumId", 1}}},
                                                 {"search_advanced", {{"query", ""}, {"limit", 10}}},
                                                 {"folder_children", {}},
                                                 {"folder_search", {{"query", ""}}}}) {
    // An entry that holds JSON null is sent as an empty object, the form a call without arguments
    // has by default.
    auto a = lib.call(cmd, args.is_null() ? Json::object() : args);
    // The value must be an empty array; null or an empty object would fail here.
    EXPECT_TRUE(a.ok && a.value == Json::array()) << cmd << ": " << (a.ok ? a.value.dump() : a.error);
  }
}

TEST(BrowseFailures, OutermostContextOnly) {
  Library lib;
  lib.add({"/a", "a", {}, "A", {}, "Rock", 1990});
  lib.sql("INSERT INTO albums(title, artist) VALUES ('A', 'x')");
  // Genre and format become blobs, while path stays a text whose single byte is not valid UTF-8.
  // Either kind makes reading the row fail. One track is enough, and the same path could not be
  // given to several.
  lib.sql("UPDATE tracks SET genre = X'FF', format = X'FF', path = CAST(X'FF' AS TEXT)");
  // The helper is found through the namespace of its Library argument, which is why it needs no
  // prefix.
  expect_errors(lib, {
                         {"list_genres", Json::object(), "collecting tracks"},
                         {"list_formats", Json::object(), "collecting formats"},
                         {"folder_children", Json::object(), "collecting paths"},
                     });
  // A text that is not UTF-8 fails the genre tally wherever it stands: a genre or album met after
  // good rows, an album of a track without a genre.
  for (const char* bad : {"UPDATE tracks SET genre = CAST(X'FF' AS TEXT) WHERE path = '/c'",
                          "UPDATE tracks SET album = CAST(X'FF' AS TEXT) WHERE path = '/c'",
                          "UPDATE tracks SET album = CAST(X'FF' AS TEXT), genre = NULL WHERE path = '/c'"}) {
    Library tally;
    // The first two tracks share the genre and album of the third, so the bad text is reached
    // after the tally has already met good values.
    tally.add({"/a", "a", {}, "A", {}, "Rock"});
    tally.add({"/b", "b", {}, "A", {}, "Rock"});
    tally.add({"/c", "c", {}, "A", {}, "Rock"});
    tally.sql(bad);
    auto a = tally.call("list_genres");
    EXPECT_EQ(a.ok ? a.value.dump() : a.error, "collecting tracks") << bad;
  }
  // Dropped last, since the calls above need a library whose statements still compile. From here
  // the failure is in preparing, and the answers name that step.
  lib.sql("DROP TABLE albums");
  EXPECT_EQ(lib.call("album_artist_albums", Json{{"name", "x"}}).error, "preparing album artist albums");
  EXPECT_EQ(lib.call("list_albums").error, "preparing album list");
}

}  // namespace
