// The two query languages compiled to statement text and parameters, without a database.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/smart_rules.hpp"

namespace {

using tb::db::compile_advanced_search;
using tb::db::compile_rules;
using tb::db::parse_rules_json;
using tb::db::tokenize_search;

// Fixes the clock, so that relative terms such as "30d" give exact numbers, and compares whole SQL
// strings and parameter lists with what both compilers return. The tests for the search line come
// first, then those for the stored JSON rules, which pass through parse_rules_json before
// compile_rules or are built by hand. Expected statements end in "LIMIT ?" plus a number one past
// the last parameter. The languages differ on bad input: a search term that can't be read becomes
// a free word, while such a rule is dropped.
constexpr int64_t kNow = 1'700'000'000;
const std::function<int64_t()> kClock = [] { return kNow; };
// The result for 30 is 1700000000 - 2592000 = 1697408000. A negative count lies in the future: -1
// gives 1700086400.
std::string days_ago(int64_t n) {
  return std::to_string(kNow - n * 86400);
}
// Local midnight at the start of a calendar day, as decimal text.
std::string midnight(int y, int m, int d) {
  // tm counts years from 1900 and months from 0, so 2024-01-02 is stored as 124, 0, 2. With
  // tm_isdst at -1, mktime works out itself whether daylight saving applies on that day. The
  // result depends on the machine's time zone.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return std::to_string(static_cast<int64_t>(std::mktime(&tm)));
}

// Stops right after the question mark; each test appends the number of the limit placeholder.
const std::string kOrder = " ORDER BY t.title COLLATE NOCASE, t.artist LIMIT ?";
// The C++ literal holds two backslashes, the SQL text one.
const std::string kLike = " || '%' ESCAPE '\\'";

TEST(EscapeLikePattern, EscapesBackslashFirstThenPercentAndUnderscore) {
  // The order shows in the result: were the percent sign escaped before the backslash, the
  // backslash it gains would be doubled in turn. In the next case the backslash becomes two and
  // the percent sign gains one, which makes three backslashes before it.
  EXPECT_EQ(tb::db::escape_like_pattern(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(tb::db::escape_like_pattern(R"(\%)"), R"(\\\%)");
  EXPECT_EQ(tb::db::escape_like_pattern(""), "");
}

// ---- advanced search ----

TEST(AdvancedSearch, WorkedExampleFreeWordsRangeAndLoved) {
  auto q = compile_advanced_search("miles davis year:1960..1970 loved:yes", kClock);
  // MATCH stands first in the text but has the number 3, because the free words are bound after
  // the conditions. The year range takes 1 and 2, loved is written as a literal without a
  // parameter, and the limit gets 4.
  EXPECT_EQ(q.sql,
            "SELECT t.* FROM tracks t JOIN tracks_fts f ON f.rowid = t.id AND tracks_fts MATCH ?3"
            " WHERE t.year >= ?1 AND t.year <= ?2 AND t.loved = 1" +
                kOrder + "4");
  EXPECT_EQ(q.params, (std::vector<std::string>{"1960", "1970", "\"miles\" \"davis\"*"}));
  EXPECT_EQ(q.limit_param, 4);
}

TEST(AdvancedSearch, WorkedExampleFieldTermsOnly) {
  auto q = compile_advanced_search("artist:\"miles davis\" rating:>=4 last_played:30d format:flac", kClock);
  EXPECT_EQ(
      q.sql,
      "SELECT t.* FROM tracks t WHERE t.artist LIKE '%' || ?1" + kLike +
          " AND t.rating >= ?2 AND t.last_played IS NOT NULL AND t.last_played >= ?3 AND t.format = ?4" +
          kOrder + "5");
  EXPECT_EQ(q.params, (std::vector<std::string>{"miles davis", "4", days_ago(30), "FLAC"}));
}

TEST(AdvancedSearch, EmptyAndBlankLinesListTheLibrary) {
  // The fourth line is a no-break space and an em space, the last an empty pair of quotes. None of
  // them yields a token, so there is neither a WHERE nor a join with the full-text table.
  for (const char* line : {"", "   ", "\t\n", "\xC2\xA0\xE2\x80\x83", "\"\""}) {
    auto q = compile_advanced_search(line, kClock);
    EXPECT_EQ(q.sql, "SELECT t.* FROM tracks t" + kOrder + "1") << line;
    EXPECT_TRUE(q.params.empty()) << line;
  }
}

TEST(AdvancedSearch, TokenizerSplitsOnUnicodeWhiteSpaceAndHonoursQuotes) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  // Some literals are cut in two because a hex escape in C++ takes in every hex digit that
  // follows: without the cut, the letter b would become part of the escape. Quotes are removed and
  // keep their inner spaces, an unclosed quote runs to the end of the line, and an empty pair
  // yields no token.
  const std::vector<Case> cases = {
      {"a b", {"a", "b"}},
      {"a\xC2\xA0"
       "b",
       {"a", "b"}},  // no-break space
      {"a\xE3\x80\x80"
       "b",
       {"a", "b"}},  // ideographic space
      {"a\xC2\x85"
       "b\x0B"
       "c",
       {"a", "b", "c"}},  // next line, vertical tab
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},  // zero-width space is not White_Space
      {"artist:\"miles davis\"", {"artist:miles davis"}},
      {"\"title:kind of blue\"", {"title:kind of blue"}},
      {"x \"open quote runs on", {"x", "open quote runs on"}},
      {"\"\" a \"\"", {"a"}},
      {"caf\xC3\xA9  ol\xC3\xA9", {"caf\xC3\xA9", "ol\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_search(c.line), c.tokens) << c.line;
}

// One field term alone: its WHERE text and parameters, or a free word (empty where) with its MATCH text.
struct TermCase {
  std::string line;
  std::string where;                // without " WHERE "; empty means no condition
  std::vector<std::string> params;  // without the limit
};

TEST(AdvancedSearch, FieldTermTable) {
  // Numbers are rewritten in plain form, so "+0042" is bound as "42", and a reversed range keeps
  // its order instead of being swapped. Text fields take a leading "=" literally, and the key ends
  // at the first colon, which leaves "C:\x" whole as a path. The format value is upper-cased by
  // Unicode rules, where one sharp s becomes SS. The largest day count times 86400 is
  // 9223372036854720000, just 55807 below the 64-bit maximum, so one more day would not fit.
  const std::vector<TermCase> cases = {
      {"TITLE:blue", "t.title LIKE '%' || ?1" + kLike, {"blue"}},
      {"Title:blue", "t.title LIKE '%' || ?1" + kLike, {"blue"}},
      {"title:50%", "t.title LIKE '%' || ?1" + kLike, {"50\\%"}},
      {"title:a_b", "t.title LIKE '%' || ?1" + kLike, {"a\\_b"}},
      {"artist:=Miles", "t.artist LIKE '%' || ?1" + kLike, {"=Miles"}},
      {"path:C:\\x", "t.path LIKE '%' || ?1" + kLike, {"C:\\\\x"}},
      {"year:1990", "t.year = ?1", {"1990"}},
      {"year:=1990", "t.year = ?1", {"1990"}},
      {"year:+1990", "t.year = ?1", {"1990"}},
      {"year:+0042", "t.year = ?1", {"42"}},
      {"year:-5", "t.year = ?1", {"-5"}},
      {"year:..1999", "t.year <= ?1", {"1999"}},
      {"year:1990..", "t.year >= ?1", {"1990"}},
      {"year:2000..1990", "t.year >= ?1 AND t.year <= ?2", {"2000", "1990"}},
      {"\"year: 1990 .. 2000 \"", "t.year >= ?1 AND t.year <= ?2", {"1990", "2000"}},
      {"rating:>=4", "t.rating >= ?1", {"4"}},
      {"rating:<=4", "t.rating <= ?1", {"4"}},
      {"rating:>4", "t.rating > ?1", {"4"}},
      {"rating:<4", "t.rating < ?1", {"4"}},
      {"\"rating:> 4\"", "t.rating > ?1", {"4"}},
      {"play_count:9223372036854775807", "t.play_count = ?1", {"9223372036854775807"}},
      {"play_count:-9223372036854775808", "t.play_count = ?1", {"-9223372036854775808"}},
      {"loved:TRUE", "t.loved = 1", {}},
      {"loved:yes", "t.loved = 1", {}},
      {"loved:1", "t.loved = 1", {}},
      {"loved:No", "t.loved = 0", {}},
      {"loved:false", "t.loved = 0", {}},
      {"format:mp3", "t.format = ?1", {"MP3"}},
      {"format:stra\xC3\x9F"
       "e",
       "t.format = ?1",
       {"STRASSE"}},
      {"last_played:7d", "t.last_played IS NOT NULL AND t.last_played >= ?1", {days_ago(7)}},
      {"date_added:-1d", "t.date_added IS NOT NULL AND t.date_added >= ?1", {days_ago(-1)}},
      {"date_added:+0d", "t.date_added IS NOT NULL AND t.date_added >= ?1", {days_ago(0)}},
      {"year:30d", "t.year IS NOT NULL AND t.year >= ?1", {days_ago(30)}},
      // The largest counts whose days still fit.
      {"date_added:106751991167300d",
       "t.date_added IS NOT NULL AND t.date_added >= ?1",
       {std::to_string(kNow - 106751991167300LL * 86400)}},
  };
  for (const auto& c : cases) {
    auto q = compile_advanced_search(c.line, kClock);
    // A lone field term needs no full-text join. The limit follows the parameters, so "loved:yes"
    // with none ends in ?1 and a year range with two ends in ?3.
    std::string want =
        "SELECT t.* FROM tracks t WHERE " + c.where + kOrder + std::to_string(c.params.size() + 1);
    EXPECT_EQ(q.sql, want) << c.line;
    EXPECT_EQ(q.params, c.params) << c.line;
  }
}

TEST(AdvancedSearch, UnreadableFieldTermsAreFreeWords) {
  // Reasons differ from line to line: no value, an unknown key, a malformed range or operator, a
  // wrong case as in "30D", or a number out of range. 9223372036854775808 is one above the largest
  // 64-bit value, and 106751991167301 days come to more seconds than 64 bits hold.
  const std::vector<std::string> cases = {
      "artist:",
      "genre:",
      "nokey:value",
      "mood:calm",
      "year:..",
      "year:1990..2000..2010",
      "year:abc",
      "year:1994.0",
      "year:+",
      "year:-",
      "rating:>=",
      "rating:>=x",
      "rating:=>4",
      "rating:>",
      "rating:=",
      "loved:maybe",
      "loved:y",
      "year:30D",
      "year:d",
      "year:x30d",
      "year:99999999999999999999",  // beyond 64 bits
      "year:9223372036854775808",
      "year:..9223372036854775808",
      "date_added:106751991167301d",  // days overflow the clock arithmetic
      "date_added:9223372036854775807d",
      "date_added:-9223372036854775808d",
      "\xD0\xB3\xD0\xBE\xD0\xB4:1990",  // a key in another script
      ":value",
  };
  for (const auto& line : cases) {
    auto q = compile_advanced_search(line, kClock);
    EXPECT_EQ(q.sql, "SELECT t.* FROM tracks t JOIN tracks_fts f ON f.rowid = t.id AND tracks_fts MATCH ?1" +
                         kOrder + "2")
        << line;
    // ASSERT rather than EXPECT, since the next line reads element 0 and must not run on an empty
    // list.
    ASSERT_EQ(q.params.size(), 1u) << line;
    // The whole token is searched, key and colon included: "mood:calm" becomes one quoted phrase
    // with a prefix star, not the value "calm" alone.
    EXPECT_EQ(q.params[0], "\"" + line + "\"*") << line;
  }
}

TEST(AdvancedSearch, FreeWordsAreQuotedAndOnlyTheLastIsAPrefix) {
  struct Case {
    std::string line, match;
  };
  // Quoting turns FTS5 operators such as OR, NEAR and the brackets into plain strings, so a line
  // made of them is no syntax error. A phrase quoted by the user stays one string, and the star
  // goes to whichever item comes last, phrase or word.
  const std::vector<Case> cases = {
      {"blue trai", "\"blue\" \"trai\"*"},
      {"OR", "\"OR\"*"},
      {"NEAR ( ) * - :", "\"NEAR\" \"(\" \")\" \"*\" \"-\" \":\"*"},
      {"\"kind of\" blue", "\"kind of\" \"blue\"*"},
      {"blue \"kind of\"", "\"blue\" \"kind of\"*"},
  };
  for (const auto& c : cases) {
    auto q = compile_advanced_search(c.line, kClock);
    ASSERT_EQ(q.params.size(), 1u) << c.line;
    EXPECT_EQ(q.params[0], c.match) << c.line;
  }
}

TEST(AdvancedSearch, PlaceholdersFollowTokenOrderWithTheMatchTextAfterTheConditions) {
  // Free words stand before, between and among the field terms on purpose. Loved uses no number,
  // the year range takes 1 and 2, genre takes 3, then the collected words take 4 and the limit 5.
  auto q = compile_advanced_search("one loved:1 year:1..2 two genre:jazz", kClock);
  EXPECT_EQ(q.sql,
            "SELECT t.* FROM tracks t JOIN tracks_fts f ON f.rowid = t.id AND tracks_fts MATCH ?4"
            " WHERE t.loved = 1 AND t.year >= ?1 AND t.year <= ?2 AND t.genre LIKE '%' || ?3" +
                kLike + kOrder + "5");
  EXPECT_EQ(q.params, (std::vector<std::string>{"1", "2", "jazz", "\"one\" \"two\"*"}));
}

TEST(AdvancedSearch, ClockIsReadForEachRelativeTerm) {
  int64_t t = 1000 * 86400;
  // The clock steps on by one second at each call, so a single shared reading would give two equal
  // parameters. The first term gets 999 * 86400 and the second one more, which also shows that
  // terms are read from left to right.
  std::function<int64_t()> ticking = [&] { return t++; };
  auto q = compile_advanced_search("date_added:1d last_played:1d", ticking);
  EXPECT_EQ(q.params,
            (std::vector<std::string>{std::to_string(999 * 86400), std::to_string(999 * 86400 + 1)}));
}

// ---- smart-playlist rules ----

std::string rules_sql(std::string where, size_t nparams) {
  // These statements use no table alias, unlike those of the search line, so columns appear
  // without "t.".
  return "SELECT * FROM tracks WHERE " + where + " ORDER BY title COLLATE NOCASE, artist LIMIT ?" +
         std::to_string(nparams + 1);
}

TEST(SmartRules, WorkedExample) {
  auto rules = parse_rules_json(std::string(
      R"({"match":"any","rules":[{"field":"genre","op":"contains","value":"jazz"},)"
      R"({"field":"loved","op":"equals","value":"Yes"},{"field":"date_added","op":"gt","value":"30d"},)"
      R"({"field":"mood","op":"equals","value":"calm"}]})"));
  ASSERT_TRUE(rules.ok()) << rules.error().full();
  auto q = compile_rules(*rules, kClock);
  ASSERT_TRUE(q);
  // The unknown field "mood" leaves no trace, not even a dangling OR. No brackets are needed
  // around the date condition, because AND binds tighter than OR in SQL. Loved is a literal, so
  // the date takes number 2.
  EXPECT_EQ(q->sql, rules_sql("genre LIKE '%' || ?1 || '%' ESCAPE '\\' OR loved = 1 OR "
                              "date_added IS NOT NULL AND date_added >= ?2",
                              2));
  EXPECT_EQ(q->params, (std::vector<std::string>{"jazz", days_ago(30)}));
  EXPECT_EQ(q->limit_param, 3);
}

TEST(SmartRules, StoredFormsThatReadAsNoConditions) {
  // The empty optional stands for a playlist without stored rules. Each of these parses without
  // error, and compile_rules then returns nothing instead of a statement without conditions.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                          std::optional<std::string>("{\"rules\":[]}"),
                                          std::optional<std::string>("{\"match\":\"any\",\"rules\":[]}"),
                                          std::optional<std::string>(" \r\n[ ]\t")}) {
    auto r = parse_rules_json(text);
    ASSERT_TRUE(r.ok()) << text.value_or("NULL") << ": " << r.error().full();
    EXPECT_FALSE(compile_rules(*r, kClock)) << text.value_or("NULL");
  }
}

TEST(SmartRules, ReadingFailuresKeepTheBareListMessage) {
  struct Case {
    std::string text, message;
  };
  // An object without a "rules" key is reported as if a list had been expected, whatever else it
  // holds. Inside a rule the checks are strict: an extra, missing or repeated field and a value
  // that is not a string each fail.
  const std::vector<Case> cases = {
      {R"({"match":"any"})", "invalid type: map, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"field":"year","op":"gt","value":"1","extra":"x"}])",
       "unknown field `extra`, expected one of `field`, `op`, `value`"},
      {R"([{"field":"year","op":"gt","value":1990}])", "invalid type: integer `1990`, expected a string"},
      {R"([{"field":"year","op":"gt"}])", "missing field `value`"},
      {R"([{"field":"year","field":"year","op":"gt","value":"1"}])", "duplicate field `field`"},
      {R"([["year","gt"]])", "invalid length 2, expected struct Rule with 3 elements"},
      {R"([null])", "invalid type: null, expected struct Rule"},
      {R"("rules")", "invalid type: string \"rules\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = parse_rules_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Not JSON, trailing text, or a duplicate top-level key also fail.
  for (std::string text : {"", "[", "[] x", "{\"rules\":[],\"rules\":[]}", "nul"}) {
    EXPECT_FALSE(parse_rules_json(text).ok()) << text;
  }
}

TEST(SmartRules, AcceptedStoredForms) {
  struct Case {
    std::string text;
    std::optional<std::string> match;
    size_t rules;
  };
  // Three layouts are read: an object, a pair of match and rules, and a bare list of rules, which
  // gets the match "all". A null match stays empty rather than turning into "all". An unknown key
  // beside "rules" is skipped whatever its depth, while an unknown key inside a rule is an error.
  const std::vector<Case> cases = {
      {R"({"match":"all","rules":[],"version":{"deep":[1,2,{"x":null}]}})", "all", 0},
      {R"({"rules":[["title","contains","x"]],"match":null})", std::nullopt, 1},
      {R"(["any",[["title","contains","x"],["year","gt","1990"]]])", "any", 2},
      {R"([null,[]])", std::nullopt, 0},
      {R"([{"field":"year","op":"gt","value":"1990"}])", "all", 1},
      {R"([{"value":"1990","op":"gt","field":"year"}])", "all", 1},
  };
  for (const auto& c : cases) {
    auto r = parse_rules_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full();
    EXPECT_EQ(r->match, c.match) << c.text;
    EXPECT_EQ(r->rules.size(), c.rules) << c.text;
  }
}

// One rule alone: its condition and parameters, or dropped (empty where).
struct RuleCase {
  std::string field, op, value;
  std::string where;
  std::vector<std::string> params;
};

TEST(SmartRules, OneRuleTable) {
  const std::string like = " LIKE '%' || ?1 || '%' ESCAPE '\\'";
  // Values are trimmed but otherwise kept as written: "+1994" stays "+1994" and " 007 " becomes
  // "007", where the search line would rewrite the number. Loved and format ignore the operator,
  // and an unsuitable operator drops the rule for the other fields. With a calendar date, "gt"
  // starts at the next midnight, so 2024-01-01 itself is left out, and "equals" covers the time
  // from one midnight up to, but not including, the next. 2023-02-29 does not exist and is
  // dropped, while 2024-02-29 is valid.
  const std::vector<RuleCase> cases = {
      {"year", "gt", "1990", "year > ?1", {"1990"}},
      {"year", "equals", "+1994", "year = ?1", {"+1994"}},
      {"year", "lt", " 007 ", "year < ?1", {"007"}},
      {"year", "equals", "1994.0", "", {}},
      {"year", "equals", "nineteen", "", {}},
      {"year", "contains", "1994", "", {}},
      {"year", "gt", "99999999999999999999", "", {}},
      {"rating", "gt", "-", "", {}},
      {"play_count", "equals", "1 2", "", {}},
      {"title", "contains", "100%", "title" + like, {"100\\%"}},
      {"title", "contains", "a_b", "title" + like, {"a\\_b"}},
      {"title", "equals", "love", "title = ?1", {"love"}},
      {"title", "gt", "love", "", {}},
      {"path", "equals", "/m/a.flac", "path = ?1", {"/m/a.flac"}},
      {"Title", "equals", "love", "", {}},  // field names are exact
      {"format", "equals", " mp3 ", "format = ?1", {"MP3"}},
      {"format", "whatever", "flac", "format = ?1", {"FLAC"}},
      {"loved", "equals", "TRUE", "loved = 1", {}},
      {"loved", "gt", " yes ", "loved = 1", {}},
      {"loved", "lt", "1", "loved = 1", {}},
      {"loved", "equals", "No", "loved = 0", {}},
      {"loved", "equals", "y", "", {}},
      {"loved", "equals", "on", "", {}},
      {"loved", "equals", "2", "", {}},
      {"date_added", "gt", "30d", "date_added IS NOT NULL AND date_added >= ?1", {days_ago(30)}},
      // A count of days: "lt" is longer ago, every other operator within the last N days.
      {"date_added", "lt", "+30d", "date_added IS NOT NULL AND date_added < ?1", {days_ago(30)}},
      {"last_played", "equals", "7d", "last_played IS NOT NULL AND last_played >= ?1", {days_ago(7)}},
      {"date_added", "gt", "0d", "date_added IS NOT NULL AND date_added >= ?1", {days_ago(0)}},
      {"date_added", "gt", "-1d", "date_added IS NOT NULL AND date_added >= ?1", {days_ago(-1)}},
      {"last_played", "contains", "7d", "last_played IS NOT NULL AND last_played >= ?1", {days_ago(7)}},
      {"date_added", "gt", "30D", "", {}},
      {"date_added", "gt", "30 d", "", {}},
      {"date_added", "gt", "d", "", {}},
      {"date_added", "gt", "x30d", "", {}},
      // A calendar date (local time): after, before, or on that day.
      {"date_added", "gt", "2024-01-01", "date_added >= ?1", {midnight(2024, 1, 2)}},
      {"last_played", "lt", " 2024-01-01 ", "last_played < ?1", {midnight(2024, 1, 1)}},
      {"date_added",
       "equals",
       "2024-02-29",
       "date_added >= ?1 AND date_added < ?2",
       {midnight(2024, 2, 29), midnight(2024, 3, 1)}},
      {"date_added",
       "equals",
       "2024-12-31",
       "date_added >= ?1 AND date_added < ?2",
       {midnight(2024, 12, 31), midnight(2025, 1, 1)}},
      {"date_added", "contains", "2024-01-01", "", {}},
      {"date_added", "gt", "2023-02-29", "", {}},
      {"date_added", "gt", "2024-1-01", "", {}},
      {"year", "gt", "2024-01-01", "", {}},
      {"date_added", "gt", "1700000000", "date_added > ?1", {"1700000000"}},
      {"date_added", "gt", "106751991167301d", "", {}},  // days overflow
      {"last_played", "gt", "-106751991167301d", "", {}},
      {"year", "gt", "30d", "", {}},                    // relative form only for the date fields
      {"genre", "contains", " \xE2\x80\x83 ", "", {}},  // Unicode blank value
      {"mood", "equals", "calm", "", {}},
  };
  for (const auto& c : cases) {
    // The match is left empty, which has no effect here, since a single rule has nothing to be
    // joined with.
    tb::db::RulesV2 r{std::nullopt, {{c.field, c.op, c.value}}};
    auto q = compile_rules(r, kClock);
    std::string label = c.field + " " + c.op + " [" + c.value + "]";
    // An empty where stands for a dropped rule. As it was the sole rule, compile_rules must return
    // nothing, and the checks below would have no statement to read.
    if (c.where.empty()) {
      EXPECT_FALSE(q) << label;
      continue;
    }
    ASSERT_TRUE(q) << label;
    EXPECT_EQ(q->sql, rules_sql(c.where, c.params.size())) << label;
    EXPECT_EQ(q->params, c.params) << label;
  }
}

TEST(SmartRules, MatchTextOtherThanAnyJoinsWithAnd) {
  // The match is compared with exact case, so "ANY" counts as "all" and narrows the result instead
  // of widening it.
  for (const char* m : {"ANY", "Any", "all", ""}) {
    tb::db::RulesV2 r{std::string(m), {{"year", "gt", "1"}, {"year", "lt", "3"}}};
    auto q = compile_rules(r, kClock);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->sql, rules_sql("year > ?1 AND year < ?2", 2)) << m;
  }
  tb::db::RulesV2 any{std::string("any"),
                      {{"loved", "equals", "1"}, {"title", "contains", "a"}, {"title", "contains", "b"}}};
  auto q = compile_rules(any, kClock);
  ASSERT_TRUE(q);
  // The literal for loved takes no number, so the two title conditions start at ?1, and two
  // conditions on the same field each get a placeholder of their own.
  EXPECT_EQ(q->sql, rules_sql("loved = 1 OR title LIKE '%' || ?1 || '%' ESCAPE '\\' OR "
                              "title LIKE '%' || ?2 || '%' ESCAPE '\\'",
                              2));
  EXPECT_EQ(q->params, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
