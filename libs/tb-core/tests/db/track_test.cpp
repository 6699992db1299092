// Track row mapping by column name and the JSON form of tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "db_test_util.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

// These 35 names in table order serve as the SELECT list, as the keys with() can replace and as
// the key order expected in the JSON. "moved" has to stay last: one test drops it with pop_back()
// and looks for that name in the error.
const std::vector<std::string> kColumns = {"id",
                                           "path",
                                           "title",
                                           "artist",
                                           "album",
                                           "album_artist",
                                           "track_no",
                                           "disc_no",
                                           "duration_ms",
                                           "sample_rate",
                                           "bit_depth",
                                           "channels",
                                           "bitrate_kbps",
                                           "format",
                                           "year",
                                           "genre",
                                           "art_path",
                                           "file_size",
                                           "mtime",
                                           "date_added",
                                           "last_played",
                                           "play_count",
                                           "rating",
                                           "rg_track_gain",
                                           "rg_track_peak",
                                           "rg_album_gain",
                                           "rg_album_peak",
                                           "lyrics",
                                           "loved",
                                           "sort_artist",
                                           "sort_album_artist",
                                           "sort_album",
                                           "device_id",
                                           "unavailable",
                                           "moved"};

// gtest builds a new fixture for each test, so each starts from its own database holding one
// track. conn_ is declared after dir_ and is therefore destroyed before it.
class TrackRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database(dir_.file("library.db"));
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    NewTrack t = new_track("/music/a.flac", "Song");
    // Gives the optional year a value, so that a later test can tell a mapped 1999 from a column
    // left unread.
    t.year = 1999;
    ASSERT_TRUE(upsert_track(conn_, t).ok());
  }

  // Maps the stored track through a SELECT whose columns are given by `cols`: each entry is either a
  // column name or "<expr> AS <name>".
  tb::Result<Track> map(const std::vector<std::string>& cols) {
    // {"id", "2 AS loved"} becomes "SELECT id, 2 AS loved FROM tracks". SetUp stores a single row,
    // so one step reaches it. The checks are EXPECT_ ones because gtest's ASSERT_ macros can't be
    // used in a function that returns a value.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
    sql += " FROM tracks";
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto more = st->step();
    EXPECT_TRUE(more.ok() && *more);
    return track_from_row(st->row());
  }
  // All 35 columns in table order with some replaced by expressions.
  std::vector<std::string> with(const std::map<std::string, std::string>& repl) {
    std::vector<std::string> cols;
    for (const auto& c : kColumns) {
      auto it = repl.find(c);
      // The alias keeps the column's name on the replaced value, which is what the mapping looks
      // up. A key that is not in kColumns changes nothing, so a misspelt one would leave the case
      // running on the stored value.
      cols.push_back(it == repl.end() ? c : it->second + " AS " + c);
    }
    return cols;
  }

  TempDir dir_;
  Connection conn_;
};

}  // namespace

// Values are swapped in the SELECT, not in the table, so no case affects the next. This also gets
// past column affinity: stored in an INTEGER column, '3' would become the number 3, while as a
// bare expression it reaches the mapping as text.
TEST_F(TrackRow, ConversionRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> repl;
    std::function<void(const Track&)> check;  // null: the mapping must fail
    const char* error_part;
  };
  // 2^63 + 5 doesn't fit SQLite's signed 64-bit integer. Cast to int64_t it is
  // -9223372036854775803, and the mapping has to turn those bits back into 9223372036854775813,
  // although it refuses a negative rating.
  const uint64_t big = (uint64_t{1} << 63) + 5;
  // Channels is tried on both sides of its limit: 65535 is the largest 16-bit value, 65536 the
  // first too large. 4294967296 is 2^32, the first value past a 32-bit year.
  std::vector<Case> cases = {
      {"loved 2 is true", {{"loved", "2"}}, [](const Track& t) { EXPECT_TRUE(t.loved); }, ""},
      {"NULL year is none", {{"year", "NULL"}}, [](const Track& t) { EXPECT_FALSE(t.year); }, ""},
      {"integer gain becomes a float",
       {{"rg_track_gain", "-6"}},
       [](const Track& t) { EXPECT_EQ(t.rg_track_gain, -6.0); },
       ""},
      {"unsigned 64-bit sizes read back from their signed bits",
       {{"file_size", std::to_string(int64_t(big))}},
       [&](const Track& t) { EXPECT_EQ(t.file_size, big); },
       ""},
      {"channels at its top",
       {{"channels", "65535"}},
       [](const Track& t) { EXPECT_EQ(t.channels, 65535); },
       ""},
      {"negative rating is out of range", {{"rating", "-1"}}, nullptr, "out of range"},
      {"channels above 16 bits", {{"channels", "65536"}}, nullptr, "out of range"},
      {"year above 32 bits", {{"year", "4294967296"}}, nullptr, "out of range"},
      {"NULL play_count", {{"play_count", "NULL"}}, nullptr, "Null"},
      {"text where an integer belongs", {{"track_no", "'3'"}}, nullptr, "Text"},
      {"real id", {{"id", "1.5"}}, nullptr, "Real"},
      {"blob path", {{"path", "x'41'"}}, nullptr, "Blob"},
      {"invalid UTF-8 title", {{"title", "CAST(x'c328' AS TEXT)"}}, nullptr, ""},
      {"text gain", {{"rg_album_peak", "'loud'"}}, nullptr, "Text"},
      {"NULL flag", {{"moved", "NULL"}}, nullptr, "Null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = map(with(c.repl));
    if (c.check) {
      ASSERT_TRUE(t.ok()) << t.error().full();
      c.check(*t);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.error().full().find(c.error_part), std::string::npos) << t.error().full();
    }
  }
}

TEST_F(TrackRow, ReadsByNameInAnyOrderWithExtraColumnsAndFailsWithoutOne) {
  auto base = map(kColumns);
  ASSERT_TRUE(base.ok()) << base.error().full();
  auto reversed = std::vector<std::string>(kColumns.rbegin(), kColumns.rend());
  // Reversed, the list starts with moved, unavailable and device_id; the extra column goes in
  // fourth and shifts the rest by one. A mapping by position would fail or mix up values here.
  reversed.insert(reversed.begin() + 3, "length(path) * 2 AS extra");
  auto other = map(reversed);
  ASSERT_TRUE(other.ok()) << other.error().full();
  EXPECT_EQ(*other, *base);
  EXPECT_EQ(base->year, 1999u);

  // A column left out of the query has to fail with its name in the error, not leave the field
  // silently at its default.
  auto without = kColumns;
  without.pop_back();
  auto missing = map(without);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("moved"), std::string::npos);
}

// A migration that adds a column without its line in the record's column list would leave the value
// unread, unwritten and missing from every answer.
TEST_F(TrackRow, RecordListsEveryColumnOfTheMigratedTableInOrder) {
  // cid is the column's place in the table, so ordering by it makes the comparison below cover
  // order as well as names.
  auto st = conn_.prepare("SELECT name FROM pragma_table_info('tracks') ORDER BY cid");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> table;
  for (;;) {
    auto more = st->step();
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    table.push_back(*st->row().text(0));
  }
  std::vector<std::string> record;
  Track t;
  // Only the names matter here, not the empty track's values. The callback returns true each time
  // and the full list is expected, so true lets the walk go on.
  for_each_column(t, [&](const char* name, const auto&) {
    record.emplace_back(name);
    return true;
  });
  EXPECT_EQ(record, table);
  // What the upsert writes: every column but those the library keeps itself.
  const std::vector<std::string> library_kept = {
      "id", "date_added", "last_played", "play_count", "rating", "lyrics", "loved", "unavailable", "moved"};
  // Nine of the 35 columns are left out and 26 remain, in table order. A newly migrated column has
  // to join either the upsert's list or library_kept, or the comparison below fails.
  std::vector<std::string> imported;
  for (const auto& c : table)
    if (std::find(library_kept.begin(), library_kept.end(), c) == library_kept.end()) imported.push_back(c);
  EXPECT_EQ(new_track_columns(), imported);
}

TEST(TrackJson, ThirtyFiveKeysInColumnOrderCompactWithNulls) {
  Track t;
  t.id = 7;
  t.path = "/m/\"q\".flac";
  t.title = "Tä";
  t.artist = "A";
  t.channels = 2;
  t.bit_depth = 16;
  // 2^64 - 1, the largest uint64_t. Written through a double it would lose its last digits, and
  // through int64_t it would read -1.
  t.duration_ms = 18446744073709551615ull;
  t.format = "FLAC";
  t.mtime = -3;
  t.date_added = 1700000000;
  t.play_count = 4;
  t.rating = 5;
  t.rg_track_gain = -6.0;
  t.rg_track_peak = 0.1;
  // JSON has no NaN or infinity, so both are expected as null, while the finite -6.0 above keeps
  // its ".0".
  t.rg_album_gain = std::numeric_limits<double>::quiet_NaN();
  t.rg_album_peak = std::numeric_limits<double>::infinity();
  t.loved = true;
  t.moved = true;
  std::string want =
      "{\"id\":7,\"path\":\"/m/\\\"q\\\".flac\",\"title\":\"Tä\",\"artist\":\"A\",\"album\":null,"
      "\"album_artist\":null,\"track_no\":null,\"disc_no\":null,\"duration_ms\":18446744073709551615,"
      "\"sample_rate\":null,\"bit_depth\":16,\"channels\":2,\"bitrate_kbps\":null,\"format\":\"FLAC\","
      "\"year\":null,\"genre\":null,\"art_path\":null,\"file_size\":0,\"mtime\":-3,\"date_added\":1700000000,"
      "\"last_played\":null,\"play_count\":4,\"rating\":5,\"rg_track_gain\":-6.0,\"rg_track_peak\":0.1,"
      "\"rg_album_gain\":null,\"rg_album_peak\":null,\"lyrics\":null,\"loved\":true,\"sort_artist\":null,"
      "\"sort_album_artist\":null,\"sort_album\":null,\"device_id\":null,\"unavailable\":false,\"moved\":"
      "true}";
  EXPECT_EQ(tb::json::dump(to_json(t)), want);
  auto j = to_json(t);
  // The size check is fatal because the loop below indexes kColumns. The loop also needs an object
  // that keeps insertion order; one sorted by key would start with "album".
  ASSERT_EQ(j.size(), kColumns.size());
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), kColumns[i]);

  EXPECT_EQ(tb::json::dump(to_json(std::vector<Track>{})), "[]");
  EXPECT_EQ(tb::json::dump(to_json(std::vector<Track>{t, t})), "[" + want + "," + want + "]");
}
