/*
 * Exercises the SQLite wrapper against real databases, in memory except for the damage case, which
 * needs bytes on disk. Each test opens its own connection, so no state passes between tests.
 * Statements take one path: prepare, bind, step or run, then typed reads from the current row.
 * Failures come back as results to be checked, while a transaction guard undoes its work when it
 * is destroyed without a commit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

#include "db_test_util.hpp"
#include "tb/core/db/sqlite.hpp"

namespace {

using tb::db::Connection;

TEST(SqliteWrapper, SavepointPerItemKeepsTheGoodItemsOfABatch) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->exec("CREATE TABLE t(v INTEGER NOT NULL UNIQUE)").ok());
  auto tx = tb::db::Transaction::begin(*c);
  ASSERT_TRUE(tx.ok());
  // The second 2 breaks UNIQUE, so its run fails and its savepoint is never released; 1, 2 and 3
  // are released, which gives the count of 3.
  for (int v : {1, 2, 2, 3}) {
    auto sp = tb::db::Savepoint::begin(*c);
    ASSERT_TRUE(sp.ok());
    // Declared after the savepoint, so the statement is destroyed before the guard in each round.
    auto st = c->prepare("INSERT INTO t(v) VALUES (?1)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, v).ok());
    if (st->run().ok()) {
      ASSERT_TRUE(sp->release().ok());
    }
  }
  ASSERT_TRUE(tx->commit().ok());
  auto q = c->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->row().get_i64(0), 3);
}

TEST(SqliteWrapper, DroppedTransactionRollsBack) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c->exec("CREATE TABLE t(v)").ok());
  {
    auto tx = tb::db::Transaction::begin(*c);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)").ok());
  }
  // The guard's destructor must end the transaction; were it still open, the count below would run
  // inside it and see 1.
  EXPECT_FALSE(c->in_transaction());
  auto q = c->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->row().get_i64(0), 0);
}

TEST(SqliteWrapper, TypedReadsRefuseWrongTypesAndRanges) {
  auto c = Connection::open(":memory:");
  auto q = c->prepare("SELECT -1 AS neg, NULL AS absent, 'x' AS txt, 4294967296 AS big, 7 AS ok");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->step());
  auto r = q->row();
  EXPECT_FALSE(r.u32(0).ok());
  EXPECT_EQ(r.u32(0).error().message(), "Integer -1 out of range at index 0");
  EXPECT_FALSE(r.i64(1).ok());
  EXPECT_EQ(r.i64(1).error().message(), "Invalid column type Null at index: 1, name: absent");
  // 4294967296 is one above the largest u32: an error, not a value wrapped to 0.
  EXPECT_FALSE(r.opt_u32(3).ok());
  EXPECT_EQ(*r.by_name("ok", [&](int i) { return r.u32(i); }), 7u);
  EXPECT_FALSE(r.index_of("missing").ok());
}

// tb_in_rowset tests a bound set of row ids; close ids are tested as bits, spread ones by search. Each
// set is asked about its members, their neighbours and values far outside, through SQL.
TEST(SqliteWrapper, RowsetHoldsExactlyItsIds) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c.ok());
  // Ids must ascend, because the check below searches them by halves. The last set spans the whole
  // int64 range, where last minus first overflows.
  const std::vector<std::vector<int64_t>> sets = {
      {},
      {5},
      {1, 2, 3, 63, 64, 65, 127, 128, 200},
      {-70, -64, -1, 0, 1, 64},
      {1, 1000000, 5000000000},
      {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()},
  };
  auto st = c->prepare("SELECT tb_in_rowset(?1, ?2)");
  ASSERT_TRUE(st.ok());
  for (const auto& ids : sets) {
    tb::db::RowidSet set;
    set.ids = ids;
    set.finish();
    std::vector<int64_t> probes = {std::numeric_limits<int64_t>::min(), -1, 0, 1,
                                   std::numeric_limits<int64_t>::max()};
    // For 5 this adds 4, 5 and 6; the guards skip min - 1 and max + 1, which would overflow.
    for (int64_t id : ids)
      for (int64_t d : {-1, 0, 1})
        if ((d < 0 && id > std::numeric_limits<int64_t>::min()) ||
            (d > 0 && id < std::numeric_limits<int64_t>::max()) || d == 0)
          probes.push_back(id + d);
    for (int64_t probe : probes) {
      // SQLite refuses to bind a statement that is still mid-row, so the reset comes first.
      ASSERT_TRUE(st->reset().ok());
      ASSERT_TRUE(st->bind_rowset(1, set).ok());
      ASSERT_TRUE(st->bind(2, probe).ok());
      auto row = st->step();
      ASSERT_TRUE(row.ok() && *row) << (row.ok() ? "no row" : row.error().full());
      EXPECT_EQ(st->row().get_i64(0), std::binary_search(ids.begin(), ids.end(), probe) ? 1 : 0)
          << "set of " << ids.size() << ", probe " << probe;
    }
  }
}

}  // namespace

// Damage SQLite meets while the program runs (a page gone bad after the start's check): the failure
// names the file and points to a backup, and the connection writes nothing more into it.
TEST(SqliteWrapper, ADamagedFileIsSaidSoAndNothingMoreIsWrittenIntoIt) {
  tb::db::test::TempDir dir;
  const std::string path = dir.file("library.db");
  int64_t root = 0;
  {
    auto c = Connection::open(path);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("CREATE TABLE a(v TEXT); CREATE TABLE b(v TEXT); BEGIN").ok());
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(
          c->exec("INSERT INTO a VALUES('row number " + std::to_string(i) + " with some text')").ok());
    ASSERT_TRUE(c->exec("COMMIT").ok());
    auto st = c->prepare("SELECT rootpage FROM sqlite_master WHERE name = 'a'");
    ASSERT_TRUE(st.ok() && *st->step());
    root = st->row().get_i64(0);
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1: with 4096-byte pages, root page 2 would start at byte 4096. One
    // page is overwritten, so the schema and table b stay readable.
    f.seekp((root - 1) * 4096);
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }
  auto c = Connection::open(path);
  // Opening and preparing need only the schema, which is intact; the damage shows at the first
  // step that reads a's root page.
  ASSERT_TRUE(c.ok());
  auto read = c->prepare("SELECT COUNT(*) FROM a");
  ASSERT_TRUE(read.ok());
  auto r = read->step();
  ASSERT_FALSE(r.ok());
  const std::string words = tb::db::damaged_file_words(path);
  EXPECT_EQ(r.error().explanation(), words);
  // The undamaged table reads on, but nothing is written any more, and the refusal says why.
  EXPECT_TRUE(c->exec("SELECT COUNT(*) FROM b").ok());
  auto write = c->exec("INSERT INTO b VALUES('x')");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().explanation(), words);
}
