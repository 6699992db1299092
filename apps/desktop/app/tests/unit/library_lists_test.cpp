// Track list, search, duplicate and folder commands on a real library, through the command table.
#include <gtest/gtest.h>

#include <algorithm>

#include "library_fixture.hpp"

using tb::Json;
using tbtest::Library;
using tbtest::T;

namespace {

using Titles = std::vector<std::string>;

struct ListCase {
  const char* cmd;
  // JSON text, parsed for each call. Malformed text throws and ends the test instead of counting
  // as a refusal by the command.
  const char* args;
  Titles want;  // titles in answer order; one "<error text>" entry for an error
};

// Successes and failures can share one table because field turns an error into a single "<error
// text>" entry, which is compared like a title.
void run_cases(Library& lib, const std::vector<ListCase>& cases) {
  for (const auto& c : cases) {
    auto a = lib.call(c.cmd, Json::parse(c.args));
    EXPECT_EQ(lib.field(a), c.want) << c.cmd << " " << c.args;
  }
}

// The framework builds a new fixture object for each test, so each one gets its own library with
// the nine tracks and may alter it by SQL without affecting the others.
class TrackLists : public ::testing::Test {
 protected:
  // Ids follow the order of the calls, from 1 for "Alpha" to 9 for "amber", and several
  // expectations depend on that. The dates are set by hand so that the order of the recent lists
  // does not depend on the clock.
  void SetUp() override {
    // Three genres in one text, and an artist whose two words reappear in reverse as the title of
    // track 4.
    lib.add({"/m/a/1.flac",
             "Alpha",
             "Grey Harbour",
             "A",
             "AA",
             "Rock; Pop/Jazz",
             1991,
             2,
             {},
             "FLAC",
             "UPDATE tracks SET date_added = 100, last_played = 50 WHERE id = ?1"});
    // The same album as Alpha but a lower track number, so it comes first within album A. It
    // shares its date_added of 200 with Gamma, which sets up a tie.
    lib.add({"/m/a/2.mp3",
             "beta",
             "X",
             "A",
             {},
             "rock",
             1999,
             1,
             {},
             "MP3",
             "UPDATE tracks SET loved = 1, rating = 3, date_added = 200, last_played = 70 WHERE id = ?1"});
    // The format is in small letters to keep it apart from Alpha's "FLAC", and the album artist AA
    // links the two across different albums.
    lib.add({"/m/b/3.flac",
             "Gamma",
             "Y",
             "B",
             "AA",
             "Pop",
             2004,
             {},
             1,
             "flac",
             "UPDATE tracks SET rating = 5, date_added = 200, lyrics = 'la la' WHERE id = ?1"});
    // Year 5 falls in decade 0. The loved value of 2 is there to be left out: the loved list
    // answers with beta alone, so a value that is merely not zero is not enough.
    lib.add({"/m/c/4.wv",
             "Harbour Grey",
             "Z",
             {},
             {},
             "Punk Rock",
             5,
             {},
             {},
             "wavpack",
             "UPDATE tracks SET rating = 3, loved = 2, date_added = 50, lyrics = '' WHERE id = ?1"});
    // The accent is for the search for "CAFE", which must find it. Genre and year stay NULL, so
    // this track is in no genre or decade list.
    lib.add({"/m/c/5.mp3",
             "Café Noir",
             "Q",
             "B",
             {},
             {},
             {},
             {},
             {},
             "MP3",
             "UPDATE tracks SET date_added = 10 WHERE id = ?1"});
    // The title holds a double quote, the character that delimits a phrase in a full-text query.
    lib.add({"/m/c/6.mp3",
             "Live 12\" Mix",
             "Q",
             {},
             {},
             {},
             {},
             {},
             {},
             "MP3",
             "UPDATE tracks SET date_added = 10 WHERE id = ?1"});
    // Title and artist are both operator words of the full-text query language, so they are found
    // only if the query is passed as plain text.
    lib.add({"/m/c/7.mp3",
             "AND",
             "NEAR",
             {},
             {},
             {},
             {},
             {},
             {},
             "MP3",
             "UPDATE tracks SET date_added = 10, rating = 3 WHERE id = ?1"});
    // The title has the word "Beat" and the artist the longer "Beatniks", which tells whole-word
    // matching from matching by prefix.
    lib.add({"/m/c/8.mp3",
             "Beat Street",
             "Beatniks",
             {},
             {},
             {},
             {},
             {},
             {},
             "MP3",
             "UPDATE tracks SET date_added = 10 WHERE id = ?1"});
    // A title in small letters: last but one in byte order, second when case is ignored.
    lib.add({"/m/c/9.mp3",
             "amber",
             "Beatniks",
             {},
             {},
             {},
             {},
             {},
             {},
             "MP3",
             "UPDATE tracks SET date_added = 10, rating = 3 WHERE id = ?1"});
  }
  Library lib;
};

TEST_F(TrackLists, CategoryAndAlbumArtistLists) {
  // "Rock" is found inside "Punk Rock" and "Rock; Pop/Jazz" alike, and the underscore in "R_ck"
  // acts as a wildcard for one character. The decade is the first year of a span of ten and is not
  // rounded: 1995 covers 1995 to 2004 and so takes beta from 1999 and Gamma from 2004. The highest
  // 32-bit value is accepted and finds nothing instead of wrapping round. Format and album artist
  // must match exactly, case included.
  run_cases(lib, {
                     // LIKE: substring, ASCII case ignored; NULL album first, then disc, then track number.
                     {"genre_tracks", R"({"name":"Rock"})", {"Harbour Grey", "beta", "Alpha"}},
                     {"genre_tracks", R"({"name":"R_ck"})", {"Harbour Grey", "beta", "Alpha"}},
                     {"genre_tracks", R"({"name":"Jazz"})", {"Alpha"}},
                     {"genre_tracks", R"({"name":"Blues"})", {}},
                     {"decade_tracks", R"({"decade":1990})", {"Alpha", "beta"}},
                     {"decade_tracks", R"({"decade":1995})", {"beta", "Gamma"}},
                     {"decade_tracks", R"({"decade":0})", {"Harbour Grey"}},
                     {"decade_tracks", R"({"decade":4294967295})", {}},
                     {"decade_tracks",
                      R"({"decade":-10})",
                      {"<invalid args `decade` for command `decade_tracks`: invalid value: integer `-10`, "
                       "expected an integer from 0 to 4294967295>"}},
                     {"format_tracks", R"({"format":"FLAC"})", {"Alpha"}},
                     {"format_tracks", R"({"format":"flac"})", {"Gamma"}},
                     {"album_artist_tracks", R"({"name":"AA"})", {"Alpha", "Gamma"}},
                     {"album_artist_tracks", R"({"name":"aa"})", {}},
                     {"album_artist_tracks",
                      R"({})",
                      {"<invalid args `name` for command `album_artist_tracks`: command album_artist_tracks "
                       "missing required key name>"}},
                 });
}

TEST_F(TrackLists, PagedRecentLovedRated) {
  // With nine tracks, offset 8 leaves one and offset 9 answers an empty list rather than an error.
  // "AND" precedes "Alpha" because N is a lower byte than l. Tracks never played or never rated
  // are left out of their lists. Among the four rated 3 the title decides, this time ignoring
  // case, so amber stands before AND. A limit that is negative, fractional or above 32 bits is
  // refused with the offending value in the text.
  run_cases(lib, {
                     // Byte order: upper case before lower case.
                     {"all_tracks",
                      "{}",
                      {"AND", "Alpha", "Beat Street", "Café Noir", "Gamma", "Harbour Grey", "Live 12\" Mix",
                       "amber", "beta"}},
                     {"all_tracks_paged", R"({"offset":2,"limit":3})", {"Beat Street", "Café Noir", "Gamma"}},
                     {"all_tracks_paged", R"({"offset":8,"limit":500})", {"beta"}},
                     {"all_tracks_paged", R"({"offset":9,"limit":500})", {}},
                     {"all_tracks_paged", R"({"offset":0,"limit":0})", {}},
                     {"recently_played", R"({"limit":10})", {"beta", "Alpha"}},
                     {"recently_played", R"({"limit":1})", {"beta"}},
                     // Same second: the higher id first.
                     {"recently_added", R"({"limit":3})", {"Gamma", "beta", "Alpha"}},
                     {"loved_tracks", R"({"limit":10})", {"beta"}},
                     {"top_rated", R"({"limit":10})", {"Gamma", "amber", "AND", "beta", "Harbour Grey"}},
                     {"top_rated", R"({"limit":2})", {"Gamma", "amber"}},
                     {"top_rated",
                      R"({"limit":-1})",
                      {"<invalid args `limit` for command `top_rated`: invalid value: integer `-1`, expected "
                       "an integer from 0 to 4294967295>"}},
                     {"top_rated",
                      R"({"limit":2.5})",
                      {"<invalid args `limit` for command `top_rated`: invalid type: floating point `2.5`, "
                       "expected an integer from 0 to 4294967295>"}},
                     {"top_rated",
                      R"({"limit":4294967296})",
                      {"<invalid args `limit` for command `top_rated`: invalid value: integer `4294967296`, "
                       "expected an integer from 0 to 4294967295>"}},
                 });
}

// A track list's header order over the whole library, a window at a time: ASCII case ignored, equal
// keys in id order, and a key outside the columns refused.
TEST_F(TrackLists, PagedInTheOrderOfAColumn) {
  // Ignoring case, the nine titles run Alpha, amber, AND, Beat Street, beta, Café Noir, Gamma,
  // Harbour Grey, Live 12" Mix; each window is cut from that order or its reverse, so descending
  // from offset 7 leaves amber and Alpha. By artist the two Beatniks tracks come first, id 8
  // before id 9. A null sort falls back to the plain byte order. The key is compared with known
  // names, so SQL text in it is only quoted back in the refusal.
  run_cases(lib,
            {
                {"all_tracks_paged", R"({"offset":0,"limit":3,"sort":"title"})", {"Alpha", "amber", "AND"}},
                {"all_tracks_paged",
                 R"({"offset":3,"limit":3,"sort":"title","descending":false})",
                 {"Beat Street", "beta", "Café Noir"}},
                {"all_tracks_paged",
                 R"({"offset":0,"limit":2,"sort":"title","descending":true})",
                 {"Live 12\" Mix", "Harbour Grey"}},
                {"all_tracks_paged",
                 R"({"offset":7,"limit":500,"sort":"title","descending":true})",
                 {"amber", "Alpha"}},
                {"all_tracks_paged",
                 R"({"offset":0,"limit":4,"sort":"artist"})",
                 {"Beat Street", "amber", "Alpha", "AND"}},
                {"all_tracks_paged", R"({"offset":0,"limit":2,"sort":null})", {"AND", "Alpha"}},
                {"all_tracks_paged", R"({"offset":0,"limit":2,"sort":"year"})", {"<unknown sort key: year>"}},
                {"all_tracks_paged",
                 R"({"offset":0,"limit":2,"sort":"title; DROP TABLE tracks"})",
                 {"<unknown sort key: title; DROP TABLE tracks>"}},
            });
}

TEST_F(TrackLists, AlbumAndArtistTracksJoinByText) {
  // The rows get the ids 1, 2 and 3 in this order, and the cases below use those numbers. The
  // tracks were added beforehand without any link to them, so the match has to be by name.
  lib.sql("INSERT INTO artists(name) VALUES ('Q'), ('AA'), ('Nobody')");
  // Both tracks by Q are found, the one without an album first. AA is nobody's track artist and is
  // found as album artist. An artist without tracks and an id that does not exist give the same
  // empty list.
  run_cases(lib, {
                     {"artist_tracks", R"({"artistId":1})", {"Live 12\" Mix", "Café Noir"}},
                     // Album artist only.
                     {"artist_tracks", R"({"artistId":2})", {"Alpha", "Gamma"}},
                     {"artist_tracks", R"({"artistId":3})", {}},
                     {"artist_tracks", R"({"artistId":99})", {}},
                 });
}

TEST_F(TrackLists, QuickSearchIsOnePhrase) {
  // The words must be adjacent and in the order given: "grey harbour" finds Alpha through its
  // artist and not the title "Harbour Grey". Outer white space, case and accents are ignored.
  // "beat" does not find Beatniks, so words match whole. A query without any word, such as a lone
  // quote, dashes, or blanks including a no-break space, answers an empty list and not a syntax
  // error.
  run_cases(lib, {
                     {"search_tracks", R"({"query":"grey harbour","limit":10})", {"Alpha"}},
                     {"search_tracks", R"({"query":"harbour grey","limit":10})", {"Harbour Grey"}},
                     {"search_tracks", R"({"query":"  CAFE noir ","limit":10})", {"Café Noir"}},
                     {"search_tracks", R"({"query":"Live 12\"","limit":10})", {"Live 12\" Mix"}},
                     {"search_tracks", R"({"query":"\"","limit":10})", {}},
                     {"search_tracks", R"({"query":"AND","limit":10})", {"AND"}},
                     {"search_tracks", R"({"query":"near","limit":10})", {"AND"}},
                     {"search_tracks", R"({"query":"NOT","limit":10})", {}},
                     {"search_tracks", R"({"query":"OR","limit":10})", {}},
                     {"search_tracks", R"({"query":"beat","limit":10})", {"Beat Street"}},
                     {"search_tracks", R"({"query":"beatniks","limit":0})", {}},
                     {"search_tracks", R"({"query":"","limit":10})", {}},
                     {"search_tracks", "{\"query\":\" \\t\\u00a0\",\"limit\":10}", {}},
                     {"search_tracks", R"({"query":"--","limit":10})", {}},
                 });
  // Two tracks are by Beatniks. The sizes alone are compared, so no order between them is
  // demanded.
  EXPECT_EQ(lib.call("search_tracks", Json{{"query", "beatniks"}, {"limit", 2}}).value.size(), 2u);
  EXPECT_EQ(lib.call("search_tracks", Json{{"query", "beatniks"}, {"limit", 1}}).value.size(), 1u);
}

TEST(LibraryPhrase, QuotesDoubledThenTrimmedThenWrapped) {
  Library lib;
  lib.add({"/x", "x"});
  // The search text is not echoed, but its phrase decides what matches; check it through a title that
  // holds a quote next to white space.
  lib.add({"/y", "say \" hi"});
  // Inside a full-text phrase a quote is written twice, so the trimmed query has to arrive as "say
  // """ to be valid. Left single, the quote would end the phrase early and the search would fail
  // instead of finding the title.
  auto a = lib.call("search_tracks", Json{{"query", "  say \"  "}, {"limit", 5}});
  EXPECT_EQ(lib.field(a), (std::vector<std::string>{"say \" hi"}));
}

// Three states must stay apart: a track without lyrics answers null, stored empty lyrics answer an
// empty text, and an id without a track is an error.
TEST(LibraryLyrics, AnswersTextNullOrNotFound) {
  Library lib;
  int64_t none = lib.add({"/a", "a"});
  int64_t text = lib.add(
      {"/b", "b", {}, {}, {}, {}, {}, {}, {}, "MP3", "UPDATE tracks SET lyrics = 'words' WHERE id = ?1"});
  int64_t empty =
      lib.add({"/c", "c", {}, {}, {}, {}, {}, {}, {}, "MP3", "UPDATE tracks SET lyrics = '' WHERE id = ?1"});
  struct {
    int64_t id;
    const char* want;
  } cases[] = {{none, "null"}, {text, "\"words\""}, {empty, "\"\""}, {999, "<track not found>"}};
  for (const auto& c : cases) {
    auto a = lib.call("lyrics_get", Json{{"trackId", c.id}});
    // Answers are compared as JSON text, which shows null and the quoted empty string as
    // different; an error is set in angle brackets so that it can't be taken for either.
    EXPECT_EQ(a.ok ? a.value.dump() : "<" + a.error + ">", c.want) << c.id;
  }
}

TEST(LibraryStats, CountsRowsAndSumsDurations) {
  Library lib;
  // The sum over no rows must come out as 0 and not as null.
  EXPECT_EQ(lib.call("get_stats").value.dump(),
            R"({"track_count":0,"album_count":0,"artist_count":0,"total_duration_ms":0})");
  lib.add({"/a", "a"});
  lib.add({"/b", "b"});
  // The fixture gives every track 1000 ms. Setting one to 0 leaves a total of 1000, and the track
  // is still counted.
  lib.sql("UPDATE tracks SET duration_ms = 0 WHERE path = '/b'");
  // Albums and artists are counted by their own rows, whether or not a track refers to them;
  // neither track here names any.
  lib.sql("INSERT INTO albums(title) VALUES ('gone'); INSERT INTO artists(name) VALUES ('x'), ('y')");
  EXPECT_EQ(lib.call("get_stats").value.dump(),
            R"({"track_count":2,"album_count":1,"artist_count":2,"total_duration_ms":1000})");
}

TEST(LibraryDuplicates, StatementFoldsAsciiGroupingFoldsUnicode) {
  Library lib;
  // Artist and album also differ in case here. The group takes its title and artist from its first
  // track, which is "/d/2", because "Artist" sorts before "artist" by its bytes.
  lib.add({"/d/1", "Song", "artist", "album"});
  lib.add({"/d/2", "SONG", "Artist", "Album"});
  lib.add({"/d/3", "Song", "Artist", "Other"});  // other album: no partner
  // Two pairs that are each equal in ASCII terms but differ from one another by É and é. Every one
  // of the four has a partner and is therefore listed, and the grouping, which folds Unicode case,
  // then joins them into one group. The Öl pair below differs in that letter alone, so neither
  // track is listed to begin with.
  lib.add({"/d/4", "Été", "E", "E"});
  lib.add({"/d/5", "Été", "E", "E"});
  lib.add({"/d/6", "été", "E", "E"});
  lib.add({"/d/7", "été", "E", "E"});
  lib.add({"/d/8", "Öl", "O", "O"});  // no ASCII-equal partner: not listed
  lib.add({"/d/9", "öl", "O", "O"});
  // A missing artist and an empty one count as equal. NULL sorts first, so the group answers with
  // a null artist.
  lib.add({"/d/a", "Solo", {}, "S"});
  lib.add({"/d/b", "Solo", "", "S"});
  // Here it is the album that is NULL or empty. "B" sorts before "b", so "/d/c" and "/d/e" come
  // ahead of "/d/d" although the path of the last lies between theirs.
  lib.add({"/d/c", "amber", "B", {}});
  lib.add({"/d/d", "Amber", "b", ""});
  lib.add({"/d/e", "amber", "B", {}});
  lib.add({"/d/f", "Bluebird", "X", "Y"});
  lib.add({"/d/g", "Bluebird", "Z", "Y"});  // other artist: no partner

  auto a = lib.call("duplicates");
  ASSERT_TRUE(a.ok) << a.error;
  struct Want {
    const char* title;
    const char* artist;  // nullptr: JSON null
    std::vector<std::string> paths;
  };
  // The groups stand in title order ignoring ASCII case, so "Solo" is before "SONG" because l
  // precedes n; "Été" is last because its first byte is above the ASCII range.
  const std::vector<Want> want = {
      {"amber", "B", {"/d/c", "/d/e", "/d/d"}},
      {"Solo", nullptr, {"/d/a", "/d/b"}},
      {"SONG", "Artist", {"/d/2", "/d/1"}},
      {"Été", "E", {"/d/4", "/d/5", "/d/6", "/d/7"}},
  };
  // The loop below indexes the answer by the wanted list, so a difference in length has to stop
  // the test here.
  ASSERT_EQ(a.value.size(), want.size()) << a.value.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& g = a.value[i];
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "artist", "tracks"}));
    EXPECT_EQ(g["title"], want[i].title);
    // A null pointer must become JSON null explicitly; it can't be read as a text.
    EXPECT_EQ(g["artist"], want[i].artist ? Json(want[i].artist) : Json(nullptr));
    std::vector<std::string> paths;
    for (const auto& t : g["tracks"]) paths.push_back(t["path"]);
    EXPECT_EQ(paths, want[i].paths) << want[i].title;
    // Each track in a group is a full record with 35 members. Adding or removing a member of that
    // record changes this number.
    EXPECT_EQ(g["tracks"][0].size(), 35u);
  }
}

// Files without artist or album share only a title, often one made from the file name: they are copies
// only when their lengths agree too (within 2 s); a tagged group is kept whatever its lengths.
TEST(LibraryDuplicates, UntaggedTracksGroupOnlyWhenTheirLengthsAgree) {
  Library lib;
  // Makes the SQL for a track's extra field. The fixture writes 1000 ms for every track, so
  // without it all lengths would agree and nothing would be told apart.
  auto len = [](int ms) {
    return "UPDATE tracks SET duration_ms = " + std::to_string(ms) + " WHERE id = ?1";
  };
  lib.add({"/digits/1.wav", "1", {}, {}, {}, {}, {}, {}, {}, "WAV", len(700)});
  lib.add({"/silence/1.wav", "1", {}, {}, {}, {}, {}, {}, {}, "WAV", len(30000)});
  lib.add({"/speech/1.wav", "1", {}, {}, {}, {}, {}, {}, {}, "WAV", len(95000)});
  lib.add({"/copy/1.wav", "1", {}, {}, {}, {}, {}, {}, {}, "WAV", len(30900)});
  // An empty artist is treated as no artist, so this track can join the untagged ones. At 29000 ms
  // it is 1900 ms from the longest of them, 30900, and within the limit. Its artist sorts after
  // NULL, which puts it last in the group despite its path.
  lib.add({"/again/1.wav", "1", "", {}, {}, {}, {}, {}, {}, "WAV", len(29000)});
  // With an artist and album the lengths play no part: 1 s and 200 s still form a group.
  lib.add({"/x/a.mp3", "Song", "A", "B", {}, {}, {}, {}, {}, "MP3", len(1000)});
  lib.add({"/x/b.mp3", "Song", "A", "B", {}, {}, {}, {}, {}, "MP3", len(200000)});
  auto a = lib.call("duplicates");
  ASSERT_TRUE(a.ok) << a.error;
  std::vector<std::vector<std::string>> groups;
  for (const auto& g : a.value) {
    std::vector<std::string> paths;
    for (const auto& t : g["tracks"]) paths.push_back(t["path"]);
    groups.push_back(paths);
  }
  // The three of about 30 s are one group in the statement's order; 0.7 s and 95 s have no partner.
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"/copy/1.wav", "/silence/1.wav", "/again/1.wav"},
                                                           {"/x/a.mp3", "/x/b.mp3"}}));
}

// The grouped statement that decides which tracks are duplicates, run as it stands: the answer must hold
// exactly its tracks, each group's in the statement's order.
std::vector<int64_t> grouped_statement_ids(Library& lib) {
  // The connection stays locked until the function returns, so the ids are read from one
  // unchanging state. The caller runs its command after that.
  auto conn = lib.state().db.lock();
  // LOWER folds ASCII letters alone, and COALESCE makes NULL equal to an empty text; without it a
  // row with a NULL artist would never satisfy the IN comparison. The final order ignores ASCII
  // case for the title but not for artist or path.
  auto st = conn->prepare(
      "SELECT id FROM tracks WHERE (LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '')) "
      "IN ("
      "SELECT LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '') FROM tracks "
      "GROUP BY LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '') HAVING COUNT(*) > 1"
      ") ORDER BY title COLLATE NOCASE, artist, path");
  if (!st) throw std::runtime_error(st.error().full());
  std::vector<int64_t> ids;
  while (*st->step()) ids.push_back(st->row().get_i64(0));
  return ids;
}

void expect_statement_tracks(Library& lib, const std::string& what) {
  // Taken straight from the database before the command runs, as the list that the answer is
  // measured against.
  const std::vector<int64_t> want = grouped_statement_ids(lib);
  auto a = lib.call("duplicates");
  ASSERT_TRUE(a.ok) << what << ": " << a.error;
  std::vector<int64_t> got;
  for (const auto& g : a.value) {
    // A group of one would mean that a track was listed without its partner.
    EXPECT_GE(g["tracks"].size(), 2u) << what;
    std::vector<size_t> places;  // each track's place in the statement's order
    for (const auto& t : g["tracks"]) {
      const int64_t id = t["id"];
      got.push_back(id);
      // An id missing from the statement gets the place just past the end; the comparison of the
      // sorted lists below then reports it.
      places.push_back(size_t(std::find(want.begin(), want.end(), id) - want.begin()));
    }
    // Order is checked within a group only. The places may have gaps, since a group can gather
    // tracks that lie apart in the statement's order.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << what << ": " << g.dump();
  }
  // Both lists are sorted because the answer runs group by group. Comparing them in full, repeats
  // included, catches a track that is missing, added or listed in two groups.
  std::vector<int64_t> want_sorted = want;
  std::sort(got.begin(), got.end());
  std::sort(want_sorted.begin(), want_sorted.end());
  EXPECT_EQ(got, want_sorted) << what;
}

// Libraries built to sit on the edges of how the duplicates are found: titles equal ignoring ASCII case
// in long runs whose artists and albums interleave, texts that differ only after a NUL (equal to the
// database's NOCASE, unequal to its LOWER), missing and empty artists and albums, non-ASCII case, and
// track ids below 1 or titles stored as blobs.
TEST(LibraryDuplicates, HoldExactlyTheTracksTheGroupedStatementFinds) {
  // The texts with a NUL are built with an explicit length, because a plain literal would end at
  // the NUL and "x\0a" would become "x". The empty title and the single blank are there as titles
  // too.
  const std::vector<std::string> titles = {"Run",
                                           "RUN",
                                           "run",
                                           "rUn",
                                           "Runs",
                                           "ru",
                                           "Été",
                                           "été",
                                           std::string("x\0a", 3),
                                           std::string("X\0b", 3),
                                           std::string("x\0", 2),
                                           "x",
                                           "",
                                           " "};
  // Artists are drawn from all seven texts but albums from the first four, so that enough tracks
  // agree in all three fields to form groups.
  const std::vector<std::optional<std::string>> texts = {std::nullopt, "", "a", "A", "b", "é", "É"};
  // The seed fixes the library, so a failing case can be repeated exactly.
  struct Case {
    const char* what;
    uint32_t seed;
    int tracks;
    const char* then;  // SQL run on the library before the call
  } cases[] = {
      {"small", 1, 12, ""},
      {"mid", 2, 60, ""},
      {"dense", 3, 200, ""},
      {"dense again", 4, 200, ""},
      {"an id of 0 and a negative id", 5, 80,
       "UPDATE tracks SET id = 0 WHERE id = 3; UPDATE tracks SET id = -7 WHERE id = 5"},
      {"a title stored as a blob without a partner", 6, 40,
       "UPDATE tracks SET title = CAST('lone blob' AS BLOB) WHERE id = 2"},
  };
  for (const auto& c : cases) {
    Library lib;
    uint32_t x = c.seed;
    // A small generator whose unsigned arithmetic wraps at 32 bits by definition, so it gives the
    // same sequence everywhere. The low 8 bits are dropped because they repeat after short
    // periods. From seed 1 the state becomes 1103527590 and the first result is 310642, which puts
    // the first track into "/d/48/0".
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 8) % 1000003u; };
    // The braces evaluate path, title, artist and album in that order, so each track uses four
    // values of the sequence in a fixed way. The index at the end of the path keeps every path
    // distinct, as a repeated one would update a track instead of adding it.
    for (int i = 0; i < c.tracks; ++i)
      lib.add({"/d/" + std::to_string(next() % 97) + "/" + std::to_string(i), titles[next() % titles.size()],
               texts[next() % texts.size()], texts[next() % 4]});
    // An empty text means that nothing is to be changed.
    if (*c.then) lib.sql(c.then);
    expect_statement_tracks(lib, c.what);
  }
}

TEST(LibraryDuplicates, ABlobTitleWithAPartnerFailsTheRowRead) {
  Library lib;
  lib.add({"/a", "Song", "A", "B"});
  lib.add({"/b", "song", "a", "b"});
  lib.add({"/c", "Zebra", "A", "B"});  // texts order before blobs: this one lies between the two
  // The cast keeps the bytes and changes the type. LOWER still gives a text for it, so the two
  // songs count as partners and the row has to be read, where a blob in place of the title fails
  // the whole answer. A blob without a partner, as in the table above, does no harm.
  lib.sql("UPDATE tracks SET title = CAST(title AS BLOB) WHERE path = '/a'");
  auto a = lib.call("duplicates");
  EXPECT_EQ(a.ok ? a.value.dump() : a.error, "collecting duplicates");
}

TEST(LibraryFolders, FolderTracksMatchThePrefixExactly) {
  Library lib;
  // The paths differ from "/Music/ABBA" in one respect each: case, a longer name, a wildcard
  // character, a deeper folder, or being a file of that very name.
  lib.add({"/Music/ABBA/b.mp3", "B-side", {}, {}, {}, {}, {}, 2});
  lib.add({"/Music/ABBA/n.mp3", "none"});
  lib.add({"/Music/ABBA/a.mp3", "A-side", {}, {}, {}, {}, {}, 1});
  lib.add({"/Music/ABBA/i1.mp3", "intro", {}, {}, {}, {}, {}, 3});
  lib.add({"/Music/ABBA/i2.mp3", "Intro", {}, {}, {}, {}, {}, 3});
  lib.add({"/Music/ABBA/sub/deep.mp3", "deep"});
  lib.add({"/Music/abba/lower.mp3", "lower"});
  lib.add({"/Music/ABBA2/sibling.mp3", "sibling"});
  lib.add({"/Music/AB%A/pct.mp3", "pct"});
  lib.add({"/Music/ABBA", "file named like the folder"});
  lib.add({"/root.mp3", "root"});
  // Tracks lying directly in the folder, by track number with the missing one first. The two
  // numbered 3 are ordered by the bytes of their titles, so "Intro" precedes "intro".
  const Titles abba = {"none", "A-side", "B-side", "Intro", "intro"};
  // Trailing separators are dropped however many there are. "_" and "%" stand for themselves, so
  // "AB_A" finds nothing and "AB%A" finds just the folder with that name. Asking for "/Music"
  // answers the file "/Music/ABBA" and none of the tracks in the folders below it.
  run_cases(lib, {
                     {"folder_tracks", R"({"path":"/Music/ABBA"})", abba},
                     {"folder_tracks", R"({"path":"/Music/ABBA//"})", abba},
                     {"folder_tracks", R"({"path":"/Music/abba"})", {"lower"}},
                     {"folder_tracks", R"({"path":"/Music/AB_A"})", {}},
                     {"folder_tracks", R"({"path":"/Music/AB%"})", {}},
                     {"folder_tracks", R"({"path":"/Music/AB%A"})", {"pct"}},
                     {"folder_tracks", R"({"path":"/Music/ABBA/sub"})", {"deep"}},
                     {"folder_tracks", R"({"path":"/Music"})", {"file named like the folder"}},
                     {"folder_tracks", R"({"path":"/"})", {"root"}},
                     {"folder_tracks", R"({"path":"/nowhere"})", {}},
                 });
}

TEST(LibraryEmpty, EveryListIsEmpty) {
  Library lib;
  // The genre name is empty on purpose: as a substring it would match any genre, so the empty
  // answer comes from the empty library.
  for (auto [cmd, args] :
       std::vector<std::pair<const char*, const char*>>{{"all_tracks", "{}"},
                                                        {"all_tracks_paged", R"({"offset":0,"limit":5})"},
                                                        {"recently_played", R"({"limit":5})"},
                                                        {"recently_added", R"({"limit":5})"},
                                                        {"loved_tracks", R"({"limit":5})"},
                                                        {"top_rated", R"({"limit":5})"},
                                                        {"genre_tracks", R"({"name":""})"},
                                                        {"decade_tracks", R"({"decade":1990})"},
                                                        {"format_tracks", R"({"format":"MP3"})"},
                                                        {"album_artist_tracks", R"({"name":"x"})"},
                                                        {"search_tracks", R"({"query":"x","limit":5})"},
                                                        {"duplicates", "{}"},
                                                        {"folder_tracks", R"({"path":"/"})"}}) {
    auto a = lib.call(cmd, Json::parse(args));
    // An empty library is a success with an empty array, neither an error nor null.
    EXPECT_TRUE(a.ok && a.value == Json::array()) << cmd << ": " << (a.ok ? a.value.dump() : a.error);
  }
}

TEST(LibraryFailures, AnswerTheOutermostContextOnly) {
  Library lib;
  lib.add({"/a", "a"});
  // A value of the wrong type fails the row read; a dropped table fails the prepare.
  lib.sql("UPDATE tracks SET rating = 'high', loved = 1, last_played = 1");
  expect_errors(lib, {
                         {"top_rated", {{"limit", 5}}, "collecting top rated"},
                         {"loved_tracks", {{"limit", 5}}, "collecting loved tracks"},
                         {"all_tracks", Json::object(), "collecting tracks"},
                         {"folder_tracks", {{"path", ""}}, "collecting folder tracks"},
                     });
  // Done after the calls above. The search statement names this table, so it fails before any row
  // is read.
  lib.sql("DROP TABLE tracks_fts");
  auto a = lib.call("search_tracks", Json{{"query", "a"}, {"limit", 3}});
  EXPECT_EQ(a.error, "preparing search");
}

}  // namespace
