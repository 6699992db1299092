// The scan thread, the rescans and the watcher restart over a real state: library database, settings
// record and generated audio, with the events collected instead of pushed to a window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tb/app/library_scan.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

using namespace tb;
using namespace tb::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects events that may arrive from the scan thread while the test thread waits. The mutex
// guards both vectors, which grow together, so one index describes the same event in each. st must
// be set before the first event, because the callback reads the flag through it.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;
  std::vector<bool> scanning_at;  // the flag as each event went out
  AppState* st = nullptr;

  // The returned callback keeps a pointer to this object, so the object must stay in place for as
  // long as the state can still emit.
  std::function<void(std::string_view, const Json&)> fn() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lk(m);
      got.emplace_back(std::string(name), payload);
      scanning_at.push_back(st->scanning.load());
      cv.notify_all();
    };
  }
  // Searches everything collected so far, so an event that came before the call counts too, as
  // does an older one of the same name. Returns false once the limit runs out.
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] {
      for (auto& [n, p] : got)
        if (n == name) return true;
      return false;
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (auto& [n, p] : got) out.push_back(n);
    return out;
  }
};

class LibraryScanApp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-scan-app-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array.
    dir = mkdtemp(tmpl);
    auto conn = db::open_database((dir / "library.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error().full();
    st = std::make_shared<AppState>(config::default_config(), std::move(conn).value(),
                                    PlayerController(player_events, out));
    // Set before the hook is installed, since the callback dereferences this pointer on each
    // event.
    ev.st = st.get();
    st->wiring.emit.set(ev.fn());  // the scan's events reach the page through this hook
    music = dir / "music";
    fs::create_directories(music);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' -c:a flac '" +
                            (music / "a.flac").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The copy gives the scan a second file, hence the two added tracks expected below.
    fs::copy_file(music / "a.flac", music / "b.flac");
  }
  void TearDown() override {
    // A scan thread may still be finishing its last event.
    for (int i = 0; i < 500 && st->scanning.load(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits at most 500 times 10 ms, about five seconds. The fixture then lets go
    // of the state before the directory holding its database is deleted.
    st.reset();
    fs::remove_all(dir);
  }
  fs::path dir, music;
  std::shared_ptr<player::ManualOutput> out = std::make_shared<player::ManualOutput>();
  std::shared_ptr<player::PlayerEventChannel> player_events = std::make_shared<player::PlayerEventChannel>();
  std::shared_ptr<AppState> st;
  Events ev;
};

TEST_F(LibraryScanApp, OneScanAtATimeAndTheFlagClearsBeforeDone) {
  // Hold the database so the first scan cannot finish before the second request.
  auto held = std::make_unique<Guarded<db::Connection>::Locked>(st->db.lock());
  EXPECT_TRUE(scanning::spawn_scan_thread(st, {music}, dir / "artwork"));
  // Refused because the first scan is still marked as running. It cannot finish while this test
  // holds the database lock.
  EXPECT_FALSE(scanning::spawn_scan_thread(st, {music}, dir / "artwork"));
  EXPECT_TRUE(st->scanning.load());
  held.reset();
  // This is the last event of a successful scan, so afterwards ev.got and ev.scanning_at can be
  // read without taking the mutex.
  ASSERT_TRUE(ev.wait_for("library://changed"));
  const auto names = ev.names();
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names[names.size() - 2], "scan://done");
  EXPECT_EQ(names.back(), "library://changed");
  EXPECT_EQ(std::count(names.begin(), names.end(), "scan://done"), 1);
  EXPECT_EQ(ev.got[names.size() - 2].second.dump(),
            R"({"added":2,"updated":0,"unchanged":0,"removed":0,"errors":0,"total":2})");
  EXPECT_TRUE(ev.scanning_at.front());
  EXPECT_FALSE(ev.scanning_at[names.size() - 2]) << "scan://done went out with the flag still set";

  // An empty list starts nothing and leaves the flag clear.
  EXPECT_FALSE(scanning::spawn_scan_thread(st, {}, dir / "artwork"));
  EXPECT_FALSE(st->scanning.load());
}

TEST_F(LibraryScanApp, AFailedScanReportsOneErrorAndNoLibraryChange) {
  // The row points at a file that does not exist, so the scan tries to delete it, and the trigger
  // aborts that delete. The word "locked" in the log is the trigger's own text, not a real
  // database lock.
  ASSERT_TRUE(
      st->db.lock()
          ->exec(
              "INSERT INTO tracks(path, title, duration_ms, format, file_size, mtime, date_added) VALUES ('" +
              (music / "gone.flac").string() +
              "', 'g', 0, 'FLAC', 1, 1, 1);"
              "CREATE TRIGGER keep BEFORE DELETE ON tracks BEGIN SELECT RAISE(ABORT, 'locked'); END;")
          .ok());
  std::vector<std::string> logged;
  std::mutex lm;
  // The scan thread calls this writer, so the vector needs its own mutex.
  log::set_writer_for_tests([&](std::string_view line) {
    std::lock_guard lk(lm);
    logged.emplace_back(line);
  });
  ASSERT_TRUE(scanning::spawn_scan_thread(st, {music}, dir / "artwork"));
  ASSERT_TRUE(ev.wait_for("scan://done"));
  std::this_thread::sleep_for(50ms);
  log::set_writer_for_tests(nullptr);
  const auto names = ev.names();
  EXPECT_EQ(names.back(), "scan://done");
  // The failure counts as one error for the whole scan, and total stays 0 although two audio files
  // are in the folder.
  EXPECT_EQ(ev.got.back().second.dump(),
            R"({"added":0,"updated":0,"unchanged":0,"removed":0,"errors":1,"total":0})");
  EXPECT_EQ(std::count(names.begin(), names.end(), "library://changed"), 0);
  bool found = false;
  for (auto& l : logged) found |= l.find("scan failed: deleting track: locked") != std::string::npos;
  EXPECT_TRUE(found) << (logged.empty() ? std::string("nothing logged") : logged.back());
}

TEST_F(LibraryScanApp, RescansLogAndAnnounceAsEachCallerExpects) {
  std::vector<std::string> logged;
  log::set_writer_for_tests([&](std::string_view line) { logged.emplace_back(line); });
  const fs::path gone = music / "gone.flac";
  // After a rename, a path that is gone is passed over in silence, with neither a log line nor an
  // event.
  scanning::rescan(*st, scanning::Rescan::AfterRename, dir / "artwork", {gone});
  EXPECT_TRUE(ev.names().empty());
  EXPECT_TRUE(logged.empty());

  scanning::rescan(*st, scanning::Rescan::AfterTagEdit, dir / "artwork", {gone});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("rescan after tag edit failed: stat " + gone.string()), std::string::npos);
  EXPECT_EQ(ev.names(), std::vector<std::string>{"library://changed"});

  // The missing file comes first on purpose: its failure is logged with its path, and a.flac after
  // it is still imported.
  scanning::rescan(*st, scanning::Rescan::AfterAutoTag, dir / "artwork", {gone, music / "a.flac"});
  log::set_writer_for_tests(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[1].find("rescan after auto-tag failed for " + gone.string() + ": stat "),
            std::string::npos);
  // The list is cumulative: one event from the tag edit and one for the whole auto-tag call, not
  // one per file.
  EXPECT_EQ(ev.names().size(), 2u);
  EXPECT_EQ(st->db.lock()->changes(), 1);  // a.flac was imported
}

TEST_F(LibraryScanApp, WatcherRestartFollowsTheFolders) {
  std::vector<std::string> logged;
  log::set_writer_for_tests([&](std::string_view line) { logged.emplace_back(line); });
  scanning::restart_library_watcher(*st, [] {});
  EXPECT_EQ(*st->watcher.lock(), nullptr) << "no folders, no watcher";

  // The guard returned by lock() is a temporary that ends with this statement, so the config is
  // unlocked again before the restart.
  st->config.lock()->music_folders = {music};
  scanning::restart_library_watcher(*st, [] {});
  EXPECT_NE(*st->watcher.lock(), nullptr);

  // One missing folder is enough to leave no watcher at all, even though music alone worked a
  // moment ago and its watcher was running.
  st->config.lock()->music_folders = {music, dir / "missing"};
  scanning::restart_library_watcher(*st, [] {});
  log::set_writer_for_tests(nullptr);
  EXPECT_EQ(*st->watcher.lock(), nullptr);
  // A single line also shows that the two earlier restarts, with no folders and with a good one,
  // logged nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("filesystem watcher failed to start: watching " + (dir / "missing").string() +
                           ": No such file or directory (os error 2)"),
            std::string::npos);
}

}  // namespace
