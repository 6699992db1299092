// Cached statements: reused compiled statements come back reset and unbound.
#include <gtest/gtest.h>

#include "db_test_util.hpp"

using namespace tb::db;
using namespace tb::db::test;

TEST(StatementCache, ReuseNestingAndLifetime) {
  TempDir dir;
  auto c = Connection::open(dir.file("c.db"));
  ASSERT_TRUE(c.ok());
  exec_ok(*c, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  {
    auto a = c->prepare_cached(sql);
    ASSERT_TRUE(a.ok() && a->bind(1, 2).ok());
    ASSERT_TRUE(a->step().value());
    EXPECT_EQ(a->row().get_i64(0), 2);
    // The same text while the first is in use (mid-row): a separate statement.
    auto b = c->prepare_cached(sql);
    ASSERT_TRUE(b.ok() && b->bind(1, 3).ok());
    ASSERT_TRUE(b->step().value());
    EXPECT_EQ(b->row().get_i64(0), 3);
    EXPECT_NE(a->raw(), b->raw());
  }
  {
    // Handed back reset and unbound: ?1 is NULL now, so nothing matches.
    auto again = c->prepare_cached(sql);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->step().value());
  }
  // A statement dropped mid-row no longer holds the table.
  {
    auto mid = c->prepare_cached("SELECT x FROM t");
    ASSERT_TRUE(mid->step().value());
  }
  exec_ok(*c, "DROP TABLE t");

  // A statement that outlives its connection's close is finalized, not handed back.
  auto late = c->prepare_cached("SELECT 1");
  ASSERT_TRUE(late.ok());
  c->close();
}
