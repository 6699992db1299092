// Restoring the Last.fm session at set-up: only with all four settings present (empty counts), and the
// status pushed only when a session was stored.
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "tb/app/lastfm/status.hpp"

using namespace tb::app;

namespace {

TEST(LastfmRestore, NeedsAllFourSettingsAndPushesOnlyWhenStored) {
  struct Case {
    std::optional<std::string> key, secret, session, user;
    bool stored;
  };
  // Each failing row leaves out a different one of the four settings; the row of empty strings
  // shows that presence decides, not content.
  const Case cases[] = {
      {"k", "s", "sk", "u", true},           {"", "", "", "", true},  // present but empty counts as present
      {"k", "s", std::nullopt, "u", false},  {"k", std::nullopt, "sk", "u", false},
      {std::nullopt, "s", "sk", "u", false}, {"k", "s", "sk", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>") + "/" + c.secret.value_or("<none>") + "/" +
                 c.session.value_or("<none>") + "/" + c.user.value_or("<none>"));
    // A new library for each case, so no session carries over from the one before.
    tbtest::Library lib;
    auto& st = lib.state();
    {
      // The block ends the lock before the restore, which reads these same settings.
      auto cfg = st.config.lock();
      cfg->lastfm.api_key = c.key;
      cfg->lastfm.api_secret = c.secret;
      cfg->lastfm.session_key = c.session;
      cfg->lastfm.username = c.user;
    }
    std::vector<tb::Json> pushed;
    st.wiring.emit.set([&](std::string_view name, const tb::Json& j) {
      EXPECT_EQ(name, "lastfm://status");
      pushed.push_back(j);
    });
    restore_lastfm_session(st);
    auto session = st.lastfm.copy();
    ASSERT_EQ(session.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_TRUE(pushed.empty());
      continue;
    }
    EXPECT_EQ(session->api_key, *c.key);
    EXPECT_EQ(session->api_secret, *c.secret);
    EXPECT_EQ(session->session_key, *c.session);
    EXPECT_EQ(session->username, *c.user);
    // A restored session starts with no track under way.
    EXPECT_FALSE(session->scrobbled);
    EXPECT_FALSE(session->current_track_id.has_value());
    EXPECT_FALSE(session->started_at.has_value());
    ASSERT_EQ(pushed.size(), 1u);
    tb::Json expect = {{"configured", true}, {"connected", true}, {"username", *c.user}};
    EXPECT_EQ(pushed[0].dump(), expect.dump());
  }
}

}  // namespace
