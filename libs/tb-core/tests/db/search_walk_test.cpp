// The advanced search walks the title index when its words match many tracks, or when it has no words;
// on a library with many equal titles its answers must be those of the statement it compiles, row for
// row, ties included.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>

#include "query_fixture.hpp"
#include "tb/core/db/advanced_search.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

const std::vector<std::string> kWalkWords = {"heart", "Heart", "river", "blue", "café", "road", "night"};

class SearchWalkDb : public QueryDb {
 protected:
  void SetUp() override {
    QueryDb::SetUp();
    std::mt19937 rng(11);
    auto words = [&](int n) { return some_words(rng, kWalkWords, n); };
    exec_ok(db, "BEGIN");
    auto ins = db.prepare(
        "INSERT INTO tracks(path, title, artist, album, genre, duration_ms, format, year, rating, loved, "
        "play_count, last_played) VALUES (?1, ?2, ?3, ?4, ?5, 1000, ?6, ?7, ?8, ?9, ?10, ?11)");
    ASSERT_TRUE(ins.ok());
    const char* formats[] = {"FLAC", "MP3", "WAV"};
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(ins->reset().ok());
      // Titles of one or two words and six artists: most (title, artist) pairs repeat.
      ASSERT_TRUE(ins->bind(1, "/m/" + std::to_string(i) + ".flac").ok());
      ASSERT_TRUE(ins->bind(2, words(1 + int(rng() % 2))).ok());
      ASSERT_TRUE(ins->bind(3, rng() % 7 ? std::optional<std::string>("Artist " + std::to_string(rng() % 6))
                                         : std::nullopt)
                      .ok());
      ASSERT_TRUE(ins->bind(4, words(1 + int(rng() % 2))).ok());
      ASSERT_TRUE(ins->bind(5, rng() % 5 ? std::optional<std::string>(words(1)) : std::nullopt).ok());
      ASSERT_TRUE(ins->bind(6, formats[rng() % 3]).ok());
      ASSERT_TRUE(ins->bind(7, int64_t(1980 + rng() % 20)).ok());
      ASSERT_TRUE(ins->bind(8, int64_t(rng() % 6)).ok());
      ASSERT_TRUE(ins->bind(9, int64_t(rng() % 4 == 0)).ok());
      ASSERT_TRUE(ins->bind(10, int64_t(rng() % 20)).ok());
      ASSERT_TRUE(
          ins->bind(11, rng() % 3 ? std::optional<int64_t>(1700000000 + rng() % 100000) : std::nullopt).ok());
      ASSERT_TRUE(ins->run().ok());
    }
    exec_ok(db, "COMMIT");
  }

  // The compiled statement run as it stands: the answer the walk must give.
  std::vector<int64_t> compiled(const std::string& line, uint32_t limit) {
    CompiledQuery q = compile_advanced_search(line, [] { return int64_t(std::time(nullptr)); });
    auto st = db.prepare(q.sql);
    EXPECT_TRUE(st.ok()) << st.error().full();
    std::vector<int64_t> out;
    if (!st.ok()) return out;
    for (size_t i = 0; i < q.params.size(); ++i) EXPECT_TRUE(st->bind(int(i) + 1, q.params[i]).ok());
    EXPECT_TRUE(st->bind(q.limit_param, std::to_string(limit)).ok());
    return first_column(*st);
  }

  void expect_as_compiled(const std::vector<std::string>& lines, const std::vector<uint32_t>& limits,
                          const std::string& when) {
    for (const auto& line : lines)
      for (uint32_t limit : limits)
        EXPECT_EQ(ids(advanced_search_query(db, line, limit)), compiled(line, limit))
            << when << ": [" << line << "] limit " << limit;
  }
};

TEST_F(SearchWalkDb, AnswersAsTheCompiledStatement) {
  const std::vector<std::string> lines = {"heart",
                                          "he",
                                          "heart loved:yes",
                                          "heart format:wav rating:>=4",
                                          "artist",
                                          "artist 3",
                                          "blue album:road",
                                          "genre:night heart",
                                          "rating:5",
                                          "format:mp3",
                                          "year:1985..1990",
                                          "loved:no play_count:<3 format:FLAC",
                                          "title:heart",
                                          "path:/m/1",
                                          "last_played:2000d",
                                          "café",
                                          "",
                                          "artist:\"artist 2\" river"};
  for (const auto& line : lines)
    for (uint32_t limit : {1u, 40u, 100u, 5000u})
      EXPECT_EQ(ids(advanced_search_query(db, line, limit)), compiled(line, limit))
          << "[" << line << "] limit " << limit;
}

// Lines of free words alone are answered from an order of every track held between searches: it must
// follow every change to the library, by this connection or another, and stay out of a transaction
// that may roll back.
TEST_F(SearchWalkDb, HeldOrderFollowsTheLibrary) {
  auto other = open_database(dir_.file("library.db"));
  ASSERT_TRUE(other.ok());
  const std::vector<std::string> lines = {"heart",         "river blue", "ca",
                                          "road night he", "rating:>1",  "heart loved:no"};
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"titles changed here",
       [&] { exec_ok(db, "UPDATE tracks SET title = 'a ' || title WHERE id % 3 = 0"); }},
      {"artists changed elsewhere",
       [&] { exec_ok(*other, "UPDATE tracks SET artist = 'Zed' WHERE id % 4 = 1 AND title LIKE 'h%'"); }},
      {"deleted elsewhere", [&] { exec_ok(*other, "DELETE FROM tracks WHERE id % 5 = 2"); }},
      {"added here",
       [&] {
         for (int i = 0; i < 30; ++i) add("Heart river " + std::to_string(i % 3), "Artist 1");
       }},
      {"rolled back",
       [&] {
         exec_ok(db, "BEGIN");
         exec_ok(db, "UPDATE tracks SET title = 'zz ' || title WHERE id % 2 = 0");
         expect_as_compiled(lines, {1, 100}, "inside the transaction");
         exec_ok(db, "ROLLBACK");
       }},
      {"a full-text row without its track",
       [&] {
         exec_ok(db,
                 "INSERT INTO tracks_fts(rowid, title, artist, album, genre) VALUES (900001, 'heart', "
                 "'river', 'blue', 'road')");
       }},
      {"a track numbered below one",
       [&] { exec_ok(db, "UPDATE tracks SET id = -id, path = path || '-' WHERE id IN (7, 8, 9)"); }},
  };
  for (const auto& c : cases) {
    expect_as_compiled({"heart"}, {40}, std::string("before ") + c.what);
    EXPECT_TRUE(db.held_title_order()) << c.what;  // the order was read, so the lines below use it
    c.change();
    expect_as_compiled(lines, {1, 40, 5000}, c.what);
  }
}

}  // namespace
