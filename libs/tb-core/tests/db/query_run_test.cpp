// Smart playlists and the advanced search run on a real, migrated library.
#include <gtest/gtest.h>

#include <ctime>

#include "query_fixture.hpp"
#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/smart_rules.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

using Strings = std::vector<std::string>;

// Runs both query languages on small real databases and compares the titles found, in list order.
// Here SetUp adds seven tracks, picked so that a wrong wildcard, prefix or range would show up as
// an extra or missing title. The smart playlist tests start with an empty library and add their
// own tracks; they store a rules text in a playlist row and let playlist_tracks_query read,
// compile and run it. Each test has a new database. Titles sort without regard to case, and
// expected lists must be written in that order.
class AdvancedSearchDb : public QueryDb {
 protected:
  void SetUp() override {
    // Opens the database that the add calls below write to, so it has to come first.
    QueryDb::SetUp();
    add("Blue Train", "John Coltrane", "Blue Train",
        "year = 1957, genre = 'Jazz', rating = 5, loved = 1, format = 'FLAC'");
    add("Kind of Blue", "Miles Davis", "Kind of Blue",
        "year = 1959, genre = 'Jazz', rating = 4, format = 'MP3'");
    add("So What", "Miles Davis", "Kind of Blue",
        "year = 1959, genre = 'Jazz', last_played = " + std::to_string(now() - 86400));
    add("100% Pure", "Band", "Percent",
        "year = 1990, genre = 'Pop', date_added = " + std::to_string(now() - 60 * 86400));
    // This title and the next differ only in the middle character. An underscore left unescaped in
    // LIKE would match both.
    add("axb", "Other", "Letters", "year = 1995");
    add("a_b", "Other", "Letters", "year = 2000");
    add("OR NEAR", "Keywords", "Odd", "year = 1970");
    // Tracks added without a format start as FLAC. Moving them to OGG leaves "Blue Train" as the
    // one FLAC track, so that format:flac has a single answer.
    exec_ok(db, "UPDATE tracks SET format = 'OGG' WHERE format = 'FLAC' AND title != 'Blue Train'");
  }
  Strings search(const std::string& line, uint32_t limit = 100) {
    return titles(advanced_search_query(db, line, limit));
  }
};

TEST_F(AdvancedSearchDb, FindsWhatTheLineAsksFor) {
  struct Case {
    std::string line;
    Strings titles;
  };
  // Genre is set by an UPDATE after the insert, so finding "coltrane jazz" also shows that the
  // full-text index follows later changes. "year:30d" is valid but compares the year with a time
  // in seconds, which none of these years reaches. "date_added:-1d" puts the cutoff a day ahead,
  // so nothing is new enough.
  const std::vector<Case> cases = {
      {"miles davis year:1960..1970", {}},
      {"miles davis year:1950..1960", {"Kind of Blue", "So What"}},
      {"blue trai", {"Blue Train"}},
      {"blu train", {}},                  // only the last word is a prefix
      {"coltrane jazz", {"Blue Train"}},  // words may sit in different columns
      {"loved:yes", {"Blue Train"}},
      {"loved:0 year:1959", {"Kind of Blue", "So What"}},
      {"rating:>=4", {"Blue Train", "Kind of Blue"}},
      {"format:flac", {"Blue Train"}},
      {"FORMAT:mp3", {"Kind of Blue"}},
      {"last_played:7d", {"So What"}},
      {"date_added:30d year:..1990", {"Blue Train", "Kind of Blue", "OR NEAR", "So What"}},  // not 100% Pure
      {"date_added:-1d", {}},
      {"year:30d", {}},
      {"year:2000..1990", {}},
      {"title:50%", {}},
      {"title:100%", {"100% Pure"}},
      {"title:a_b", {"a_b"}},
      {"artist:\"miles davis\" title:so", {"So What"}},
      {"OR", {"OR NEAR"}},
      {"NEAR", {"OR NEAR"}},
      {"mood:calm", {}},
      {"\" \"", {}},
      {"- ( ) * :", {}},
      {"year:99999999999999999999", {}},
      {"date_added:106751991167301d", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.line), c.titles) << c.line;
  // The count of every line agrees with what an unbounded search finds, and a limit changes it not.
  for (const auto& c : cases) {
    auto n = advanced_search_count(db, c.line);
    ASSERT_TRUE(n.ok()) << c.line << ": " << n.error().full();
    EXPECT_EQ(*n, static_cast<int64_t>(c.titles.size())) << c.line;
  }
}

TEST_F(AdvancedSearchDb, CountReachesPastTheLimit) {
  // The recursion stops once i reaches 150, so it adds 150 tracks to the seven from SetUp, which
  // makes the 157 expected for the empty line. The rows go in by plain SQL, and the searches for
  // "love" still find them in the full-text index.
  exec_ok(db,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
          "INSERT INTO tracks(path, title, artist, duration_ms, format, year) "
          "SELECT '/love/' || i, 'Love ' || i, 'Many', 1000, 'MP3', 2001 FROM n");
  EXPECT_EQ(search("love", 10).size(), 10u);
  EXPECT_EQ(advanced_search_count(db, "love").value(), 150);
  EXPECT_EQ(advanced_search_count(db, "year:2001").value(), 150);
  EXPECT_EQ(advanced_search_count(db, "love year:..2000").value(), 0);
  EXPECT_EQ(advanced_search_count(db, "").value(), 157);
}

// FTS5 reads its query text up to a NUL; one inside a free word must not break the search.
TEST_F(AdvancedSearchDb, NulInsideAFreeWordStillSearches) {
  // The length is passed because a C string would end at the NUL: 4 + 1 + 5 = 10 bytes. A line
  // holding just a NUL finds nothing; it does not count as an empty line, which would list the
  // whole library.
  EXPECT_EQ(search(std::string("blue\0train", 10)), (Strings{"Blue Train"}));
  EXPECT_EQ(search(std::string("\0", 1)), Strings{});
}

TEST_F(AdvancedSearchDb, EmptyLineListsTheLibraryByTitleAndTheLimitBounds) {
  // Digits sort before letters, and the underscore sorts before x, which puts "a_b" ahead of
  // "axb".
  EXPECT_EQ(search(""),
            (Strings{"100% Pure", "a_b", "axb", "Blue Train", "Kind of Blue", "OR NEAR", "So What"}));
  EXPECT_EQ(search("   ", 2), (Strings{"100% Pure", "a_b"}));
  EXPECT_EQ(search("", 0), Strings{});
  EXPECT_EQ(search("blue", 0), Strings{});
}

TEST_F(AdvancedSearchDb, FailureWhileRunningNamesTheStatement) {
  // The search word must be a free one, because a line with field terms alone never touches
  // tracks_fts and would still succeed.
  exec_ok(db, "DROP TABLE tracks_fts");
  auto r = advanced_search_query(db, "blue", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "preparing advanced search");
}

// Starts without tracks. Each call of smart or run stores one more playlist under the same name,
// and the queries reach it by its id.
class SmartPlaylistDb : public QueryDb {
 protected:
  int64_t smart(const std::optional<std::string>& rules) {
    auto id = insert_playlist(db, "smart");
    EXPECT_TRUE(id.ok());
    // The playlist is inserted plain and turned into a smart one afterwards. The rules go in
    // unchecked, so a test can store text that does not parse and see how the query reports it.
    auto st = db.prepare("UPDATE playlists SET is_smart = 1, rules_json = ?1 WHERE id = ?2");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, rules).ok());
    EXPECT_TRUE(st->bind(2, *id).ok());
    EXPECT_TRUE(st->run().ok());
    return *id;
  }
  Strings run(const std::string& rules, uint32_t limit = 2000) {
    return titles(playlist_tracks_query(db, smart(rules), limit));
  }
};

TEST_F(SmartPlaylistDb, RulesSelectTheRightTracks) {
  add("Love", "A", {}, "genre = 'Jazz', year = 1994, loved = 1");
  add("love song", {}, {}, "genre = 'Pop', year = 1990, date_added = " + std::to_string(now() - 40 * 86400));
  add("100% x", "B", {},
      "genre = 'Free Jazz', format = 'MP3', last_played = " + std::to_string(now() - 3600));
  add("axb", "B");
  add("a_b", "C");
  struct Case {
    std::string rules;
    Strings titles;
  };
  // Nothing is escaped here, so a field, operator or value with a quote or backslash in it would
  // give broken JSON.
  auto r = [](const std::string& f, const std::string& op, const std::string& v) {
    return "{\"field\":\"" + f + "\",\"op\":\"" + op + "\",\"value\":\"" + v + "\"}";
  };
  // "equals" respects case and "contains" does not: "love" equals no title here, yet it is
  // contained in both "Love" and "love song". A count of -1d sets the cutoff at tomorrow, so "gt"
  // finds nothing and "lt" finds all five tracks.
  const std::vector<Case> cases = {
      {"[" + r("title", "equals", "love") + "]", {}},
      {"[" + r("title", "equals", "love song") + "]", {"love song"}},
      {"[" + r("title", "equals", "Love") + "]", {"Love"}},
      {"[" + r("title", "contains", "love") + "]", {"Love", "love song"}},
      {"[" + r("title", "contains", "100%") + "]", {"100% x"}},
      {"[" + r("title", "contains", "a_b") + "]", {"a_b"}},
      {"[" + r("year", "equals", "+1994") + "]", {"Love"}},
      {"[" + r("format", "equals", " mp3 ") + "]", {"100% x"}},
      {"[" + r("last_played", "gt", "7d") + "]", {"100% x"}},
      {"[" + r("date_added", "gt", "30d") + "]", {"100% x", "a_b", "axb", "Love"}},
      {"[" + r("date_added", "gt", "-1d") + "]", {}},
      {"[" + r("date_added", "lt", "-1d") + "]", {"100% x", "a_b", "axb", "Love", "love song"}},
      {"[" + r("loved", "equals", "1") + "," + r("year", "lt", "1995") + "]", {"Love"}},
      {"[" + r("genre", "contains", "jazz") + "," + r("title", "contains", "x") + "]", {"100% x"}},
      {"{\"match\":\"any\",\"rules\":[" + r("genre", "contains", "pop") + "," +
           r("title", "contains", "100") + "]}",
       {"100% x", "love song"}},
      // A dropped rule widens an "all" set and narrows an "any" set.
      {"[" + r("mood", "equals", "calm") + "," + r("artist", "equals", "B") + "]", {"100% x", "axb"}},
      {"{\"match\":\"any\",\"rules\":[" + r("year", "gt", "nineteen") + "," + r("artist", "equals", "C") +
           "]}",
       {"a_b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.rules), c.titles) << c.rules;
}

// The date fields read the operator as a comparison of the time stamp, for a count of days and for a
// calendar date; tracks never played never pass a last_played rule.
TEST_F(SmartPlaylistDb, DateRulesCompareTheTimeStamp) {
  // Builds a local time, as the rules read calendar dates in local time too. With tm_isdst at -1,
  // mktime decides about daylight saving.
  auto day = [](int y, int m, int d, int hour) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return std::to_string(static_cast<int64_t>(std::mktime(&tm)));
  };
  add("fresh", {}, {},
      "date_added = " + std::to_string(now() - 2 * 86400) +
          ", last_played = " + std::to_string(now() - 3600));
  add("month old", {}, {},
      "date_added = " + std::to_string(now() - 45 * 86400) +
          ", last_played = " + std::to_string(now() - 40 * 86400));
  // The two stamps lie either side of midnight: added at noon on 2024-01-01, last played at 23:00
  // the evening before. The track therefore matches a different calendar day in each field.
  add("new year", {}, {}, "date_added = " + day(2024, 1, 1, 12) + ", last_played = " + day(2023, 12, 31, 23));
  add("before", {}, {}, "date_added = " + day(2023, 12, 15, 9));
  struct Case {
    const char* field;
    const char* op;
    const char* value;
    Strings titles;
  };
  // For a count of days, "equals" means the same as "gt", so both find just "fresh". With "0d" the
  // cutoff is the present moment, and a track played an hour ago is already older. The rows for
  // "gt" with a calendar date need a clock that has passed the middle of February 2024, since
  // "month old" was added 45 days before now.
  const std::vector<Case> cases = {
      {"date_added", "gt", "30d", {"fresh"}},
      {"date_added", "lt", "30d", {"before", "month old", "new year"}},
      {"date_added", "equals", "30d", {"fresh"}},
      {"last_played", "gt", "30d", {"fresh"}},
      {"last_played", "lt", "30d", {"month old", "new year"}},  // never played: left out
      {"last_played", "lt", "0d", {"fresh", "month old", "new year"}},
      {"date_added", "gt", "2024-01-01", {"fresh", "month old"}},
      {"date_added", "lt", "2024-01-01", {"before"}},
      {"date_added", "equals", "2024-01-01", {"new year"}},
      {"last_played", "equals", "2023-12-31", {"new year"}},
      {"last_played", "lt", "2024-01-01", {"new year"}},
      {"date_added", "contains", "2024-01-01", {}},  // no usable condition: nothing
      {"date_added", "gt", "soon", {}},
  };
  for (const auto& c : cases) {
    const std::string rule =
        std::string(R"([{"field":")") + c.field + R"(","op":")" + c.op + R"(","value":")" + c.value + "\"}]";
    EXPECT_EQ(run(rule), c.titles) << c.field << " " << c.op << " " << c.value;
  }
}

// Numbers and dates are bound as INTEGER: the same tracks as the statement with every value bound as
// TEXT, also over stored values the program never writes (a fraction, text, a number past 32 bits),
// whose rows the track record refuses, so that picking one fails the list.
TEST_F(SmartPlaylistDb, WholeNumbersBoundAsIntegersSelectAsText) {
  // The one track with ordinary values in each field the rules name except last_played; "never"
  // below has no year, and a comparison with NULL selects nothing.
  add("plain", {}, {},
      "rating = 3, year = 1990, play_count = 7, date_added = " + std::to_string(now() - 86400));
  add("fraction", {}, {}, "rating = 2.5, year = 1989.5");
  // SQLite sorts text after every number, so 'abc' passes "rating > 2" just as 2.5 and 3 do.
  add("text", {}, {}, "rating = 'abc', year = '1990', play_count = 'x'");
  add("big", {}, {}, "year = 9223372036854775807, play_count = -3");
  add("never", {}, {}, "year = NULL, last_played = NULL");
  const std::vector<std::string> rules = {
      R"([["rating","gt","2"]])",
      R"([["rating","lt","3"]])",
      R"([["rating","equals","+3"]])",
      R"([["year","equals","1990"]])",
      R"([["year","gt","1989"]])",
      R"([["year","lt","-0"]])",
      R"([["play_count","gt","-4"]])",
      R"([["play_count","equals","0007"]])",
      R"([["date_added","gt","3d"]])",
      R"([["last_played","lt","30d"]])",
      R"([["date_added","gt","100000"]])",
      R"({"match":"any","rules":[["rating","gt","4"],["year","lt","1990"]]})",
  };
  for (const auto& text : rules) {
    SCOPED_TRACE(text);
    auto parsed = parse_rules_json(text);
    ASSERT_TRUE(parsed.ok());
    // Takes the real clock, which is read again when the playlist runs. The stamps lie at least a
    // day from the cutoffs, so a second passing in between changes no result.
    auto q = compile_rules(*parsed, now);
    ASSERT_TRUE(q);
    auto st = db.prepare(q->sql);
    ASSERT_TRUE(st.ok());
    // Each value is bound as the text it was compiled to, which makes this run the yardstick for
    // the list query. Placeholders count from 1, hence the shift; the limit is bound as a whole
    // number.
    for (size_t i = 0; i < q->params.size(); ++i)
      ASSERT_TRUE(st->bind(static_cast<int>(i) + 1, q->params[i]).ok());
    ASSERT_TRUE(st->bind(q->limit_param, int64_t{2000}).ok());
    Strings as_text;
    bool odd = false;  // a row the track record refuses: then the list fails instead
    while (*st->step()) {
      // The title is read by position from "SELECT *", so this relies on it being the third column
      // of the table.
      as_text.push_back(std::string(st->row().get_text(2)));
      odd = odd || (as_text.back() != "plain" && as_text.back() != "never");
    }
    // Runs the same rules through the stored playlist. Either the yardstick picked an odd row and
    // this must fail, or both give the same titles in the same order.
    auto got = playlist_tracks_query(db, smart(text), 2000);
    if (odd) {
      EXPECT_FALSE(got.ok());
    } else {
      EXPECT_EQ(titles(got), as_text);
    }
  }
}

TEST_F(SmartPlaylistDb, LimitEmptySetsAndUnreadableText) {
  add("a");
  add("b");
  add("c");
  // Both rules are dropped, one for its blank value and one because "x" is no number. A set with
  // no rule left selects nothing, not the whole library.
  EXPECT_EQ(run("[[\"title\",\"contains\",\"\"],[\"year\",\"gt\",\"x\"]]"), Strings{});
  EXPECT_EQ(run("[[\"format\",\"equals\",\"flac\"]]", 2), (Strings{"a", "b"}));
  EXPECT_EQ(run("[[\"format\",\"equals\",\"flac\"]]", 0), Strings{});
  // No stored text and an empty rule list both count as success with no tracks. The texts in the
  // loop after this one can't be read as rules, and they must fail instead of passing for an empty
  // playlist.
  for (std::optional<std::string> text :
       {std::optional<std::string>(), std::optional<std::string>("{\"rules\":[]}")}) {
    auto r = playlist_tracks_query(db, smart(text), 10);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  for (const char* bad : {"{\"match\":\"any\"}", "{}", "not json"}) {
    auto r = playlist_tracks_query(db, smart(std::string(bad)), 10);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "parsing smart playlist rules") << bad;
  }
  // The test has stored eight playlists by now, so the number 42 is not in use.
  auto missing = playlist_tracks_query(db, 42, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "playlist 42 not found");
}

TEST_F(SmartPlaylistDb, PlainPlaylistIgnoresTheLimitAndKeepsPositions) {
  int64_t a = add("a"), b = add("b"), c = add("c");
  auto p = insert_playlist(db, "plain");
  ASSERT_TRUE(p.ok());
  // Appended out of title order, so that a list sorted by title would give a, b, c and fail the
  // check.
  for (int64_t t : {c, a, b}) ASSERT_TRUE(append_playlist_track(db, *p, t).ok());
  EXPECT_EQ(ids(playlist_tracks_query(db, *p, 0)), (std::vector<int64_t>{c, a, b}));
  // is_smart 2 counts as smart.
  exec_ok(db, "UPDATE playlists SET is_smart = 2, rules_json = '[[\"title\",\"equals\",\"b\"]]' WHERE id = " +
                  std::to_string(*p));
  // The three appended tracks are still stored, but once the playlist is smart the rule alone
  // decides, and just "b" comes back.
  EXPECT_EQ(ids(playlist_tracks_query(db, *p, 10)), (std::vector<int64_t>{b}));
}

}  // namespace
