// Connect, status, stop and the credentials through the command table, on a real daemon start of the
// stand-in installed as bin/slskd.
#include <future>

#include "../session_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/session/tasks.hpp"

namespace tbtest {
namespace {

// The outcome of one command, flattened for comparison: `value` counts when `ok` is true, `error`
// when it is false. A success leaves `error` empty, so comparing `error` with a refusal text also
// proves that the command failed.
struct Reply {
  bool ok = false;
  tb::Json value;
  std::string error;
};

// Looks the command up by name and runs it through run_command, as the table's callers do. An
// unknown name comes back as a failed reply, so a misspelt command fails the test instead of
// dereferencing null.
Reply call(SessionWorld& w, std::string_view name, const tb::Json& args = tb::Json::object()) {
  const tb::app::Command* c = tb::app::find_command(name);
  if (!c) return {false, nullptr, "no such command"};
  // The world owns the state; the empty deleter lets the call hold a shared_ptr without freeing it
  // when the last copy goes.
  std::shared_ptr<tb::app::AppState> st(&w.st(), [](tb::app::AppState*) {});
  tb::app::Call cl{&w.app(), c->name, args, false, st};
  auto r = tb::app::run_command(*c, cl);
  if (!r) return {false, nullptr, r.error().message()};
  return {true, std::move(*r), {}};
}

TEST(SoulseekControl, WithoutADaemonStatusAndStopStillAnswerAndPush) {
  SessionWorld w;
  auto stop = call(w, "slsk_stop");
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_TRUE(stop.value.is_null());
  auto notes = w.pushed("slsk://status");
  // The stop pushes the offline status even though no daemon was running.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(tb::json::dump(notes[0].payload), R"({"connected":false,"logged_in":false,"running":false})");
  auto status = call(w, "slsk_status");
  ASSERT_TRUE(status.ok) << status.error;
  // The comparison is on the dumped text, so it pins the order of the keys as well as their
  // values.
  EXPECT_EQ(tb::json::dump(status.value),
            R"({"binary_installed":true,"running":false,"connected":false,"logged_in":false,"username":"me",)"
            R"("soulseek_address":null,"state":null,"version":null})");
  // Asking for the status also pushes it: one note from the stop, one from this call.
  ASSERT_EQ(w.pushed("slsk://status").size(), 2u);
  EXPECT_FALSE(w.pushed("slsk://status")[1].payload["running"].get<bool>());
  auto search = call(w, "slsk_search", {{"query", "abc"}, {"limit", 5}});
  EXPECT_EQ(search.error, "Soulseek is not running — connect in Settings first");
}

TEST(SoulseekControl, ConnectAnswersTheLocalStatusAndEmptyCredentialsStopTheDaemon) {
  SessionWorld w;
  auto up = call(w, "slsk_setup");
  ASSERT_TRUE(up.ok) << up.error;
  // The reply shows the daemon running but not yet connected, without waiting for the login.
  EXPECT_EQ(tb::json::dump(up.value),
            R"({"binary_installed":true,"running":true,"connected":false,"logged_in":false,"username":"me",)"
            R"("soulseek_address":null,"state":null,"version":null})");
  ASSERT_TRUE(w.client());
  // The empty password is refused, yet the pair is stored first, spaces around the name included,
  // and the running daemon is stopped.
  auto set = call(w, "slsk_set_credentials", {{"username", " me "}, {"password", ""}});
  EXPECT_EQ(set.error, "enter your Soulseek credentials in Settings first");
  EXPECT_FALSE(w.client());
  EXPECT_EQ(w.st().config.lock()->soulseek.username, std::optional<std::string>(" me "));
  EXPECT_EQ(w.st().config.lock()->soulseek.password, std::optional<std::string>(""));
  auto again = call(w, "slsk_setup");
  EXPECT_EQ(again.error, "enter your Soulseek credentials in Settings first");
  EXPECT_FALSE(call(w, "slsk_status").value["running"].get<bool>());
  // Stopped, the credentials are saved and nothing starts.
  auto saved = call(w, "slsk_set_credentials", {{"username", "me"}, {"password", "secret"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_FALSE(w.client());
}

// Every task a session runs, as the set-up adds them; the login watcher lives while the daemon has not
// logged in and rooms wait to be joined.
TEST(SoulseekControl, TwoConnectsAtOnceLeaveOneDaemonAndOneSetOfTasks) {
  SessionWorld w(tb::Json{{"login", {{"never", true}}}},
                 [](tb::app::AppConfig& c) { c.soulseek.auto_join_rooms = {"lobby"}; });
  tb::app::install_session_tasks(w.st());
  auto a = std::async(std::launch::async, [&] { return call(w, "slsk_setup"); });
  auto b = std::async(std::launch::async, [&] { return call(w, "slsk_setup"); });
  auto ra = a.get(), rb = b.get();
  // One of two overlapping connects may fail, so a single success is enough here.
  EXPECT_TRUE(ra.ok || rb.ok) << ra.error << " / " << rb.error;
  ASSERT_TRUE(w.client());
  // Polled, because a daemon that was replaced may take a moment to exit.
  EXPECT_TRUE(eventually([] { return daemon_children().size() == 1; }, 20s));
  const std::string one_each = "monitor 1, events 1, wishlist 1, login 1";
  EXPECT_TRUE(eventually([&] { return session_task_threads() == one_each; }, 20s)) << session_task_threads();
  auto stop = call(w, "slsk_stop");
  ASSERT_TRUE(stop.ok);
  EXPECT_TRUE(eventually([] { return daemon_children().empty(); }, 20s));
  // The session's threads wind down on their own time, so their counts are polled until each
  // reaches zero.
  EXPECT_TRUE(
      eventually([] { return session_task_threads() == "monitor 0, events 0, wishlist 0, login 0"; }, 20s))
      << session_task_threads();
  EXPECT_EQ(call(w, "slsk_search", {{"query", "abc"}, {"limit", 5}}).error,
            "Soulseek is not running — connect in Settings first");
}

}  // namespace
}  // namespace tbtest
