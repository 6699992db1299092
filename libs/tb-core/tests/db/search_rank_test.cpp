// The quick search ranks its matches without FTS5's sorter; on a library with many equal scores its
// answers must be those of the statement that sorts by rank, row for row, whether it reads the row
// sizes it holds or each match's own, and after the library changes under it.
#include <gtest/gtest.h>

#include <random>

#include "query_fixture.hpp"
#include "tb/core/db/browse.hpp"
#include "tb/core/db/database.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

const std::vector<std::string> kWords = {"heart", "Heart", "river", "rivers", "blue",     "café",
                                         "cafe",  "road",  "night", "x",      "blue-eyed"};

std::vector<int64_t> column_ints(Connection& c, const std::string& sql, const std::string& arg,
                                 std::optional<int64_t> second = {}) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().full();
  std::vector<int64_t> out;
  if (!st.ok()) return out;
  EXPECT_TRUE(st->bind(1, arg).ok());
  if (second) {
    EXPECT_TRUE(st->bind(2, *second).ok());
  }
  return first_column(*st);
}

// The statement the quick search answered with before it ranked by itself.
const char* kByRank =
    "SELECT t.id FROM tracks t JOIN tracks_fts f ON f.rowid = t.id WHERE tracks_fts MATCH ?1 "
    "ORDER BY rank LIMIT ?2";

const std::vector<std::string> kTexts = {
    "heart",          "HEART",      "river",        "blue", "café",      "cafe",    "heart heart",
    "blue heart",     "road night", "eyed",         "x",    "  heart  ", "nothing", "\"",
    "heart\" OR \"x", "",           "rivers road x"};

class SearchRankDb : public QueryDb {
 protected:
  void SetUp() override {
    QueryDb::SetUp();
    // Few words, short texts, repeats within and across columns: most rows share their score with
    // others, a word occurs up to several times in one row, and "heart" matches over 2,000 rows.
    std::mt19937 rng(5);
    auto words = [&](int n) { return some_words(rng, kWords, n); };
    auto opt = [&](std::string s, int none_in) {
      return rng() % none_in ? std::optional<std::string>(std::move(s)) : std::nullopt;
    };
    exec_ok(db, "BEGIN");
    auto ins = db.prepare(
        "INSERT INTO tracks(path, title, artist, album, genre, duration_ms, format) VALUES (?1, ?2, ?3, ?4, "
        "?5, 1000, 'FLAC')");
    ASSERT_TRUE(ins.ok());
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(ins->reset().ok());
      std::string title = words(1 + int(rng() % 4));
      if (i % 500 == 7) {  // a column of over 127 tokens: its size takes two bytes in the size record
        for (int k = 0; k < 140; ++k) title += " filler";
      }
      ASSERT_TRUE(ins->bind(1, "/m/" + std::to_string(i) + ".flac").ok());
      ASSERT_TRUE(ins->bind(2, title).ok());
      ASSERT_TRUE(ins->bind(3, opt(words(1 + int(rng() % 2)), 9)).ok());
      ASSERT_TRUE(ins->bind(4, words(1 + int(rng() % 3))).ok());
      ASSERT_TRUE(ins->bind(5, opt(words(1 + int(rng() % 2)), 7)).ok());
      ASSERT_TRUE(ins->run().ok());
    }
    exec_ok(db, "COMMIT");
  }

  void expect_as_by_rank(const std::vector<std::string>& texts, const std::vector<uint32_t>& limits,
                         const std::string& when = "") {
    for (const auto& text : texts)
      for (uint32_t limit : limits)
        EXPECT_EQ(ids(search_tracks_query(db, text, limit)),
                  column_ints(db, kByRank, fts_phrase(text), int64_t(limit)))
            << when << " [" << text << "] limit " << limit;
  }
};

TEST_F(SearchRankDb, AnswersAsTheStatementSortingByRank) {
  ASSERT_GE(column_ints(db, "SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH ?1", "heart")[0], 2000);
  exec_ok(db, "BEGIN");  // inside a transaction each match's size record is read
  expect_as_by_rank(kTexts, {1, 7, 200, 5000}, "in a transaction");
  exec_ok(db, "COMMIT");
  expect_as_by_rank(kTexts, {1, 7, 200, 5000}, "outside");  // the first large scan loads the sizes
  expect_as_by_rank(kTexts, {1, 7, 200, 5000}, "again");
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

// Sizes held from before a change must not rank the rows after it: changes on this connection, on
// another one, and a change rolled back after a search inside its transaction.
TEST_F(SearchRankDb, RowSizesFollowTheLibrary) {
  auto other = open_database(dir_.file("library.db"));
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"here", [&] { exec_ok(db, "UPDATE tracks SET title = title || ' x x' WHERE id % 3 = 0"); }},
      {"elsewhere", [&] { exec_ok(*other, "UPDATE tracks SET album = 'heart' WHERE id % 4 = 1"); }},
      {"deleted elsewhere", [&] { exec_ok(*other, "DELETE FROM tracks WHERE id % 5 = 2"); }},
      {"rolled back",
       [&] {
         exec_ok(db, "BEGIN");
         exec_ok(db, "UPDATE tracks SET genre = 'heart heart heart' WHERE id % 2 = 0");
         expect_as_by_rank({"heart"}, {200}, "before the rollback");
         exec_ok(db, "ROLLBACK");
       }},
  };
  for (const auto& c : cases) {
    expect_as_by_rank({"heart"}, {5000}, "before");  // sizes held
    c.change();
    expect_as_by_rank({"heart", "x"}, {50, 5000}, c.what);
  }
}

// An index row whose track row is gone is passed over, the next match taking its place.
TEST_F(SearchRankDb, MatchWithoutItsTrackIsPassedOver) {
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

// Outside a transaction the scores are worked out from the table's totals instead of by FTS5: they must
// be FTS5's to the bit, or rows FTS5 scores alike would no longer come in row id order. Rows of one hit
// in one token and rows of two hits in three tokens score exactly alike when the average row is three
// tokens long; the rows of both kinds are interleaved by id, so any slip in the arithmetic (the length
// weighting, the average, the idf, the hit count) separates them.
class SearchRankTieDb : public QueryDb {};

TEST_F(SearchRankTieDb, EqualScoresOfDifferentRowsStayTiedInRowIdOrder) {
  exec_ok(db, "BEGIN");
  const char* kinds[] = {"heart", "heart heart x", "a b c d e", "a b c", "a b c", "a b c", "a b c"};
  for (int i = 0; i < 140; ++i) add(kinds[i % 7]);
  exec_ok(db, "COMMIT");
  const std::string sql = "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1 ORDER BY rank";
  for (const char* text : {"heart", "heart heart", "a b c"}) {
    const std::string phrase = fts_phrase(text);
    auto order = fts5_rank_order(db, "tracks_fts", phrase);
    ASSERT_TRUE(order.ok()) << order.error().full();
    EXPECT_EQ(*order, column_ints(db, sql, phrase)) << text;
  }
  // The two kinds do tie under FTS5: its order interleaves them.
  const auto by_rank = column_ints(db, sql, fts_phrase("heart"));
  ASSERT_GE(by_rank.size(), 3u);
  EXPECT_EQ(by_rank[1] - by_rank[0], 1) << "rows of the two kinds should alternate";
}

}  // namespace
