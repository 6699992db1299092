// The library match of search results, through the command table on a real library.
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "tb/core/db/track_queries.hpp"

using tb::Json;
using tbtest::Library;

namespace {

// A failed answer gives an empty vector, which cannot equal the fourteen expected values, so a
// command error shows up as a failed comparison.
std::vector<bool> bools(const tbtest::Answer& a) {
  std::vector<bool> out;
  if (!a.ok) return out;
  for (const auto& b : a.value) out.push_back(b.get<bool>());
  return out;
}

TEST(LibraryMatch, OneBooleanPerEntryAsThePerEntryCountAnswers) {
  Library lib;
  lib.add({"/m/1", "night drive", "Kestrel"});
  // This row has no artist while the next one has an empty string, and the two behave differently:
  // "Alone" matches the artist "Anyone", but "Empty" with the artist "x" does not match.
  lib.add({"/m/2", "Alone", {}});
  lib.add({"/m/3", "Empty", ""});
  lib.add({"/m/4", "été", "Ümlaut"});
  lib.add({"/m/5",
           "Gone",
           "Kestrel",
           {},
           {},
           {},
           {},
           {},
           {},
           "MP3",
           "UPDATE tracks SET unavailable = 1 WHERE id = ?1"});
  struct Case {
    Json entry;
    bool match;
  };
  const std::vector<Case> cases = {
      {{{"title", "Night Drive"}, {"artist", "KESTREL"}}, true},
      {{{"title", "Night Drive"}, {"artist", "Other"}}, false},
      {{{"title", "Night Drive"}}, true},
      {{{"title", "Night Drive"}, {"artist", nullptr}}, true},
      {{{"title", "Night Drive "}}, false},  // compared whole
      {{{"title", "night"}}, false},
      {{{"title", "Alone"}, {"artist", "Anyone"}}, true},  // a row without artist matches any artist
      {{{"title", "Empty"}, {"artist", ""}}, true},
      {{{"title", "Empty"}, {"artist", "x"}}, false},
      {{{"title", "ÉTÉ"}}, false},  // only ASCII letters fold
      {{{"title", "éTé"}, {"artist", "ÜMLAUT"}}, true},
      {{{"title", "été"}, {"artist", "ümlaut"}}, false},
      {{{"title", "gone"}, {"artist", "kestrel"}}, true},  // unavailable rows count
      {{{"title", "nothing"}, {"extra", 1}}, false},
  };
  Json files = Json::array();
  std::vector<bool> want, per_entry;
  for (const auto& c : cases) {
    files.push_back(c.entry);
    want.push_back(c.match);
    // conn lives for one pass of the loop, so the database lock is free again before
    // library_match_batch is called below.
    auto conn = lib.state().db.lock();
    // A missing artist and a null one both become nullopt, so the count goes by title alone. An
    // empty string stays a value and is compared as one.
    auto artist = c.entry.contains("artist") && c.entry["artist"].is_string()
                      ? std::optional<std::string>(c.entry["artist"].get<std::string>())
                      : std::nullopt;
    per_entry.push_back(
        tb::db::count_title_matches(*conn, c.entry["title"].get<std::string>(), artist).value());
  }
  EXPECT_EQ(per_entry, want);
  EXPECT_EQ(bools(lib.call("library_match_batch", {{"files", files}})), want);
  // Compared as JSON and not through bools(), which returns an empty vector for a failed call as
  // well as for an empty list.
  EXPECT_EQ(lib.call("library_match_batch", {{"files", Json::array()}}).value, Json::array());
  EXPECT_EQ(
      lib.call("library_match_batch", {{"files", {cases[0].entry, cases[1].entry, cases[2].entry}}}).value,
      Json::parse("[true,false,true]"));
}

TEST(LibraryMatch, BadEntriesAndFailures) {
  Library lib;
  // A number as artist is refused, although the test above shows that null is accepted and treated
  // as absent.
  for (const auto& [files, error] : std::vector<std::pair<Json, std::string>>{
           {Json::array({Json{{"artist", "x"}}}),
            "invalid args `files` for command `library_match_batch`: missing field `title`"},
           {Json::array({Json{{"title", 5}}}),
            "invalid args `files` for command `library_match_batch`: invalid type for `title`: expected a "
            "string"},
           {Json::array({Json{{"title", "a"}, {"artist", 5}}}),
            "invalid args `files` for command `library_match_batch`: invalid type for `artist`: expected a "
            "string"},
       }) {
    EXPECT_EQ(lib.call("library_match_batch", {{"files", files}}).error, error) << files.dump();
  }
  // With the column renamed, lookups that name title fail in the database. This has to come after
  // the argument checks, since the library stays broken for the rest of the test.
  lib.sql("ALTER TABLE tracks RENAME COLUMN title TO name");
  // The first entry carries an artist, so the error names title/artist. The call below has only a
  // title and gets the shorter text.
  EXPECT_EQ(
      lib.call("library_match_batch", {{"files", {{{"title", "a"}, {"artist", "b"}}, {{"title", "c"}}}}})
          .error,
      "checking title/artist");
  EXPECT_EQ(lib.call("library_match_batch", {{"files", {{{"title", "c"}}}}}).error, "checking title");
}

}  // namespace
