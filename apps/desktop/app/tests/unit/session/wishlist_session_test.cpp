// The wishlist as a person meets it, against the stand-in installed as bin/slskd at the daemon's own
// timing (it answers its health check before it logs in, and moves a finished file a moment after its
// last byte): Connect, the pass after the login, "Clear finished", and more starts.
#include <gtest/gtest.h>

#include "../session_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/session/tasks.hpp"

using namespace tbtest;
using tb::Json;

namespace {

// A command through the table as the interface calls it: its JSON answer, or "error: " and its text.
std::string run(SessionWorld& w, const std::string& name, const Json& args = Json::object()) {
  const tb::app::Command* c = tb::app::find_command(name);
  if (c == nullptr) return "<no command " + name + ">";
  std::shared_ptr<tb::app::AppState> st(&w.st(), [](tb::app::AppState*) {});
  auto r = tb::app::run_command(*c, tb::app::Call{&w.app(), c->name, args, false, st});
  return r.ok() ? r->dump() : "error: " + r.error().message();
}

// Every file below `dir`.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

std::vector<std::string> column(SessionWorld& w, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = w.st().db.lock();
  auto st = conn->prepare(sql);
  if (!st) return {"<" + st.error().full() + ">"};
  while (*st->step()) {
    const auto& r = st->row();
    out.push_back(r.type(0) == tb::db::ValueType::Null ? "NULL" : std::string(r.get_text(0)));
  }
  return out;
}

TEST(WishlistSession, AnEntrySavedBeforeConnectIsDownloadedOnceAndNotAgainAfterClearFinishedAndTwoStarts) {
  SessionWorld w(Json{{"peers",
                       {{"alice",
                         {{"files", {{{"filename", "Music\\Foo\\Foo - Bar.mp3"}, {"size", 4000}}}},
                          {"transfer", "complete"}}}}}});
  tb::app::install_session_tasks(w.st());  // the session's tasks, as the program's set-up installs them
  const std::string added =
      run(w, "wishlist_add", {{"title", "Bar"}, {"artist", "Foo"}, {"losslessOnly", false}});
  ASSERT_EQ(added.rfind("error", 0), std::string::npos) << added;
  ASSERT_EQ(run(w, "slsk_setup").rfind("error", 0), std::string::npos);

  // The daemon logs in a moment after Connect; the wishlist's pass follows the login.
  const fs::path landed = w.downloads() / "Foo" / "Foo - Bar.mp3";
  ASSERT_TRUE(eventually([&] { return fs::exists(landed); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(files_below(w.downloads()));
  ASSERT_TRUE(eventually(
      [&] { return column(w, "SELECT state FROM transfers") == std::vector<std::string>{"completed"}; }));
  ASSERT_TRUE(w.wait_pushed("wishlist://hit", 1));
  EXPECT_EQ(column(w, "SELECT last_hit = last_checked FROM wishlist"), std::vector<std::string>{"1"});

  ASSERT_EQ(run(w, "clear_finished_transfers"), "1");
  EXPECT_TRUE(column(w, "SELECT id FROM transfers").empty());

  // Two more starts (a Connect, a settings change's restart): each session's pass searches again and
  // finds the file already downloaded.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    {
      auto conn = w.st().db.lock();
      ASSERT_TRUE(conn->exec("UPDATE wishlist SET last_checked = NULL").ok());
    }
    ASSERT_EQ(run(w, "slsk_setup").rfind("error", 0), std::string::npos);
    ASSERT_TRUE(eventually(
        [&] {
          return column(w, "SELECT last_checked IS NOT NULL FROM wishlist") == std::vector<std::string>{"1"};
        },
        std::chrono::seconds(60)));
  }
  EXPECT_EQ(files_below(w.downloads()), std::vector<std::string>{fs::path("Foo/Foo - Bar.mp3").string()});
  EXPECT_EQ(w.pushed("wishlist://hit").size(), 1u);
  // The daemon keeps every transfer it was asked for (the cleared one as removed): one.
  const Json state = w.daemon("GET", "/__test/state");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["transfers"].size(), 1u) << state["transfers"].dump();
  EXPECT_TRUE(column(w, "SELECT id FROM transfers").empty());
}

}  // namespace
