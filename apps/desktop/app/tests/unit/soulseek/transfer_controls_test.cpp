// Cancel, pause and resume of one history row against the daemon's stand-in: the row and the daemon's
// list agree afterwards, and a cancelled or paused download is off the daemon's list for good.
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/transfers.hpp"

using namespace tbtest;
using tb::app::cancel_transfer;
using tb::app::pause_transfer;
using tb::app::resume_transfer;

namespace {

// The tests share these three peers: downloads from "waiting" stay queued, those from "running"
// stay in progress, and those from "quick" finish. A test sets up the daemon's side with enqueue()
// and the history side with row(), independently, so either can exist without the other. It then
// calls a control with the row's id and checks the row, the daemon's list and the requests sent.
// Where the daemon's side matters, wait_for() comes before the control, because the download
// reaches its state some time after enqueue() returns.
standin_testing::Config control_peers() {
  standin_testing::Config c;
  c.scenario = {{"peers",
                 {{"waiting", {{"transfer", "stall"}, {"place_in_queue", 4}}},
                  {"running", {{"transfer", "hold"}, {"speed", 30}}},
                  {"quick", json::object()}}}};
  return c;
}

// Asks the daemon for a fresh list on each call and compares both names exactly. The state is
// ignored, so a download that has ended but was not removed still counts as listed.
bool listed(const DaemonFixture& f, const std::string& user, const std::string& file) {
  for (const auto& t : f.listed())
    if (t.username == user && t.filename == file) return true;
  return false;
}

using Control = tb::Status (*)(tb::app::AppState&, int64_t);
// The three controls share one signature, so a single loop can check the rules common to them; the
// text names the control in a failure message.
const std::vector<std::pair<const char*, Control>> kControls = {
    {"cancel", cancel_transfer}, {"pause", pause_transfer}, {"resume", resume_transfer}};

TEST(TransferControls, RowCheckComesFirstThenTheDaemonCheck) {
  DaemonFixture f(control_peers());
  const int64_t id = f.row("quick", "Q\\a.flac");
  f.disconnect();
  for (const auto& [what, control] : kControls) {
    // No daemon is connected here either, yet the missing row is what gets reported. That fixes
    // the order of the two checks.
    EXPECT_EQ(shown(control(f.state(), id + 1000)), "transfer not found") << what;
    EXPECT_EQ(shown(control(f.state(), id)), tb::app::kSlskNotRunning) << what;
  }
  EXPECT_TRUE(f.daemon.requests("/api/v0/").empty());
  EXPECT_EQ(f.rows().size(), 1u);
}

TEST(TransferControls, CancelTakesTheDownloadOffTheDaemonAndDeletesTheRow) {
  DaemonFixture f(control_peers());
  f.enqueue("waiting", {"W\\one.flac"});
  ASSERT_TRUE(f.wait_for("waiting", "W\\one.flac", "Queued, Remotely"));
  const int64_t id = f.row("waiting", "W\\one.flac");
  // Read before the cancel, since the entry is gone from the list afterwards.
  const std::string daemon_id = f.listed()[0].id;

  ASSERT_TRUE(cancel_transfer(f.state(), id).ok());
  EXPECT_TRUE(f.rows().empty());
  EXPECT_FALSE(listed(f, "waiting", "W\\one.flac"));
  // Cancelled first, removed once the daemon had ended it.
  const auto deletes = f.targets("DELETE", "/api/v0/transfers/downloads/");
  // Only the first and last requests are fixed; the lower bound allows the removal to be sent more
  // than once while the daemon is still ending the download.
  ASSERT_GE(deletes.size(), 2u);
  EXPECT_EQ(deletes.front(), "/api/v0/transfers/downloads/waiting/" + daemon_id);
  EXPECT_EQ(deletes.back(), "/api/v0/transfers/downloads/waiting/" + daemon_id + "?remove=true");
}

// The monitor lists the daemon's downloads, then writes: a list read before a cancel took the download
// off must not bring the deleted row back. Once a list no longer has it, its mark goes.
TEST(TransferControls, ASyncOfAListFromBeforeTheCancelBringsNothingBack) {
  DaemonFixture f(control_peers());
  f.enqueue("running", {"R\\one.flac"});
  ASSERT_TRUE(f.wait_for("running", "R\\one.flac", "InProgress"));
  const int64_t id = f.row("running", "R\\one.flac", "downloading");
  // The time is taken before the list is read, so it is no later than the list and lies before the
  // cancel that follows.
  const auto before_at = static_cast<int64_t>(tb::app::unix_ms_now());
  const auto before = f.listed();

  ASSERT_TRUE(cancel_transfer(f.state(), id).ok());
  // Plays a monitor that listed the download, lost the race to the cancel, and writes only now.
  tb::app::sync_transfers_with(f.state(), before, before_at, {});
  EXPECT_TRUE(f.rows().empty());
  // The lambda holds the database lock only until it returns, leaving it free for the next sync.
  auto marks = [&] {
    auto conn = f.state().db.lock();
    return tb::db::transfer_removals(*conn)->size();
  };
  // The mark outlives this sync because the old list still names the download; without it, another
  // late list could restore the row.
  EXPECT_EQ(marks(), 1u);
  // The clock counts whole milliseconds, so without the added 1 this time could equal the mark's.
  const auto now_at = static_cast<int64_t>(tb::app::unix_ms_now()) + 1;  // surely after the mark
  tb::app::sync_transfers_with(f.state(), f.listed(), now_at, {});
  EXPECT_TRUE(f.rows().empty());
  EXPECT_EQ(marks(), 0u);
}

TEST(TransferControls, CancelOfARowTheDaemonNoLongerListsOnlyDeletesTheRow) {
  DaemonFixture f(control_peers());
  // Nothing was enqueued, so the row has no counterpart on the daemon. The cancel still succeeds,
  // and sends no DELETE for an entry it did not find.
  const int64_t id = f.row("quick", "Q\\gone.flac", "completed");
  ASSERT_TRUE(cancel_transfer(f.state(), id).ok());
  EXPECT_TRUE(f.rows().empty());
  EXPECT_TRUE(f.targets("DELETE", "/api/v0/transfers/").empty());
}

TEST(TransferControls, CancelOfACompletedRowRemovesTheDaemonEntryAndKeepsTheFile) {
  DaemonFixture f(control_peers());
  f.enqueue("quick", {"Music\\Album\\song.flac"}, 64);
  ASSERT_TRUE(f.wait_for("quick", "Music\\Album\\song.flac", "Succeeded"));
  const auto file = f.daemon.dir() / "downloads" / "Album" / "song.flac";
  // The daemon moves the finished file into the download folder a moment after its state.
  ASSERT_TRUE(f.daemon.wait_state([&](const json&) { return std::filesystem::exists(file); }));
  const int64_t id = f.row("quick", "Music\\Album\\song.flac", "completed");
  ASSERT_TRUE(cancel_transfer(f.state(), id).ok());
  EXPECT_FALSE(listed(f, "quick", "Music\\Album\\song.flac"));
  EXPECT_TRUE(f.rows().empty());
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(TransferControls, AnEntryOfAUserDifferingInCaseIsNotTouched) {
  DaemonFixture f(control_peers());
  f.enqueue("waiting", {"W\\case.flac"});
  ASSERT_TRUE(f.wait_for("waiting", "W\\case.flac", "Queued"));
  // The row says "Waiting" and the daemon's entry says "waiting". User names are matched with
  // case, so the cancel deletes the row and leaves the other user's download alone.
  const int64_t id = f.row("Waiting", "W\\case.flac");
  ASSERT_TRUE(cancel_transfer(f.state(), id).ok());
  EXPECT_TRUE(listed(f, "waiting", "W\\case.flac"));
  EXPECT_TRUE(f.targets("DELETE", "/api/v0/transfers/").empty());
}

TEST(TransferControls, PauseStopsTheDownloadAndKeepsWhatArrived) {
  DaemonFixture f(control_peers());
  f.enqueue("running", {"R\\big.flac"}, 100000);
  ASSERT_TRUE(f.wait_for("running", "R\\big.flac", "InProgress"));
  // The distinct values show which fields a pause writes: the state becomes paused and the speed
  // drops from 600 to 0, while the 4000 bytes and the local path stay.
  const int64_t id = f.row({.username = "running",
                            .filename = "R\\big.flac",
                            .size_bytes = 100000,
                            .bytes_transferred = 4000,
                            .speed_bps = 600,
                            .state = "downloading",
                            .local_path = "/somewhere"});
  ASSERT_TRUE(pause_transfer(f.state(), id).ok());
  auto after = f.row_of("running", "R\\big.flac");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, id);
  EXPECT_EQ(after->state, "paused");
  EXPECT_EQ(after->speed_bps, 0u);
  EXPECT_EQ(after->bytes_transferred, 4000u);
  EXPECT_EQ(after->local_path, "/somewhere");
  EXPECT_FALSE(listed(f, "running", "R\\big.flac"));

  // A row the daemon does not list is paused all the same.
  const int64_t other = f.row("quick", "Q\\unlisted.flac", "queued");
  ASSERT_TRUE(pause_transfer(f.state(), other).ok());
  EXPECT_EQ(f.row_of("quick", "Q\\unlisted.flac")->state, "paused");
}

// The interface replaces its download list with each sync's: a paused download, which the daemon no
// longer lists, and an ended one it has let go of are in it all the same, as stored.
TEST(TransferControls, ASyncAfterAPauseStillSendsThePausedRow) {
  DaemonFixture f(control_peers());
  f.enqueue("running", {"R\\big.flac"}, 100000);
  ASSERT_TRUE(f.wait_for("running", "R\\big.flac", "InProgress"));
  const int64_t id = f.row("running", "R\\big.flac", "downloading");
  // This row was never on the daemon, so the sync can get it only from the database.
  f.row("quick", "Q\\gone.flac", "cancelled");
  ASSERT_TRUE(pause_transfer(f.state(), id).ok());
  // A precondition: if the daemon still listed the download, the sync could send it from that list
  // and the test would prove nothing.
  ASSERT_FALSE(listed(f, "running", "R\\big.flac"));

  std::vector<tb::Json> sent;
  tb::app::SyncHooks hooks;
  hooks.emit = [&](std::string_view, const tb::Json& payload) { sent.push_back(payload); };
  ASSERT_TRUE(tb::app::sync_from_daemon(f.state(), f.client(), hooks));
  // One sync pushes one event that carries the whole list.
  ASSERT_EQ(sent.size(), 1u);
  std::map<std::string, std::string> states;
  // Keying by user name works because the two rows belong to different users.
  for (const auto& r : sent[0]) states[r["username"].get<std::string>()] = r["state"].get<std::string>();
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"running", "paused"}, {"quick", "cancelled"}}));
  // The map would hide a row sent twice; comparing the sizes catches it.
  EXPECT_EQ(sent[0].size(), f.rows().size());
}

TEST(TransferControls, ResumeSendsTheFileAgainAndKeepsTheRowsCounts) {
  DaemonFixture f(control_peers());
  // The counts, the error and the end time are all filled in, so the checks can tell what a resume
  // resets: the state and the error change, the rest stays as stored.
  const int64_t id = f.row({.username = "waiting",
                            .filename = "W\\failed.flac",
                            .size_bytes = 777,
                            .bytes_transferred = 300,
                            .speed_bps = 20,
                            .state = "failed",
                            .error = "Transfer failed",
                            .finished_at = 1700000000});
  ASSERT_TRUE(resume_transfer(f.state(), id).ok());
  auto after = f.row_of("waiting", "W\\failed.flac");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, id);
  EXPECT_EQ(after->state, "queued");
  EXPECT_EQ(after->error, std::nullopt);
  EXPECT_EQ(after->bytes_transferred, 300u);
  EXPECT_EQ(after->speed_bps, 20u);
  EXPECT_EQ(after->finished_at, 1700000000);
  const auto posts = f.daemon.requests("/api/v0/transfers/downloads/waiting");
  ASSERT_EQ(posts.size(), 1u);
  // The size sent to the daemon is the row's 777, as this file was never enqueued before.
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()),
            json::parse(R"([{"filename":"W\\failed.flac","size":777}])"));
  EXPECT_TRUE(listed(f, "waiting", "W\\failed.flac"));

  // The daemon still holds it: sent again, refused, and the row stays as it was.
  {
    // The state is moved away from "queued" so that a refused resume which wrote it anyway would
    // be noticed. The block frees the database lock before the resume needs it.
    auto conn = f.state().db.lock();
    ASSERT_TRUE(conn->exec("UPDATE transfers SET state = 'downloading'").ok());
  }
  EXPECT_EQ(shown(resume_transfer(f.state(), id)),
            "slskd api error: slskd rejected all 1 file(s) (no free slot or not shared)");
  EXPECT_EQ(f.row_of("waiting", "W\\failed.flac")->state, "downloading");
}

TEST(TransferControls, PauseThenResumeDownloadsTheFileAfterAll) {
  DaemonFixture f(control_peers());
  f.enqueue("waiting", {"W\\later.flac"});
  ASSERT_TRUE(f.wait_for("waiting", "W\\later.flac", "Queued, Remotely"));
  const int64_t id = f.row("waiting", "W\\later.flac");
  ASSERT_TRUE(pause_transfer(f.state(), id).ok());
  // The resume depends on this: as the test above shows, the daemon refuses a file it still lists.
  ASSERT_FALSE(listed(f, "waiting", "W\\later.flac"));
  // Right after the pause the daemon takes the file again: the earlier download has left its list.
  ASSERT_TRUE(resume_transfer(f.state(), id).ok());
  EXPECT_TRUE(f.wait_for("waiting", "W\\later.flac", "Queued, Remotely"));
  EXPECT_EQ(f.row_of("waiting", "W\\later.flac")->state, "queued");
}

TEST(TransferControls, DaemonFailuresLeaveTheRow) {
  DaemonFixture f(control_peers());
  const int64_t id = f.row("quick", "Q\\x.flac", "downloading");
  // The fault hits the listing of downloads, which cancel and pause both need before they can find
  // the entry to stop.
  f.daemon.scenario({{"faults", json::array({{{"method", "GET"},
                                              {"path", "/api/v0/transfers/downloads"},
                                              {"status", 500},
                                              {"body", "\"boom\""}}})}});
  // The quotes around boom belong to the reply's body, which is passed on unchanged. Since the
  // failed cancel keeps the row, the pause after it meets the same daemon error and not "transfer
  // not found".
  EXPECT_EQ(shown(cancel_transfer(f.state(), id)), "slskd api error: 500 Internal Server Error: \"boom\"");
  EXPECT_EQ(shown(pause_transfer(f.state(), id)), "slskd api error: 500 Internal Server Error: \"boom\"");
  EXPECT_EQ(f.row_of("quick", "Q\\x.flac")->state, "downloading");
}

}  // namespace
