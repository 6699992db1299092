// The download list as a whole against the daemon's stand-in: retry all, move to the front, the two
// clear commands, purge and the peers downloads came from.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "daemon_fixture.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/queue.hpp"

using namespace tbtest;
using tb::app::ClearMode;

namespace {

std::vector<std::string> files_of(const DaemonFixture& f) {
  std::vector<std::string> out;
  for (const auto& t : f.listed()) out.push_back(t.username + ":" + t.filename);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RetryAll, SendsEveryFailedRowOnceAndCountsWhatTheDaemonTook) {
  standin_testing::Config c;
  c.scenario = {{"peers", {{"p", {{"transfer", "stall"}}}}}};
  DaemonFixture f(c);
  auto none = tb::app::retry_failed_transfers(f.state());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(f.targets("POST", "/api/v0/transfers/").empty());

  f.row("p", "P\\1.flac", "failed");
  f.row("p", "P\\2.flac", "failed");
  f.row("p", "P\\3.flac", "failed");
  f.row("p", "P\\4.flac", "completed");
  // The daemon still runs one of them: it refuses that one as already in progress.
  f.enqueue("p", {"P\\2.flac"});
  ASSERT_TRUE(f.wait_for("p", "P\\2.flac", "Queued"));
  f.daemon.clear_log();
  auto two = tb::app::retry_failed_transfers(f.state());
  ASSERT_TRUE(two.ok()) << shown(two);
  EXPECT_EQ(*two, 2u);
  const auto posts = f.daemon.requests("/api/v0/transfers/downloads/p");
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(json::parse(p["body"].get<std::string>()).size(), 1u);
  EXPECT_EQ(files_of(f), (std::vector<std::string>{"p:P\\1.flac", "p:P\\2.flac", "p:P\\3.flac"}));
}

// One slot, held by a download that never moves; a peer that keeps a download in its own queue; four
// downloads waiting for the slot.
struct QueueScene {
  DaemonFixture f{[] {
    standin_testing::Config c;
    c.download_slots = "1";
    c.scenario = {{"peers",
                   {{"holder", {{"transfer", "hold"}, {"speed", 1}}},
                    {"remote", {{"transfer", "stall"}, {"place_in_queue", 9}}},
                    {"p", json::object()},
                    {"q", json::object()}}}};
    return c;
  }()};
  std::string remote_id;
  std::map<std::string, std::string> ids;  // file -> the daemon's id before the move
  QueueScene() {
    f.enqueue("remote", {"R\\waits.flac"});
    if (!f.wait_for("remote", "R\\waits.flac", "Queued, Remotely")) throw std::runtime_error("remote");
    f.enqueue("holder", {"H\\slot.flac"}, 1000000);
    if (!f.wait_for("holder", "H\\slot.flac", "InProgress")) throw std::runtime_error("holder");
    f.enqueue("p", {"P\\A.flac", "P\\B.flac"});
    f.enqueue("q", {"Q\\T.flac"});
    f.enqueue("p", {"P\\C.flac"});
    for (const char* file : {"P\\A.flac", "P\\B.flac", "P\\C.flac"})
      if (!f.wait_for("p", file, "Queued, Locally")) throw std::runtime_error(file);
    if (!f.wait_for("q", "Q\\T.flac", "Queued, Locally")) throw std::runtime_error("T");
    for (const auto& t : f.listed()) {
      if (t.username == "remote") remote_id = t.id;
      ids[t.filename] = t.id;
    }
    f.daemon.clear_log();
  }
  // The daemon's downloads waiting locally, in its own order.
  std::vector<std::string> local_order() const {
    std::vector<std::string> out;
    const json st = f.daemon.state();
    for (const auto& t : st["transfers"])
      if (!t["removed"].get<bool>() && t["state"] == "Queued, Locally") out.push_back(t["filename"]);
    return out;
  }
};

TEST(Prioritize, MovesTheTargetToTheFrontOfTheLocalQueueAndLeavesThePeersQueueAlone) {
  QueueScene s;
  auto& f = s.f;
  ASSERT_EQ(s.local_order(), (std::vector<std::string>{"P\\A.flac", "P\\B.flac", "Q\\T.flac", "P\\C.flac"}))
      << f.daemon.state().dump();
  const int64_t target = f.row("q", "Q\\T.flac");
  auto moved = tb::app::prioritize_transfer(f.state(), target);
  ASSERT_TRUE(moved.ok()) << shown(moved);
  EXPECT_EQ(*moved, 4u);

  // Cancelled A, B, C, then T; sent again T, A, B, C.
  std::vector<std::string> cancelled, sent;
  for (const auto& e : f.daemon.log()) {
    const std::string target_path = e["target"];
    if (e["method"] == "DELETE" && target_path.find("?remove") == std::string::npos)
      cancelled.push_back(target_path);
    if (e["method"] == "POST") sent.push_back(json::parse(e["body"].get<std::string>())[0]["filename"]);
  }
  const std::string at = "/api/v0/transfers/downloads/";
  EXPECT_EQ(cancelled,
            (std::vector<std::string>{at + "p/" + s.ids["P\\A.flac"], at + "p/" + s.ids["P\\B.flac"],
                                      at + "p/" + s.ids["P\\C.flac"], at + "q/" + s.ids["Q\\T.flac"]}));
  EXPECT_EQ(sent, (std::vector<std::string>{"Q\\T.flac", "P\\A.flac", "P\\B.flac", "P\\C.flac"}));
  ASSERT_TRUE(f.daemon.wait_state([&](const json&) { return s.local_order().size() == 4; }));
  EXPECT_EQ(s.local_order(), (std::vector<std::string>{"Q\\T.flac", "P\\A.flac", "P\\B.flac", "P\\C.flac"}));

  // The download waiting at the peer kept its place: never cancelled, still the same download.
  for (const auto& c : cancelled) EXPECT_EQ(c.find("/remote/"), std::string::npos);
  bool still = false;
  for (const auto& t : f.listed())
    still = still || (t.id == s.remote_id && t.state == "Queued, Remotely" && t.place_in_queue == 9);
  EXPECT_TRUE(still);
  // Nothing doubled, nothing lost: one listed download per file.
  EXPECT_EQ(files_of(f), (std::vector<std::string>{"holder:H\\slot.flac", "p:P\\A.flac", "p:P\\B.flac",
                                                   "p:P\\C.flac", "q:Q\\T.flac", "remote:R\\waits.flac"}));
}

TEST(Prioritize, RefusesWhatDoesNotWaitLocally) {
  QueueScene s;
  auto& f = s.f;
  struct Case {
    const char* what;
    std::string user, file;
  };
  for (const Case& c :
       {Case{"moving data", "holder", "H\\slot.flac"}, Case{"queued at the peer", "remote", "R\\waits.flac"},
        Case{"unknown to the daemon", "p", "P\\none.flac"}}) {
    const int64_t id = f.row(c.user, c.file);
    EXPECT_EQ(shown(tb::app::prioritize_transfer(f.state(), id)), "only queued downloads can be moved")
        << c.what;
  }
  EXPECT_TRUE(f.targets("DELETE", "/api/v0/transfers/").empty());
  EXPECT_TRUE(f.targets("POST", "/api/v0/transfers/").empty());
}

TEST(Prioritize, TheRowComesBeforeTheDaemonCheck) {
  DaemonFixture f;
  const int64_t id = f.row("p", "P\\x.flac");
  f.disconnect();
  EXPECT_EQ(shown(tb::app::prioritize_transfer(f.state(), id + 1)), "transfer not found");
  EXPECT_EQ(shown(tb::app::prioritize_transfer(f.state(), id)), tb::app::kSlskNotRunning);
}

// Downloads in each end state at the daemon, with their rows, and rows of the states the clear commands
// leave alone.
struct ClearScene {
  DaemonFixture f{[] {
    standin_testing::Config c;
    c.scenario = {{"peers",
                   {{"bad", {{"transfer", "reject"}}},
                    {"good", json::object()},
                    {"slow", {{"transfer", "stall"}}},
                    {"gone", {{"transfer", "stall"}}}}}};
    return c;
  }()};
  ClearScene() {
    f.enqueue("bad", {"B\\rejected.flac"});
    f.enqueue("good", {"G\\done.flac"});
    f.enqueue("slow", {"S\\waiting.flac"});
    f.enqueue("gone", {"X\\cancelled.flac"});
    if (!f.wait_for("gone", "X\\cancelled.flac", "Queued")) throw std::runtime_error("gone");
    for (const auto& t : f.listed())
      if (t.username == "gone") (void)tb::slsk::cancel_download(f.client(), t.username, t.id);
    if (!f.wait_for("bad", "B\\rejected.flac", "Rejected") ||
        !f.wait_for("good", "G\\done.flac", "Succeeded") ||
        !f.wait_for("gone", "X\\cancelled.flac", "Cancelled") ||
        !f.wait_for("slow", "S\\waiting.flac", "Queued"))
      throw std::runtime_error("scene");
    f.row("bad", "B\\rejected.flac", "failed");
    f.row("good", "G\\done.flac", "completed");
    f.row("slow", "S\\waiting.flac", "queued");
    f.row("gone", "X\\cancelled.flac", "cancelled");
    f.row("old", "O\\failed-long-ago.flac", "failed");
    f.row("mine", "M\\paused.flac", "paused");
    f.row("mine", "M\\running.flac", "downloading");
    f.daemon.clear_log();
  }
  std::vector<std::string> row_states() {
    std::vector<std::string> out;
    for (const auto& r : f.rows()) out.push_back(r.filename + "=" + r.state);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ClearTransfers, FailedModeTakesOnlyTheFailed) {
  ClearScene s;
  auto n = tb::app::clear_transfers(s.f.state(), s.f.client(), ClearMode::Failed, {});
  ASSERT_TRUE(n.ok()) << shown(n);
  EXPECT_EQ(*n, 2);
  // The sync that follows turns the running row the daemon does not list into "cancelled".
  EXPECT_EQ(s.row_states(), (std::vector<std::string>{"G\\done.flac=completed", "M\\paused.flac=paused",
                                                      "M\\running.flac=cancelled", "S\\waiting.flac=queued",
                                                      "X\\cancelled.flac=cancelled"}));
  EXPECT_EQ(files_of(s.f), (std::vector<std::string>{"gone:X\\cancelled.flac", "good:G\\done.flac",
                                                     "slow:S\\waiting.flac"}));
}

TEST(ClearTransfers, FinishedModeTakesCompletedCancelledAndFailed) {
  ClearScene s;
  auto n = tb::app::clear_transfers(s.f.state(), s.f.client(), ClearMode::Finished, {});
  ASSERT_TRUE(n.ok()) << shown(n);
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(s.row_states(), (std::vector<std::string>{"M\\paused.flac=paused", "M\\running.flac=cancelled",
                                                      "S\\waiting.flac=queued"}));
  EXPECT_EQ(files_of(s.f), (std::vector<std::string>{"slow:S\\waiting.flac"}));
  // Each removal followed the daemon's end of the download.
  EXPECT_FALSE(s.f.targets("DELETE", "/api/v0/transfers/downloads/good/").empty());
  EXPECT_NE(s.f.targets("DELETE", "/api/v0/transfers/downloads/good/").back().find("?remove=true"),
            std::string::npos);
}

// The monitor's sync may run while the daemon lets go of the failed downloads, and marks a failed row
// the daemon no longer lists "cancelled": it is cleared and counted all the same.
TEST(ClearTransfers, ASyncMeanwhileChangesNeitherTheCountNorTheOutcome) {
  ClearScene s;
  const auto before_at = static_cast<int64_t>(tb::app::unix_ms_now());
  const auto before = s.f.listed();
  s.f.daemon.scenario({{"faults", json::array({{{"method", "DELETE"},
                                                {"path", "/api/v0/transfers/downloads/bad/*"},
                                                {"delay_ms", 600}}})}});
  tb::Result<int64_t> n = tb::Error("not run");
  std::thread clearing(
      [&] { n = tb::app::clear_transfers(s.f.state(), s.f.client(), ClearMode::Failed, {}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.f.targets("DELETE", "/api/v0/transfers/downloads/bad/").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto meanwhile_at = static_cast<int64_t>(tb::app::unix_ms_now());
  tb::app::sync_transfers_with(s.f.state(), s.f.listed(), meanwhile_at, {});
  clearing.join();
  // (The sync also marked the download the daemon never listed; the clear left it alone.)
  ASSERT_TRUE(n.ok()) << shown(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(s.row_states(), (std::vector<std::string>{"G\\done.flac=completed", "M\\paused.flac=paused",
                                                      "M\\running.flac=cancelled", "S\\waiting.flac=queued",
                                                      "X\\cancelled.flac=cancelled"}));
  // Nor does a sync of a list read before the clear bring the cleared row back.
  const auto after = s.row_states();
  tb::app::sync_transfers_with(s.f.state(), before, before_at, {});
  EXPECT_EQ(s.row_states(), after);
}

TEST(ClearTransfers, AnUnreadableDaemonListStillClearsTheRows) {
  ClearScene s;
  s.f.daemon.scenario(
      {{"faults",
        json::array({{{"method", "GET"}, {"path", "/api/v0/transfers/downloads"}, {"status", 500}}})}});
  auto n = tb::app::clear_transfers(s.f.state(), s.f.client(), ClearMode::Failed, {});
  ASSERT_TRUE(n.ok()) << shown(n);
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(s.f.targets("DELETE", "/api/v0/transfers/").empty());
}

TEST(PurgeHistory, EmptiesTheHistoryAndTheDaemonsEndedDownloads) {
  ClearScene s;
  auto n = tb::app::purge_transfer_history(s.f.state());
  ASSERT_TRUE(n.ok()) << shown(n);
  EXPECT_EQ(*n, 7);
  EXPECT_TRUE(s.f.rows().empty());
  // What still runs at the daemon stays listed, and comes back with the next sync.
  EXPECT_EQ(files_of(s.f), (std::vector<std::string>{"slow:S\\waiting.flac"}));
  auto again = tb::app::purge_transfer_history(s.f.state());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  // Without a daemon it purges the rows alone.
  s.f.disconnect();
  s.f.row("a", "x", "completed");
  EXPECT_EQ(*tb::app::purge_transfer_history(s.f.state()), 1);
}

TEST(KnownPeers, CountsRowsPerUserMostFirst) {
  DaemonFixture f;
  auto empty = tb::app::known_peers(f.state());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(), "[]");
  f.row("b", "1");
  f.row("a", "1");
  f.row("a", "2");
  f.row("A", "3");
  auto peers = tb::app::known_peers(f.state());
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].dump(), R"({"downloads":2,"username":"a"})");
  EXPECT_EQ((*peers)[1]["downloads"], 1);
  EXPECT_EQ((*peers)[2]["downloads"], 1);
}

TEST(ListTransfers, AnswersTheRowsNewestFirst) {
  DaemonFixture f;
  f.row("a", "first");
  f.row("a", "second");
  auto list = tb::app::list_transfers(f.state());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["filename"], "second");
  EXPECT_EQ((*list)[0].begin().key(), "id");
}

}  // namespace
