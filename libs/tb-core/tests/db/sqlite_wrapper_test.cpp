#include <gtest/gtest.h>

#include "tb/core/db/sqlite.hpp"

namespace {

using tb::db::Connection;

TEST(SqliteWrapper, SavepointPerItemKeepsTheGoodItemsOfABatch) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->exec("CREATE TABLE t(v INTEGER NOT NULL UNIQUE)").ok());
  auto tx = tb::db::Transaction::begin(*c);
  ASSERT_TRUE(tx.ok());
  for (int v : {1, 2, 2, 3}) {
    auto sp = tb::db::Savepoint::begin(*c);
    ASSERT_TRUE(sp.ok());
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
  EXPECT_FALSE(r.opt_u32(3).ok());
  EXPECT_EQ(*r.by_name("ok", [&](int i) { return r.u32(i); }), 7u);
  EXPECT_FALSE(r.index_of("missing").ok());
}

}  // namespace
