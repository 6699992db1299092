// The daemon session against the stand-in installed as bin/slskd: the start and its status events, the
// serialised starts, a stop during a start, and the stop of a daemon that ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "session_fixture.hpp"
#include "tb/app/run.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/status.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/slsk/daemon_process.hpp"

using namespace tbtest;
using tb::Json;
namespace app = tb::app;

namespace {

TEST(SessionStart, PushesTheFetchingNoteThenTheFullStatusAndStartsTheMonitor) {
  SessionWorld w;
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  auto status = w.pushed("slsk://status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload.dump(),
            R"({"connected":false,"logged_in":false,"message":"fetching slskd","running":false})");
  const Json& full = status[1].payload;
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"binary_installed", "running", "connected", "logged_in",
                                            "username", "soulseek_address", "state", "version"}));
  EXPECT_EQ(full["binary_installed"], true);  // bin/slskd is the stand-in
  EXPECT_EQ(full["running"], true);
  EXPECT_EQ(full["username"], "me");
  EXPECT_EQ(full["version"], "0.26.0.0");
  // The daemon answers its health check before its login: a later status (the monitor's) reports it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : w.pushed("slsk://status"))
      if (s.payload.value("logged_in", false)) return true;
    return false;
  }));
  const Json in = w.pushed("slsk://status").back().payload;
  EXPECT_EQ(in["connected"], true);
  EXPECT_EQ(in["state"], "Connected, LoggedIn");
  EXPECT_EQ(in["soulseek_address"], "vps.slsknet.org:2271");
  {
    auto slot = w.st().sidecar.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->restart_count, 0u);
    EXPECT_GT((*slot)->session, 0u);
  }
  EXPECT_EQ(threads_named("tb-slsk-monitor"), 1);
  EXPECT_EQ(daemon_children().size(), 1u);
  // The daemon's shares never offer the application data folder.
  const std::string yml = slurp_file(w.dir() / "Tambrel" / "slskd" / "slskd.yml");
  EXPECT_EQ(yml.find("'!"), std::string::npos) << yml;  // nothing to exclude: no share holds it
}

TEST(SessionStart, RefusalsComeBeforeAnyNoteAndLeaveNoDaemon) {
  struct Case {
    std::function<void(app::AppConfig&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](app::AppConfig& c) { c.soulseek.password = ""; },
       "enter your Soulseek credentials in Settings first"},
      {[](app::AppConfig& c) { c.soulseek.username.reset(); },
       "enter your Soulseek credentials in Settings first"},
      {[](app::AppConfig& c) { c.download_dir = c.music_folders[0]; }, "the download folder"},
      {[](app::AppConfig& c) { c.music_folders = {c.download_dir / "Music"}; }, "the download folder"},
  };
  for (const auto& c : cases) {
    SessionWorld w(Json::object(), c.edit);
    auto r = app::start_sidecar(w.app());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    EXPECT_TRUE(w.pushed("slsk://status").empty());
    EXPECT_TRUE(daemon_children().empty());
  }
}

TEST(SessionStart, AShareHoldingTheDataFolderHasItExcluded) {
  SessionWorld w(Json::object(), [](app::AppConfig& c) {
    c.soulseek.share_folders = {c.slskd.data_dir.parent_path().parent_path()};
  });
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  Json shares = w.daemon("GET", "/api/v0/shares");
  bool excluded = false;
  for (const auto& s : shares["host"])
    excluded = excluded || (s["isExcluded"] == true && s["localPath"] == (w.dir() / "Tambrel").string());
  EXPECT_TRUE(excluded) << shares.dump();
}

TEST(SessionStart, TwoStartsAtOnceLeaveOneDaemonAndOneSetOfTasks) {
  // The login watcher lives while rooms wait for a login that does not come.
  SessionWorld w(Json{{"login", {{"never", true}}}},
                 [](app::AppConfig& c) { c.soulseek.auto_join_rooms = {"lobby"}; });
  app::install_session_tasks(w.st());
  auto a = std::async(std::launch::async, [&] { return app::start_sidecar(w.app()).ok(); });
  auto b = std::async(std::launch::async, [&] { return app::start_sidecar(w.app()).ok(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  const std::string one_each = "monitor 1, events 1, wishlist 1, login 1";
  EXPECT_TRUE(eventually([&] { return daemon_children().size() == 1 && session_task_threads() == one_each; }))
      << daemon_children().size() << " daemons, " << session_task_threads();
  // The one left is the second session's.
  EXPECT_EQ(w.session(), w.st().soulseek.session.last_session.load());
  // A restart while the daemon runs replaces it, again leaving one of each.
  EXPECT_TRUE(app::restart_sidecar_if_running(w.app()).ok());
  EXPECT_TRUE(eventually([&] { return daemon_children().size() == 1 && session_task_threads() == one_each; }))
      << daemon_children().size() << " daemons, " << session_task_threads();
}

TEST(SessionStart, AStopDuringAStartLeavesNoDaemonAndTheOfflineStatus) {
  SessionWorld w(Json{{"startup", {{"delay_ms", 1500}}}});
  auto start = std::async(std::launch::async, [&] { return app::start_sidecar(w.app()); });
  ASSERT_TRUE(eventually([] { return daemon_children().size() == 1; }));
  app::stop_sidecar(w.app());
  auto r = start.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), app::kSlskdStartStopped);
  EXPECT_FALSE(w.st().sidecar.lock()->has_value());
  EXPECT_TRUE(daemon_children().empty());
  auto status = w.pushed("slsk://status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload.dump(), R"({"connected":false,"logged_in":false,"running":false})");
  // Nothing of that session runs on.
  EXPECT_TRUE(eventually([] { return threads_named("tb-slsk-") == 0; }, 5s));
}

TEST(SessionStart, NoRestartWithoutADaemonAndAFailedRestartAnswersItsOutermostText) {
  SessionWorld w;
  EXPECT_TRUE(app::restart_sidecar_if_running(w.app()).ok());
  EXPECT_TRUE(w.pushed().empty());
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  // The data folder cannot be created: a file stands where its parent should be.
  const fs::path blocker = w.dir() / "blocker";
  std::ofstream(blocker) << "x";
  w.st().config.lock()->slskd.data_dir = blocker / "slskd";
  auto r = app::restart_sidecar_if_running(w.app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "create data dir " + (blocker / "slskd").string());
  EXPECT_FALSE(w.st().sidecar.lock()->has_value());
  EXPECT_TRUE(eventually([] { return daemon_children().empty(); }));
}

TEST(SessionStart, AnotherInstanceAtStartGivesItsTextInTheFailureNote) {
  SessionWorld w;
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  // A daemon of another program holds the same application folder: the new one exits 0 at once.
  const fs::path data = w.dir() / "Tambrel" / "slskd";
  auto held = w.st().sidecar.take();
  ASSERT_TRUE(held.has_value());
  auto r = app::start_sidecar(w.app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), app::kSlskdAnotherInstance);
  auto status = w.pushed("slsk://status");
  EXPECT_EQ(status.back().payload["message"],
            "failed to start slskd: " + std::string(app::kSlskdAnotherInstance));
  (void)tb::slsk::sidecar_stop(held->child);
}

// The daemon ignores SIGTERM: the program's exit path kills it after the bounded wait and reaps it
// before the offline status is pushed.
TEST(SessionStop, KillsADaemonThatIgnoresTermAfterTheBoundedWait) {
  SessionWorld w(Json{{"ignore_term", true}});
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  auto children = daemon_children();
  ASSERT_EQ(children.size(), 1u);
  app::install_session_shutdown(w.app(), w.st());
  const auto t0 = std::chrono::steady_clock::now();
  app::shutdown_on_exit(w.app());
  const auto waited = std::chrono::steady_clock::now() - t0;
  errno = 0;
  EXPECT_EQ(::kill(children[0], 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_GE(waited, 4900ms);
  EXPECT_EQ(w.pushed("slsk://status").back().payload.dump(),
            R"({"connected":false,"logged_in":false,"running":false})");
}

}  // namespace
