// The lock order over the application's own state, checked in the build the tests run.
#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace {

TEST(StateLockOrderDeathTest, MembersTakenOutOfOrderAbortNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tbtest::Library lib;
  tb::app::AppState& st = lib.state();
  {
    // The written order passes: the library before the settings, the player before both.
    auto pl = st.player.lock();
    auto conn = st.db.lock();
    auto cfg = st.config.lock();
  }
  EXPECT_DEATH(
      {
        auto cfg = st.config.lock();
        auto conn = st.db.lock();
      },
      "lock order violated: taking `db` while holding `config`");
  EXPECT_DEATH(
      {
        auto conn = st.db.lock();
        auto lf = st.lastfm.lock();
      },
      "lock order violated: taking `lastfm` while holding `db`");
}

}  // namespace
