// The session's monitor and transfer sync against the stand-in: the cycle's order, the restarts after
// failed health probes, a finished download through to its organised place, and the rows the user
// paused or removed.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/calls.hpp"

using namespace tbtest;
using tb::Json;
namespace app = tb::app;

namespace {

std::vector<tb::db::TransferRecord> rows(app::AppState& st) {
  auto conn = st.db.lock();
  auto r = tb::db::transfer_list_query(*conn);
  return r ? *r : std::vector<tb::db::TransferRecord>{};
}

std::optional<tb::db::TransferRecord> row_of(app::AppState& st, const std::string& user) {
  for (auto& r : rows(st))
    if (r.username == user) return r;
  return std::nullopt;
}

// The monitor's requests in the stand-in's log, one letter each: S server, V version, D downloads, H health.
std::string monitor_requests(SessionWorld& w) {
  std::string out;
  for (const auto& e : w.daemon("GET", "/__test/log")) {
    const std::string p = e["path"];
    if (p == "/api/v0/server") out += 'S';
    if (p == "/api/v0/application/version") out += 'V';
    if (p == "/api/v0/transfers/downloads") out += 'D';
    if (p == "/health") out += e["api_key"] == "" ? '?' : 'H';  // the monitor's probe carries the key
  }
  return out;
}

TEST(SessionMonitor, EachCyclePollsSyncsAndProbesAndEveryFourthRefreshesTheStatus) {
  SessionWorld w;
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  (void)w.daemon("DELETE", "/__test/log");
  const size_t before = w.pushed("slsk://status").size();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string seen = monitor_requests(w);
        return std::count(seen.begin(), seen.end(), 'H') >= 8;
      },
      40s));
  const std::string seen = monitor_requests(w);
  EXPECT_EQ(seen.substr(0, 20), "DHDHDHSVDHDHDHDHSVDH") << seen;
  // Every cycle pushed the transfer list; cycles 4 and 8 the full status.
  EXPECT_GE(w.pushed("transfer://update").size(), 8u);
  EXPECT_GE(w.pushed("slsk://status").size(), before + 2);
}

// The restarts of one world: its starts' "fetching slskd" notes, the first start's included.
size_t fetching_notes(SessionWorld& w) {
  size_t n = 0;
  for (const auto& p : w.pushed("slsk://status")) n += p.payload.value("message", "") == "fetching slskd";
  return n;
}

TEST(SessionMonitor, ADaemonThatNeverStaysHealthyIsRestartedThreeTimesThenTakenOfflineWithTheReason) {
  SessionWorld w(Json{{"health", {{"fail_after_ms", 2500}}}});
  app::install_session_tasks(w.st());  // the event poller and the wishlist poll the daemon too
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  auto restarts = [&]() -> uint32_t {
    auto slot = w.st().sidecar.lock();
    return slot->has_value() ? (*slot)->restart_count : 99;
  };
  ASSERT_TRUE(eventually([&] { return restarts() == 3; }, 90s)) << fetching_notes(w);
  EXPECT_EQ(fetching_notes(w), 4u);  // the first start and three restarts
  // The fourth daemon fails its probes too: it is stopped and no longer stored, and the page hears why.
  const std::string given_up =
      "slskd stopped answering and was restarted 3 times in a row; it is offline now (";
  auto last_status = [&] { return w.pushed("slsk://status").back().payload; };
  ASSERT_TRUE(eventually([&] { return last_status().value("message", "").rfind(given_up, 0) == 0; }, 30s))
      << last_status().dump();
  EXPECT_FALSE(w.session().has_value());
  const auto last = last_status();
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["logged_in"], false);
  const std::string why = last.value("message", "");
  EXPECT_EQ(why.rfind("slskd stopped answering and was restarted 3 times in a row; it is offline now (", 0),
            0u)
      << why;
  EXPECT_NE(why.find("503"), std::string::npos) << why;
  EXPECT_EQ(fetching_notes(w), 4u);
  EXPECT_TRUE(daemon_children().empty());
  // Nothing polls a daemon any more: every task of the session has ended.
  ASSERT_TRUE(eventually([] { return threads_named("tb-slsk-") == 0; }, 10s)) << session_task_threads();
  // A start of the user's own counts from 0 again.
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  EXPECT_EQ(restarts(), 0u);
}

TEST(SessionMonitor, ADaemonThatStayedHealthyBetweenItsExitsIsRestartedEveryTime) {
  // Each daemon answers for 5 s and then exits; a healthy run of 1 s counts as recovered.
  SessionWorld w(Json{{"exit_after_ms", 5000}});
  w.st().soulseek.session.healthy_run_ms = 1000;
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  ASSERT_TRUE(eventually([&] { return fetching_notes(w) >= 5; }, 120s)) << fetching_notes(w);
  ASSERT_TRUE(eventually([&] { return w.session().has_value(); }, 30s));
  EXPECT_EQ(daemon_children().size(), 1u);
}

// The tags come from a stranger: hostile ones still give a place inside the music folder.
TEST(SessionSync, AFinishedDownloadIsRecordedRescannedAndOrganisedAlone) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tags;
    fs::path target;  // below the music folder
  } cases[] = {
      {"plain tags",
       {{"album_artist", "A"}, {"album", "B"}, {"track", "1"}, {"title", "C"}},
       "A/B/01 - C.flac"},
      {"tags that climb out or name an absolute folder",
       {{"album_artist", "../../x"}, {"album", "/abs"}, {"track", "1"}, {"title", "../../t"}},
       ".._.._x/_abs/01 - .._.._t.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src_dir = fs::temp_directory_path() / ("tb-peer-" + std::to_string(::getpid()));
    fs::create_directories(src_dir);
    const fs::path song = src_dir / "song.flac";
    make_tone(song, c.tags);
    const std::string remote = "Music\\A\\B\\01 Song.flac";
    const uint64_t size = fs::file_size(song);
    SessionWorld w(
        Json{{"tick_ms", 20},
             {"peers",
              {{"ann", {{"files", {{{"filename", remote}, {"size", size}, {"local", song.string()}}}}}}}}},
        [](app::AppConfig& cfg) { cfg.organize.auto_organize_downloads = true; });
    // A file the user left in the download folder earlier is not the download's: it stays.
    fs::create_directories(w.downloads() / "Other");
    make_tone(w.downloads() / "Other" / "keep.flac", {{"title", "Keep"}});
    ASSERT_TRUE(app::start_sidecar(w.app()).ok());
    Json enq = w.daemon("POST", "/api/v0/transfers/downloads/ann",
                        Json::array({{{"filename", remote}, {"size", size}}}));
    ASSERT_EQ(enq["enqueued"].size(), 1u) << enq.dump();

    const fs::path landed = w.downloads() / "B" / "01 Song.flac";
    ASSERT_TRUE(eventually([&] {
      auto r = row_of(w.st(), "ann");
      return r && r->state == "completed" && r->local_path == landed.string();
    }));
    const fs::path target = w.music() / c.target;
    ASSERT_TRUE(eventually([&] { return fs::exists(target); }, 60s));
    EXPECT_FALSE(fs::exists(landed));
    EXPECT_EQ(slurp_file(target), slurp_file(song));
    EXPECT_TRUE(fs::exists(w.downloads() / "Other" / "keep.flac"));
    // Nothing was made beside the music folder, nor at the tags' absolute place.
    EXPECT_FALSE(fs::exists(w.dir() / "x"));
    EXPECT_FALSE(fs::exists(w.dir() / "t"));
    EXPECT_FALSE(fs::exists("/abs"));
    {
      auto conn = w.st().db.lock();
      auto t = tb::db::track_by_path(*conn, target.string());
      ASSERT_TRUE(t.ok() && t->has_value());
      auto kept = tb::db::track_by_path(*conn, (w.downloads() / "Other" / "keep.flac").string());
      ASSERT_TRUE(kept.ok());
      EXPECT_FALSE(kept->has_value());  // never read into the library
    }
    // A few more cycles: the download is listed as completed still, but it finished only once.
    const size_t updates = w.pushed("transfer://update").size();
    ASSERT_TRUE(w.wait_pushed("transfer://update", updates + 3));
    EXPECT_EQ(w.pushed("scan://done").size(), 1u);
    EXPECT_EQ(w.st().undo_journal.lock()->size(), 1u);
    // Its file has left the download folder: the row keeps its state and loses the path.
    ASSERT_TRUE(eventually([&] { return row_of(w.st(), "ann")->local_path == std::nullopt; }));
    EXPECT_EQ(row_of(w.st(), "ann")->state, "completed");
    // The organiser's undo moves it back.
    auto undone = app::organizer::undo(w.st());
    ASSERT_TRUE(undone.ok()) << undone.error().full();
    EXPECT_EQ(*undone, 1u);
    EXPECT_TRUE(fs::exists(landed));
    EXPECT_FALSE(fs::exists(target));
    fs::remove_all(src_dir);
  }
}

TEST(SessionSync, PausedRowsStayPausedAndRemovedRowsStayAwayAcrossTenSyncs) {
  SessionWorld w(
      Json{{"tick_ms", 20},
           {"peers",
            {{"p1", {{"transfer", "hold"}, {"files", {{{"filename", "a\\A.mp3"}, {"size", 100}}}}}},
             {"p2", {{"transfer", "hold"}, {"files", {{{"filename", "b\\B.mp3"}, {"size", 100}}}}}},
             {"p3", {{"transfer", "stall"}, {"files", {{{"filename", "c\\C.mp3"}, {"size", 100}}}}}}}}});
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  for (const auto& [user, file] : std::vector<std::pair<std::string, std::string>>{
           {"p1", "a\\A.mp3"}, {"p2", "b\\B.mp3"}, {"p3", "c\\C.mp3"}})
    ASSERT_EQ(w.daemon("POST", "/api/v0/transfers/downloads/" + user,
                       Json::array({{{"filename", file}, {"size", 100}}}))["enqueued"]
                  .size(),
              1u);
  ASSERT_TRUE(eventually([&] {
    auto a = row_of(w.st(), "p1"), b = row_of(w.st(), "p2"), c = row_of(w.st(), "p3");
    return a && a->state == "downloading" && b && b->state == "downloading" && c && c->state == "queued";
  }));
  auto client = *w.client();
  auto id_of = [&](const std::string& user) {
    auto listed = tb::slsk::list_downloads(client);
    if (listed)
      for (const auto& t : *listed)
        if (t.username == user) return t.id;
    return std::string();
  };
  // p1 paused by the user; p2 removed by the user (the daemon keeps listing it, cancelled); p3 cancelled.
  {
    auto conn = w.st().db.lock();
    ASSERT_TRUE(conn->exec("UPDATE transfers SET state = 'paused' WHERE username = 'p1'").ok());
  }
  {
    auto conn = w.st().db.lock();
    ASSERT_TRUE(app::note_removed_transfers(*conn, {{"p2", "b\\B.mp3"}}).ok());
    ASSERT_TRUE(conn->exec("DELETE FROM transfers WHERE username = 'p2'").ok());
  }
  ASSERT_TRUE(tb::slsk::cancel_download(client, "p2", id_of("p2")).ok());
  ASSERT_TRUE(tb::slsk::cancel_download(client, "p3", id_of("p3")).ok());
  ASSERT_TRUE(eventually([&] {
    auto list = *tb::slsk::list_downloads(client);
    return std::count_if(list.begin(), list.end(),
                         [](const auto& t) { return t.state == "Completed, Cancelled"; }) == 2;
  }));
  for (int i = 0; i < 10; ++i) {
    const auto listed_at = static_cast<int64_t>(app::unix_ms_now());
    auto list = tb::slsk::list_downloads(client);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);  // the daemon lists all three all along
    app::sync_transfers(w.app(), *list, listed_at);
    EXPECT_EQ(row_of(w.st(), "p1")->state, "paused") << i;
    EXPECT_FALSE(row_of(w.st(), "p2").has_value()) << i;
    EXPECT_EQ(row_of(w.st(), "p3")->state, "cancelled") << i;
  }
  // The pushed list never carried the removed row.
  for (const auto& p : w.pushed("transfer://update"))
    for (const auto& r : p.payload)
      EXPECT_FALSE(r["username"] == "p2" && r["state"] != "downloading") << r.dump();
  // A new download of the removed file shows again.
  {
    auto conn = w.st().db.lock();
    ASSERT_TRUE(tb::db::forget_transfer_removed(*conn, "p2", "b\\B.mp3").ok());
  }
  app::sync_transfers(w.app(), *tb::slsk::list_downloads(client), static_cast<int64_t>(app::unix_ms_now()));
  ASSERT_TRUE(row_of(w.st(), "p2").has_value());
  EXPECT_EQ(row_of(w.st(), "p2")->state, "cancelled");
}

}  // namespace
