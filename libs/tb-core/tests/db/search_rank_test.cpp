// The quick search ranks its matches without FTS5's sorter; on a library with many equal scores its
// answers must be those of the statement that sorts by rank, row for row.
#include <gtest/gtest.h>

#include <random>

#include "query_fixture.hpp"
#include "tb/core/db/browse.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

const std::vector<std::string> kWords = {"heart", "Heart", "river", "rivers", "blue",     "café",
                                         "cafe",  "road",  "night", "x",      "blue-eyed"};

std::vector<int64_t> column_ints(Connection& c, const std::string& sql, const std::string& arg = {},
                                 std::optional<int64_t> second = {}) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().full();
  std::vector<int64_t> out;
  if (!st.ok()) return out;
  if (st->parameter_count() >= 1) {
    EXPECT_TRUE(st->bind(1, arg).ok());
  }
  if (second) {
    EXPECT_TRUE(st->bind(2, *second).ok());
  }
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more.ok()) << more.error().full();
    if (!more.ok() || !*more) break;
    out.push_back(st->row().get_i64(0));
  }
  return out;
}

// The statement the quick search answered with before it ranked by itself.
const char* kByRank =
    "SELECT t.id FROM tracks t JOIN tracks_fts f ON f.rowid = t.id WHERE tracks_fts MATCH ?1 "
    "ORDER BY rank LIMIT ?2";

class SearchRankDb : public QueryDb {
 protected:
  void SetUp() override {
    QueryDb::SetUp();
    // Few words, short texts, repeats within and across columns: most rows share their score with
    // others, and a word occurs up to three times in one row.
    std::mt19937 rng(5);
    auto words = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += (i ? " " : "") + kWords[rng() % kWords.size()];
      return s;
    };
    exec_ok(db, "BEGIN");
    for (int i = 0; i < 1500; ++i) {
      std::string set = "genre = '" + words(1 + int(rng() % 2)) + "'";
      if (rng() % 7 == 0) set = "genre = NULL";
      add(words(1 + int(rng() % 4)), rng() % 9 ? std::optional(words(1 + int(rng() % 2))) : std::nullopt,
          words(1 + int(rng() % 3)), set);
    }
    exec_ok(db, "COMMIT");
  }

  void expect_as_by_rank(const std::vector<std::string>& texts, const std::vector<uint32_t>& limits) {
    for (const auto& text : texts)
      for (uint32_t limit : limits)
        EXPECT_EQ(ids(search_tracks_query(db, text, limit)),
                  column_ints(db, kByRank, fts_phrase(text), int64_t(limit)))
            << "[" << text << "] limit " << limit;
  }
};

const std::vector<std::string> kTexts = {
    "heart",       "HEART",      "river",      "blue",           "café",      "cafe",
    "heart heart", "blue heart", "road night", "eyed",           "blue-eyed", "x",
    "  heart  ",   "nothing",    "\"",         "heart\" OR \"x", "",          "rivers road x"};

TEST_F(SearchRankDb, AnswersAsTheStatementSortingByRank) {
  expect_as_by_rank(kTexts, {1, 7, 50, 200, 5000});
}

TEST_F(SearchRankDb, WholeRankOrderIsFts5sOwn) {
  for (const auto& text : kTexts) {
    const std::string phrase = fts_phrase(text);
    auto order = fts5_rank_order(db, "tracks_fts", phrase);
    ASSERT_TRUE(order.ok()) << text << ": " << order.error().full();
    EXPECT_EQ(*order,
              column_ints(db, "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1 ORDER BY rank", phrase))
        << text;
  }
}

// An index row whose track row is gone is passed over, the next match taking its place.
TEST_F(SearchRankDb, MatchWithoutItsTrackIsPassedOver) {
  const auto best = column_ints(db, kByRank, fts_phrase("heart"), 3);
  ASSERT_EQ(best.size(), 3u);
  exec_ok(db,
          "INSERT INTO tracks_fts(rowid, title, artist, album, genre) VALUES (900001, 'heart', 'heart', "
          "'heart', 'heart'), (900002, 'heart', NULL, NULL, NULL)");
  expect_as_by_rank({"heart", "heart heart"}, {1, 2, 3, 10, 5000});
  EXPECT_EQ(fts5_rank_order(db, "tracks_fts", fts_phrase("heart"))->front(), 900001);
}

TEST_F(SearchRankDb, OwnRankingAndOtherQueriesAreLeftToFts5) {
  EXPECT_FALSE(fts5_rank_order(db, "tracks_fts", "heart OR river").ok());
  EXPECT_FALSE(fts5_rank_order(db, "tracks_fts", "\"heart").ok());
  exec_ok(db, "INSERT INTO tracks_fts(tracks_fts, rank) VALUES ('rank', 'bm25(10.0, 1.0, 5.0, 1.0)')");
  EXPECT_FALSE(fts5_rank_order(db, "tracks_fts", "\"heart\"").ok());
  expect_as_by_rank({"heart", "blue heart"}, {5, 5000});
}

}  // namespace
