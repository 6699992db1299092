// The session's monitor and transfer sync against the stand-in: the cycle's order, the restarts after
// failed health probes, a finished download through to its organised place, and the rows the user
// paused or removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "session_fixture.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/monitor.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/error.hpp"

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
        return std::count(seen.begin(), seen.end(), 'H') >= 9;  // the ninth probe follows the eighth sync
      },
      40s));
  const std::string seen = monitor_requests(w);
  // The quick health probe first, then the transfer poll; the status with every fourth.
  EXPECT_EQ(seen.substr(0, 20), "HDHDHDHSVDHDHDHDHSVD") << seen;
  // Every cycle pushed the transfer list; cycles 4 and 8 the full status.
  EXPECT_GE(w.pushed("transfer://update").size(), 8u);
  EXPECT_GE(w.pushed("slsk://status").size(), before + 2);
}

// At the stand-in's own login delay: the page hears of the login within a second of the daemon's login,
// long before the monitor would read the status again.
TEST(SessionStatus, TheLoginIsPushedWithinASecondOfTheDaemonsLogin) {
  SessionWorld w;
  app::install_session_tasks(w.st());
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  int64_t login_at_ms = 0;  // on the monotonic clock, which the stand-in shares
  ASSERT_TRUE(eventually(
      [&] {
        const Json s = w.daemon("GET", "/__test/state");
        if (!s.is_object() || !s.contains("logged_in_at_ms")) return false;
        login_at_ms = s["logged_in_at_ms"].get<int64_t>();
        return true;
      },
      30s));
  const auto deadline =
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(login_at_ms)) + std::chrono::seconds(1);
  auto login_pushed = [&]() -> std::optional<Json> {
    for (const auto& p : w.pushed("slsk://status"))
      if (p.payload.value("logged_in", false)) return p.payload;
    return std::nullopt;
  };
  while (!login_pushed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto status = login_pushed();
  ASSERT_TRUE(status.has_value()) << "no status with the login within a second of it";
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["connected"], true);
  EXPECT_EQ((*status)["state"], "Connected, LoggedIn");
  EXPECT_EQ((*status)["username"], "me");
  EXPECT_TRUE(w.pushed("chat://rooms").empty());  // no rooms to join
}

// The restarts of one world: its starts' "fetching slskd" notes, the first start's included.
size_t fetching_notes(SessionWorld& w) {
  size_t n = 0;
  for (const auto& p : w.pushed("slsk://status")) n += p.payload.value("message", "") == "fetching slskd";
  return n;
}

// A daemon that stops answering (stopped with SIGSTOP) is shown as such within seconds, not after the
// rounds' whole request limits; once it answers again the page hears its full status.
TEST(SessionMonitor, ADaemonThatStopsAnsweringIsShownWithinSeconds) {
  SessionWorld w;
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  const auto kids = daemon_children();
  ASSERT_EQ(kids.size(), 1u);
  auto note_at = [&]() -> std::optional<size_t> {
    const auto all = w.pushed("slsk://status");
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].payload.value("message", "") == app::kSlskdNotAnswering) return i;
    return std::nullopt;
  };
  ASSERT_FALSE(note_at());
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kids[0], SIGSTOP), 0);
  const bool told = eventually([&] { return note_at().has_value(); }, 20s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  ::kill(kids[0], SIGCONT);
  ASSERT_TRUE(told);
  EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const auto note = w.pushed("slsk://status")[*note_at()].payload;
  EXPECT_EQ(note["running"], true);
  EXPECT_EQ(note["logged_in"], false);
  // Answering again: a full status follows the note, and the daemon was not restarted for it.
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = w.pushed("slsk://status");
        return all.size() > *note_at() + 1 && all.back().payload.contains("version");
      },
      40s));
  EXPECT_EQ(daemon_children(), kids);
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
  // The fourth daemon fails its probes too: it is stopped and no longer stored, and the page hears why,
  // in plain words.
  const std::string given_up =
      "slskd answered its health check with the failure status 503; it was restarted 3 times in a row "
      "already, so it is offline now";
  auto last_status = [&] { return w.pushed("slsk://status").back().payload; };
  auto given_up_note = [&] {
    return last_status().value("message", "").find("offline now") != std::string::npos;
  };
  ASSERT_TRUE(eventually(given_up_note, 30s)) << last_status().dump();
  EXPECT_FALSE(w.session().has_value());
  const auto last = last_status();
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["logged_in"], false);
  EXPECT_EQ(last.value("message", ""), given_up);
  EXPECT_EQ(fetching_notes(w), 4u);
  EXPECT_TRUE(daemon_children().empty());
  // Nothing polls a daemon any more: every task of the session has ended.
  ASSERT_TRUE(eventually([] { return threads_named("tb-slsk-") == 0; }, 10s)) << session_task_threads();
  // A start of the user's own counts from 0 again.
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  EXPECT_EQ(restarts(), 0u);
}

TEST(SessionMonitor, ADaemonThatKeepsExitingIsTakenOfflineWithItsExitCode) {
  SessionWorld w(Json{{"exit_after_ms", 2500}, {"exit_code", 7}});
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  auto last_status = [&] { return w.pushed("slsk://status").back().payload; };
  ASSERT_TRUE(eventually(
      [&] { return last_status().value("message", "").find("offline now") != std::string::npos; }, 120s))
      << last_status().dump();
  EXPECT_EQ(fetching_notes(w), 4u);  // the first start and three restarts
  EXPECT_EQ(last_status()["message"],
            "slskd exited with code 7; it was restarted 3 times in a row already, so it is offline now");
  EXPECT_FALSE(w.session().has_value());
}

// The reason's words for each failure of the last probe; the address and the transport's text are left
// to the log.
TEST(SessionMonitor, TheGivenUpReasonSaysWhatFailedInPlainWords) {
  const auto refused = tb::slsk::http_error("error sending request for url (http://127.0.0.1:37845/health)",
                                            tb::http::FailureKind::Connect);
  struct Case {
    tb::Error probe;
    std::optional<int> ended;
    const char* words;
  } cases[] = {
      {refused, std::nullopt, "slskd stopped answering"},
      {tb::slsk::timeout_error(), std::nullopt, "slskd stopped answering"},
      {tb::slsk::api_status_error(503, "503 Service Unavailable: "), std::nullopt,
       "slskd answered its health check with the failure status 503"},
      {refused, 3 << 8, "slskd exited with code 3"},  // a wait status as waitpid gives it
      {refused, 0, "slskd exited with code 0"},
      {refused, SIGKILL, "slskd was ended by signal 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::slskd_failure_words(c.probe, c.ended), c.words) << c.probe.full();
    const std::string text = app::slskd_given_up_text(3, app::slskd_failure_words(c.probe, c.ended));
    EXPECT_EQ(text,
              std::string(c.words) + "; it was restarted 3 times in a row already, so it is offline now");
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("http"), std::string::npos) << text;
  }
  EXPECT_EQ(app::slskd_given_up_text(1, "slskd stopped answering"),
            "slskd stopped answering; it was restarted 1 time in a row already, so it is offline now");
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
    app::install_session_tasks(w.st());  // the event poller links finished downloads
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
    EXPECT_TRUE(w.st().undo_journal.lock()->empty());  // the organiser's undo is not the task's
    // Its file has left the download folder: the row keeps its state and loses the path.
    ASSERT_TRUE(eventually([&] { return row_of(w.st(), "ann")->local_path == std::nullopt; }));
    EXPECT_EQ(row_of(w.st(), "ann")->state, "completed");
    fs::remove_all(src_dir);
  }
}

// The daemon reports a download finished a while before it has moved the file (2 s here), and a name
// taken in the download folder gets "_<ticks>": two peers' files of one name, twenty times over, each
// row links its own peer's file, and no row is ever pushed with another's. (The stand-in grows two
// downloads of one remote path in one incomplete file, so bob's start once ann's have landed.)
TEST(SessionSync, EachFinishedDownloadLinksItsOwnPeersFileNeverAnotherOfItsName) {
  constexpr int kPairs = 20;
  const std::vector<std::string> peers{"ann", "bob"};
  Json scenario{{"tick_ms", 20}, {"downloads", {{"move_delay_ms", 2000}}}, {"peers", Json::object()}};
  std::map<std::pair<std::string, std::string>, std::string> bytes;  // (peer, remote name) -> content
  for (const auto& peer : peers) {
    Json files = Json::array();
    for (int k = 0; k < kPairs; ++k) {
      const std::string remote = "Shared\\Album\\song " + std::to_string(k) + ".mp3";
      const std::string content = peer + "'s copy of song " + std::to_string(k);
      bytes[{peer, remote}] = content;
      files.push_back({{"filename", remote}, {"size", content.size()}, {"bytes", content}});
    }
    scenario["peers"][peer] = {{"files", files}};
  }
  SessionWorld w(scenario, [](app::AppConfig& cfg) { cfg.soulseek.download_slots = 2 * kPairs; });
  app::install_session_tasks(w.st());  // the event poller links finished downloads
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  for (const auto& peer : peers) {
    Json wanted = Json::array();
    for (const auto& [key, content] : bytes)
      if (key.first == peer) wanted.push_back({{"filename", key.second}, {"size", content.size()}});
    ASSERT_EQ(w.daemon("POST", "/api/v0/transfers/downloads/" + peer, wanted)["enqueued"].size(), kPairs);
    ASSERT_TRUE(eventually([&] {
      for (int k = 0; k < kPairs; ++k)
        if (!fs::exists(w.downloads() / "Album" / ("song " + std::to_string(k) + ".mp3"))) return false;
      return true;
    }));
  }
  auto linked = [&] {
    auto all = rows(w.st());
    return all.size() == bytes.size() && std::all_of(all.begin(), all.end(), [](const auto& r) {
             return r.state == "completed" && r.local_path;
           });
  };
  ASSERT_TRUE(eventually(linked, 60s));
  std::set<std::string> paths;
  for (const auto& r : rows(w.st())) {
    EXPECT_EQ(slurp_file(*r.local_path), bytes.at({r.username, r.filename}))
        << r.username << " " << r.filename;
    paths.insert(*r.local_path);
  }
  EXPECT_EQ(paths.size(), bytes.size());
  // Before its event no row had a path, so no pushed row ever named a file that was not its own.
  for (const auto& p : w.pushed("transfer://update"))
    for (const auto& r : p.payload) {
      if (!r["local_path"].is_string()) continue;
      EXPECT_EQ(slurp_file(r["local_path"].get<std::string>()),
                bytes.at({r["username"].get<std::string>(), r["filename"].get<std::string>()}))
          << r.dump();
    }
}

// ann shares one tagged song as Music\B\01 Song.flac; the daemon moves a finished download after 2 s.
struct AnnsSong {
  fs::path dir, song;
  std::string remote = "Music\\B\\01 Song.flac";
  uint64_t size = 0;
  explicit AnnsSong(const std::string& tag)
      : dir(fs::temp_directory_path() / ("tb-peer-" + tag + "-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    song = dir / "song.flac";
    make_tone(song, {{"album_artist", "A"}, {"album", "B"}, {"track", "1"}, {"title", "C"}});
    size = fs::file_size(song);
  }
  ~AnnsSong() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Json scenario() const {
    return Json{{"tick_ms", 20},
                {"downloads", {{"move_delay_ms", 2000}}},
                {"peers",
                 {{"ann", {{"files", {{{"filename", remote}, {"size", size}, {"local", song.string()}}}}}}}}};
  }
};

// A finished download among 300 room messages that arrive between two rounds of the event poller: every
// message is stored once, and the download is linked to its file and organised.
TEST(SessionSync, ADownloadFinishingInABusyRoomIsLinkedAndOrganisedAndNoMessageIsLost) {
  const AnnsSong ann("busy");
  const auto& [song, remote, size] = std::tie(ann.song, ann.remote, ann.size);
  Json scenario = ann.scenario();
  scenario["rooms"] = {{{"name", "lobby"}, {"users", {"ann"}}}};
  SessionWorld w(scenario, [](app::AppConfig& cfg) { cfg.organize.auto_organize_downloads = true; });
  app::install_session_tasks(w.st());  // the event poller links finished downloads
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  ASSERT_TRUE(eventually([&] { return w.daemon("GET", "/api/v0/server").value("isLoggedIn", false); }));
  ASSERT_TRUE(tb::slsk::join_room(*w.client(), "lobby").ok());
  // The poller's reads fail from here until everything below has arrived.
  w.daemon("POST", "/__test/scenario",
           {{"faults", {{{"method", "GET"}, {"path", "/api/v0/events"}, {"status", 503}}}}});
  Json burst = Json::array();
  for (int i = 0; i < 300; ++i)
    burst.push_back({{"room", "lobby"}, {"username", "ann"}, {"message", "busy " + std::to_string(i)}});
  w.daemon("POST", "/__test/scenario", {{"room_messages", Json(burst.begin(), burst.begin() + 150)}});
  ASSERT_EQ(w.daemon("POST", "/api/v0/transfers/downloads/ann",
                     Json::array({{{"filename", remote}, {"size", size}}}))["enqueued"]
                .size(),
            1u);
  const fs::path landed = w.downloads() / "B" / "01 Song.flac";
  ASSERT_TRUE(eventually([&] { return fs::exists(landed); }));
  w.daemon("POST", "/__test/scenario", {{"room_messages", burst}});  // the first 150 were delivered
  std::this_thread::sleep_for(500ms);  // the stand-in delivers scripted messages on its next tick
  w.daemon("POST", "/__test/scenario", {{"faults", Json::array()}});

  auto count = [&](const std::string& sql) {
    auto conn = w.st().db.lock();
    auto st = conn->prepare(sql);
    if (!st) return int64_t{-1};
    auto row = st->step();
    if (!row || !*row) return int64_t{-1};
    auto n = st->row().i64(0);
    return n ? *n : int64_t{-1};
  };
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM chat_messages") >= 300; }, 30s));
  const fs::path target = w.music() / "A/B/01 - C.flac";
  ASSERT_TRUE(eventually([&] { return fs::exists(target); }, 60s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 300);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT text) FROM chat_messages WHERE room = 'lobby'"), 300);
  EXPECT_EQ(slurp_file(target), slurp_file(song));
  bool was_linked = false;
  for (const auto& p : w.pushed("transfer://update"))
    for (const auto& r : p.payload) was_linked |= r["local_path"] == landed.string();
  EXPECT_TRUE(was_linked);
}

// A folder of three files finishing with the daemon's 2 s move, while the user's own organise waits to
// be undone: all three are organised, each once, and the undo is still the user's.
TEST(SessionSync, AFinishedFolderIsOrganisedWholeAndTheUsersOwnUndoStays) {
  const fs::path src_dir = fs::temp_directory_path() / ("tb-peer-folder-" + std::to_string(::getpid()));
  fs::create_directories(src_dir);
  Json files = Json::array();
  for (int k = 1; k <= 3; ++k) {
    const fs::path song = src_dir / ("0" + std::to_string(k) + ".flac");
    make_tone(song, {{"album_artist", "A"},
                     {"album", "B"},
                     {"track", std::to_string(k)},
                     {"title", "T" + std::to_string(k)}});
    files.push_back({{"filename", "Music\\B\\0" + std::to_string(k) + " Song.flac"},
                     {"size", fs::file_size(song)},
                     {"local", song.string()}});
  }
  SessionWorld w(Json{{"tick_ms", 20},
                      {"downloads", {{"move_delay_ms", 2000}}},
                      {"peers", {{"ann", {{"files", files}}}}}},
                 [](app::AppConfig& cfg) { cfg.organize.auto_organize_downloads = true; });
  // The user's own organise of a track of theirs.
  const fs::path own = w.music() / "loose.flac";
  make_tone(own, {{"album_artist", "U"}, {"album", "V"}, {"track", "1"}, {"title", "W"}});
  {
    auto conn = w.st().db.lock();
    ASSERT_TRUE(tb::scan::import_audio_file(app::art_folder(), *conn, own).ok());
  }
  const std::string pattern = w.st().config.lock()->organize.pattern;
  auto plan = app::organizer::preview(w.st(), pattern);
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  ASSERT_EQ(plan->size(), 1u);
  auto applied = app::organizer::apply(w.st(), *plan);
  ASSERT_TRUE(applied.ok()) << applied.error().full();
  ASSERT_EQ(*applied, 1u);
  const fs::path organised = plan->front().to;
  ASSERT_TRUE(fs::exists(organised));

  app::install_session_tasks(w.st());  // the event poller links finished downloads
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  Json wanted = Json::array();
  for (const auto& f : files) wanted.push_back({{"filename", f["filename"]}, {"size", f["size"]}});
  ASSERT_EQ(w.daemon("POST", "/api/v0/transfers/downloads/ann", wanted)["enqueued"].size(), 3u);
  std::vector<fs::path> targets;
  for (int k = 1; k <= 3; ++k)
    targets.push_back(w.music() / ("A/B/0" + std::to_string(k) + " - T" + std::to_string(k) + ".flac"));
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(targets.begin(), targets.end(), [](const fs::path& t) { return fs::exists(t); });
      },
      90s));
  for (int k = 1; k <= 3; ++k)
    EXPECT_FALSE(fs::exists(w.downloads() / "B" / ("0" + std::to_string(k) + " Song.flac"))) << k;

  auto undone = app::organizer::undo(w.st());
  ASSERT_TRUE(undone.ok()) << undone.error().full();
  EXPECT_EQ(*undone, 1u);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(organised));
  for (const auto& t : targets) EXPECT_TRUE(fs::exists(t)) << t;
  fs::remove_all(src_dir);
}

// A download folder inside the music folder: the finished download joins the library once, whether the
// rescan alone reads it or the automatic organising reads and moves it too.
TEST(SessionSync, ADownloadInsideTheMusicFolderJoinsTheLibraryOnce) {
  struct Case {
    const char* what;
    bool organise;
    fs::path at;  // below the music folder
  } cases[] = {
      {"rescan only", false, "Soulseek/B/01 Song.flac"},
      {"organised too", true, "A/B/01 - C.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AnnsSong ann("inside");
    const auto& [remote, size] = std::tie(ann.remote, ann.size);
    SessionWorld w(ann.scenario(), [&](app::AppConfig& cfg) {
      cfg.download_dir = cfg.music_folders.front() / "Soulseek";
      cfg.organize.auto_organize_downloads = c.organise;
    });
    app::install_session_tasks(w.st());  // the event poller links finished downloads
    auto started = app::start_sidecar(w.app());
    ASSERT_TRUE(started.ok()) << started.error().full();
    ASSERT_EQ(w.daemon("POST", "/api/v0/transfers/downloads/ann",
                       Json::array({{{"filename", remote}, {"size", size}}}))["enqueued"]
                  .size(),
              1u);
    auto tracks = [&] {
      auto conn = w.st().db.lock();
      auto all = tb::db::all_tracks_query(*conn);
      std::vector<std::string> paths;
      if (all)
        for (const auto& t : *all) paths.push_back(t.path);
      return paths;
    };
    const std::string expected = (w.music() / c.at).string();
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(expected) && tracks() == std::vector<std::string>{expected}; }, 60s))
        << ::testing::PrintToString(tracks());
    // A few more cycles and whatever they start: still the one track.
    const size_t updates = w.pushed("transfer://update").size();
    ASSERT_TRUE(w.wait_pushed("transfer://update", updates + 4));
    ASSERT_TRUE(eventually([&] { return !w.st().scanning.load(); }));
    EXPECT_EQ(tracks(), std::vector<std::string>{expected});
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
