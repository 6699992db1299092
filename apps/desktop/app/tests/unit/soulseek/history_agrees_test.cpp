// Every control of the download list against the daemon's stand-in, each followed by a sync from a daemon
// list read just before the control (as a monitor cycle under way would bring) and by ten syncs from fresh
// lists: the history rows and the daemon's list agree afterwards, and nothing removed comes back. The
// two clear commands bring the history up to date themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "daemon_fixture.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/downloads.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/queue.hpp"
#include "tb/app/soulseek/transfers.hpp"
#include "tb/core/db/database.hpp"

using namespace tbtest;
namespace app = tb::app;
using Lines = std::vector<std::string>;

namespace {

json peers() {
  return {{"waits", {{"transfer", "stall"}, {"place_in_queue", 4}}},
          {"moving", {{"transfer", "hold"}}},
          {"done", json::object()},
          {"bad", {{"transfer", "reject"}}},
          {"keeps", {{"transfer", "reject"}}}};
}

struct Scene {
  DaemonFixture f;
  app::SyncHooks hooks;
  size_t pushed = 0;
  explicit Scene(standin_testing::Config c) : f(std::move(c)) {
    hooks.emit = [this](std::string_view name, const tb::Json&) { pushed += name == "transfer://update"; };
  }
  bool sync() { return app::sync_from_daemon(f.state(), f.client(), hooks); }
  int64_t id_of(const std::string& user, const std::string& file) {
    auto r = f.row_of(user, file);
    if (!r) throw std::runtime_error("no row for " + user + ":" + file);
    return r->id;
  }
  // The history as "user:file=state", and the daemon's list with its states as the history names them.
  Lines rows() {
    Lines out;
    for (const auto& r : f.rows()) out.push_back(r.username + ":" + r.filename + "=" + r.state);
    std::sort(out.begin(), out.end());
    return out;
  }
  Lines daemon() {
    Lines out;
    for (const auto& t : f.listed())
      out.push_back(t.username + ":" + t.filename + "=" +
                    tb::db::transfer_state_text(tb::db::transfer_state_from_text(t.state)));
    std::sort(out.begin(), out.end());
    return out;
  }
  void wait(const std::string& user, const std::string& file, const std::string& state) {
    if (!f.wait_for(user, file, state)) throw std::runtime_error(user + ":" + file + " never " + state);
  }
};

// W waits at its peer, M moves no data, D has finished, B was refused by its peer.
void four_downloads(Scene& s) {
  s.f.enqueue("waits", {"W\\1.flac"});
  s.f.enqueue("moving", {"M\\2.flac"});
  s.f.enqueue("done", {"D\\3.flac"}, 64);
  s.f.enqueue("bad", {"B\\4.flac"});
  s.wait("waits", "W\\1.flac", "Queued, Remotely");
  s.wait("moving", "M\\2.flac", "InProgress");
  s.wait("done", "D\\3.flac", "Succeeded");
  s.wait("bad", "B\\4.flac", "Rejected");
}
// And K, refused too, whose peer's entry the daemon will not let go of (every DELETE of it fails).
void with_a_kept_entry(Scene& s) {
  four_downloads(s);
  s.f.enqueue("keeps", {"K\\5.flac"});
  s.wait("keeps", "K\\5.flac", "Rejected");
  s.f.daemon.scenario({{"faults", json::array({{{"method", "DELETE"},
                                                {"path", "/api/v0/transfers/downloads/keeps/*"},
                                                {"status", 500}}})}});
}

struct Case {
  const char* what;
  std::function<standin_testing::Config()> config;
  std::function<void(Scene&)> before;  // the daemon's downloads, then one sync writes their rows
  std::function<void(Scene&)> act;
  Lines rows, daemon;   // afterwards
  bool synced = false;  // the command brought the history up to date itself
};

standin_testing::Config plain() {
  standin_testing::Config c;
  c.scenario = {{"tick_ms", 20}, {"peers", peers()}};
  return c;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"cancel",
       plain,
       four_downloads,
       [](Scene& s) {
         for (const auto& [u, file] :
              std::vector<std::pair<std::string, std::string>>{{"waits", "W\\1.flac"},
                                                               {"moving", "M\\2.flac"},
                                                               {"done", "D\\3.flac"},
                                                               {"bad", "B\\4.flac"}})
           ASSERT_EQ(shown(app::cancel_transfer(s.f.state(), s.id_of(u, file))), "<ok>") << file;
       },
       {},
       {}},
      {"pause",
       plain,
       four_downloads,
       [](Scene& s) {
         ASSERT_EQ(shown(app::pause_transfer(s.f.state(), s.id_of("waits", "W\\1.flac"))), "<ok>");
         ASSERT_EQ(shown(app::pause_transfer(s.f.state(), s.id_of("moving", "M\\2.flac"))), "<ok>");
       },
       {"bad:B\\4.flac=failed", "done:D\\3.flac=completed", "moving:M\\2.flac=paused",
        "waits:W\\1.flac=paused"},
       {"bad:B\\4.flac=failed", "done:D\\3.flac=completed"}},
      {"resume",
       plain,
       [](Scene& s) {
         s.f.enqueue("waits", {"W\\1.flac"});
         s.wait("waits", "W\\1.flac", "Queued, Remotely");
         ASSERT_TRUE(s.sync());
         ASSERT_EQ(shown(app::pause_transfer(s.f.state(), s.id_of("waits", "W\\1.flac"))), "<ok>");
       },
       [](Scene& s) {
         ASSERT_EQ(shown(app::resume_transfer(s.f.state(), s.id_of("waits", "W\\1.flac"))), "<ok>");
       },
       {"waits:W\\1.flac=queued"},
       {"waits:W\\1.flac=queued"}},
      {"retry all",
       plain,
       four_downloads,
       [](Scene& s) {
         // The refusing peer takes requests now, and keeps them in its queue.
         json p = peers();
         p["bad"] = {{"transfer", "stall"}};
         s.f.daemon.scenario({{"peers", p}});
         auto n = app::retry_failed_transfers(s.f.state());
         ASSERT_TRUE(n.ok()) << shown(n);
         EXPECT_EQ(*n, 1u);
       },
       {"bad:B\\4.flac=queued", "done:D\\3.flac=completed", "moving:M\\2.flac=downloading",
        "waits:W\\1.flac=queued"},
       {"bad:B\\4.flac=queued", "done:D\\3.flac=completed", "moving:M\\2.flac=downloading",
        "waits:W\\1.flac=queued"}},
      {"prioritize",
       [] {
         standin_testing::Config c;
         c.download_slots = "1";
         c.scenario = {{"tick_ms", 20},
                       {"peers",
                        {{"holder", {{"transfer", "hold"}}},
                         {"remote", {{"transfer", "stall"}, {"place_in_queue", 9}}},
                         {"p", json::object()},
                         {"q", json::object()}}}};
         return c;
       },
       [](Scene& s) {
         s.f.enqueue("remote", {"R\\waits.flac"});
         s.wait("remote", "R\\waits.flac", "Queued, Remotely");
         s.f.enqueue("holder", {"H\\slot.flac"});
         s.wait("holder", "H\\slot.flac", "InProgress");
         s.f.enqueue("p", {"P\\A.flac", "P\\B.flac"});
         s.f.enqueue("q", {"Q\\T.flac"});
         s.f.enqueue("p", {"P\\C.flac"});
         for (const char* file : {"P\\A.flac", "P\\B.flac", "P\\C.flac"})
           s.wait("p", file, "Queued, Locally");
         s.wait("q", "Q\\T.flac", "Queued, Locally");
       },
       [](Scene& s) {
         auto n = app::prioritize_transfer(s.f.state(), s.id_of("q", "Q\\T.flac"));
         ASSERT_TRUE(n.ok()) << shown(n);
         EXPECT_EQ(*n, 4u);  // the order they wait in afterwards: Prioritize.* in download_queue_test
       },
       {"holder:H\\slot.flac=downloading", "p:P\\A.flac=queued", "p:P\\B.flac=queued", "p:P\\C.flac=queued",
        "q:Q\\T.flac=queued", "remote:R\\waits.flac=queued"},
       {"holder:H\\slot.flac=downloading", "p:P\\A.flac=queued", "p:P\\B.flac=queued", "p:P\\C.flac=queued",
        "q:Q\\T.flac=queued", "remote:R\\waits.flac=queued"}},
      {"clear failed",
       plain,
       with_a_kept_entry,
       [](Scene& s) {
         auto n = app::clear_transfers(s.f.state(), s.f.client(), app::ClearMode::Failed, s.hooks);
         ASSERT_TRUE(n.ok()) << shown(n);
         EXPECT_EQ(*n, 2);
       },
       {"done:D\\3.flac=completed", "moving:M\\2.flac=downloading", "waits:W\\1.flac=queued"},
       {"done:D\\3.flac=completed", "keeps:K\\5.flac=failed", "moving:M\\2.flac=downloading",
        "waits:W\\1.flac=queued"},
       true},
      {"clear finished",
       plain,
       with_a_kept_entry,
       [](Scene& s) {
         auto n = app::clear_transfers(s.f.state(), s.f.client(), app::ClearMode::Finished, s.hooks);
         ASSERT_TRUE(n.ok()) << shown(n);
         EXPECT_EQ(*n, 3);
       },
       {"moving:M\\2.flac=downloading", "waits:W\\1.flac=queued"},
       {"keeps:K\\5.flac=failed", "moving:M\\2.flac=downloading", "waits:W\\1.flac=queued"},
       true},
      {"purge",
       plain,
       four_downloads,
       [](Scene& s) {
         auto n = app::purge_transfer_history(s.f.state());
         ASSERT_TRUE(n.ok()) << shown(n);
         EXPECT_EQ(*n, 4);
       },
       // What still runs at the daemon comes back; the ended downloads do not.
       {"moving:M\\2.flac=downloading", "waits:W\\1.flac=queued"},
       {"moving:M\\2.flac=downloading", "waits:W\\1.flac=queued"}},
      {"known peers",
       plain,
       [](Scene& s) {
         s.f.enqueue("waits", {"W\\1.flac", "W\\2.flac"});
         s.f.enqueue("done", {"D\\3.flac"}, 64);
         s.wait("waits", "W\\2.flac", "Queued, Remotely");
         s.wait("done", "D\\3.flac", "Succeeded");
       },
       [](Scene& s) {
         auto peers = app::known_peers(s.f.state());
         ASSERT_TRUE(peers.ok());
         EXPECT_EQ(peers->dump(),
                   R"([{"downloads":2,"username":"waits"},{"downloads":1,"username":"done"}])");
       },
       {"done:D\\3.flac=completed", "waits:W\\1.flac=queued", "waits:W\\2.flac=queued"},
       {"done:D\\3.flac=completed", "waits:W\\1.flac=queued", "waits:W\\2.flac=queued"}},
  };
  return k;
}

TEST(HistoryAndDaemon, AgreeAfterEachControlAndNothingComesBackOverTenSyncs) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Scene s(c.config());
    c.before(s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(s.sync());
    // A monitor cycle that read the daemon's list just before the control and syncs just after it.
    const auto stale_at = static_cast<int64_t>(app::unix_ms_now());
    const auto stale = s.f.listed();
    const size_t pushed = s.pushed;
    c.act(s);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.synced) {
      EXPECT_EQ(s.pushed, pushed + 1);
      EXPECT_EQ(s.rows(), c.rows) << "right after the command";
    }
    app::sync_transfers_with(s.f.state(), stale, stale_at, s.hooks);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(s.sync());
      ASSERT_EQ(s.rows(), c.rows) << "sync " << i;
      ASSERT_EQ(s.daemon(), c.daemon) << "sync " << i;
    }
  }
}

// The marks of downloads removed while the daemon keeps listing them are kept with the history: a restart
// of the program does not bring them back, and a new request for the file shows it again.
TEST(HistoryAndDaemon, ARemovedDownloadTheDaemonKeepsStaysAwayAfterARestart) {
  Scene s(plain());
  with_a_kept_entry(s);
  ASSERT_TRUE(s.sync());
  ASSERT_TRUE(s.f.row_of("keeps", "K\\5.flac"));
  auto n = app::clear_transfers(s.f.state(), s.f.client(), app::ClearMode::Failed, s.hooks);
  ASSERT_TRUE(n.ok()) << shown(n);
  // The program starts again over the same library; the daemon still lists the refused entry.
  {
    auto conn = tb::db::open_database((s.f.lib.dir() / "library.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error().full();
    *s.f.state().db.lock() = std::move(*conn);
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s.sync());
    ASSERT_FALSE(s.f.row_of("keeps", "K\\5.flac")) << i;
  }
  ASSERT_EQ(s.daemon().size(), 4u);  // the four left: W, M, D and the kept K
  // The daemon lets go of it at last: the mark goes with the next sync, and a new download of the file
  // (its peer shares it now) is shown.
  s.f.daemon.scenario({{"faults", json::array()}});
  for (const auto& t : s.f.listed())
    if (t.username == "keeps") {
      ASSERT_TRUE(tb::slsk::cancel_and_remove_download(s.f.client(), t.username, t.id).ok());
    }
  ASSERT_TRUE(s.sync());
  json p = peers();
  p["keeps"] = {{"transfer", "stall"}};
  s.f.daemon.scenario({{"peers", p}});
  s.f.enqueue("keeps", {"K\\5.flac"});
  s.wait("keeps", "K\\5.flac", "Queued, Remotely");
  ASSERT_TRUE(s.sync());
  ASSERT_TRUE(s.f.row_of("keeps", "K\\5.flac"));
  EXPECT_EQ(s.f.row_of("keeps", "K\\5.flac")->state, "queued");
}

// A file removed from the history and asked for again at once, while its old entry may still be listed:
// the request takes the mark away, and the new download is shown even when it ends before the next sync.
TEST(HistoryAndDaemon, ARequestAgainForARemovedFileShowsItsNewDownload) {
  Scene s(plain());
  s.f.enqueue("done", {"D\\3.flac"}, 64);
  s.wait("done", "D\\3.flac", "Succeeded");
  ASSERT_TRUE(s.sync());
  ASSERT_EQ(shown(app::cancel_transfer(s.f.state(), s.id_of("done", "D\\3.flac"))), "<ok>");
  std::filesystem::remove_all(s.f.daemon.dir() / "downloads" / "D");
  auto counts = app::queue_downloads(s.f.state(), "done", {{"D\\3.flac", 64}});
  ASSERT_TRUE(counts.ok()) << shown(counts);
  EXPECT_EQ(counts->first, 1u);
  s.wait("done", "D\\3.flac", "Succeeded");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.sync());
    ASSERT_EQ(s.rows(), (Lines{"done:D\\3.flac=completed"})) << i;
  }
}

}  // namespace

// While the daemon lets go of a download being cancelled (its entry shows "Completed, Cancelled" a while),
// the syncs leave its row as it was until it goes: no passing "cancelled" state.
TEST(HistoryAndDaemon, ARowBeingCancelledKeepsItsStateUntilItGoes) {
  Scene s(plain());
  s.f.enqueue("waits", {"W\\1.flac"});
  s.wait("waits", "W\\1.flac", "Queued, Remotely");
  ASSERT_TRUE(s.sync());
  s.f.daemon.scenario({{"faults", json::array({{{"method", "DELETE"},
                                                {"path", "/api/v0/transfers/downloads/waits/*"},
                                                {"delay_ms", 300}}})}});
  std::atomic<bool> done{false};
  tb::Status cancelled = tb::Error("not run");
  std::thread cancelling([&] {
    cancelled = app::cancel_transfer(s.f.state(), s.id_of("waits", "W\\1.flac"));
    done = true;
  });
  std::set<std::string> seen;
  bool saw_cancelled_entry = false;
  while (!done) {
    for (const auto& t : s.f.listed())
      saw_cancelled_entry = saw_cancelled_entry || t.state == "Completed, Cancelled";
    ASSERT_TRUE(s.sync());
    for (const auto& r : s.f.rows()) seen.insert(r.state);
  }
  cancelling.join();
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().full();
  EXPECT_TRUE(saw_cancelled_entry);  // the daemon did show it ended before it went
  EXPECT_EQ(seen, (std::set<std::string>{"queued"}));
  ASSERT_TRUE(s.sync());
  EXPECT_TRUE(s.rows().empty());
}

// A list read before the last one synced is late and dropped; one read far earlier is a clock set back,
// and is synced (else the history would stand still until the clock caught up).
TEST(HistoryAndDaemon, ALateListIsDroppedAClockSetBackIsNot) {
  Scene s(plain());
  auto listing = [](const std::string& state) {
    tb::slsk::Transfer t;
    t.id = "1";
    t.username = "waits";
    t.filename = "W\\1.flac";
    t.size = 100;
    t.state = state;
    return std::vector<tb::slsk::Transfer>{t};
  };
  const auto now = static_cast<int64_t>(app::unix_ms_now());
  app::sync_transfers_with(s.f.state(), listing("InProgress"), now, s.hooks);
  EXPECT_EQ(s.rows(), (Lines{"waits:W\\1.flac=downloading"}));
  const size_t pushed = s.pushed;
  app::sync_transfers_with(s.f.state(), listing("Queued, Remotely"), now - 1000, s.hooks);
  EXPECT_EQ(s.rows(), (Lines{"waits:W\\1.flac=downloading"}));
  EXPECT_EQ(s.pushed, pushed);  // nor pushed
  app::sync_transfers_with(s.f.state(), listing("Queued, Remotely"), now - 600'000, s.hooks);
  EXPECT_EQ(s.rows(), (Lines{"waits:W\\1.flac=queued"}));
  EXPECT_EQ(s.pushed, pushed + 1);
}
