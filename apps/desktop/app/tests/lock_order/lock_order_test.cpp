// The lock-order check as debug and sanitizer builds run it; this binary turns it on in every build.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "tb/app/lock_order.hpp"

#if !TB_CHECK_LOCK_ORDER
#error "this test needs the lock-order check"
#endif

using namespace tb::app;

namespace {

struct Members {
  Guarded<int> player{lock_rank::player, 0};
  Guarded<int> lastfm{lock_rank::lastfm, 0};
  Guarded<int> db{lock_rank::db, 0};
  Guarded<int> config{lock_rank::config, 0};
  Guarded<int> unranked{LockRank{}, 0};
};

// A member that names no rank does not compile: the order cannot be left by forgetting it.
static_assert(!std::is_default_constructible_v<Guarded<int>>);
static_assert(!std::is_constructible_v<Guarded<int>, int>);
static_assert(std::is_constructible_v<Guarded<int>, LockRank, int>);

TEST(LockOrder, TheWrittenOrderPasses) {
  Members m;
  {
    auto p = m.player.lock();
    auto l = m.lastfm.lock();
    auto c = m.config.lock();
    *c = *p + *l;
  }
  {
    auto d = m.db.lock();
    EXPECT_EQ(m.config.copy(), 0);
    *m.unranked.lock() = 1;  // outside the order: never checked
  }
  // Released locks no longer count, in whatever order they were released.
  auto c = m.config.lock();
  c.unlock();
  auto p = m.player.lock();
  auto l = m.lastfm.lock();
  p.unlock();
  auto d = m.db.lock();
  EXPECT_EQ(m.config.take(), 0);
}

TEST(LockOrderDeathTest, ALockTakenOutOfOrderAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Members m;
  struct Case {
    Guarded<int>* held;
    Guarded<int>* taken;
    const char* text;
  };
  const Case cases[] = {
      {&m.config, &m.player, "lock order violated: taking `player` while holding `config`"},
      {&m.config, &m.db, "lock order violated: taking `db` while holding `config`"},
      {&m.lastfm, &m.player, "lock order violated: taking `player` while holding `lastfm`"},
      // The same lock twice would deadlock on the plain mutex; the check names it instead.
      {&m.db, &m.db, "lock order violated: taking `db` while holding `db`"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_DEATH(
        {
          auto h = tc.held->lock();
          auto t = tc.taken->lock();
        },
        tc.text);
  }
  // copy() and take() are checked as lock() is.
  EXPECT_DEATH(
      {
        auto c = m.config.lock();
        (void)m.lastfm.copy();
      },
      "taking `lastfm` while holding `config`");
}

}  // namespace
