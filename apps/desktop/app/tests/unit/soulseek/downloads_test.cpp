// Download requests against the stand-in daemon: what is sent, what is skipped and why, the history rows,
// and the daemon's refusals.
#include <filesystem>

#include "slsk_fixture.hpp"
#include "tb/app/soulseek/downloads.hpp"

namespace tbtest {
namespace {

namespace fs = std::filesystem;
using tb::app::queue_downloads;
using Files = std::vector<tb::slsk::DownloadRequest>;
using Counts = std::pair<uint64_t, uint64_t>;

// Drives the download request calls against a scripted daemon and compares up to three views of
// the outcome: the returned pair of sent and skipped counts, the POST bodies in the daemon's
// request log, and the rows of the transfers table. A fixture test calls start with its peers, and
// with faults when the daemon has to refuse, before it asks for files. The log builds up during a
// test, so preparation that queues something is cleared from it before the request being measured.
// The last test starts no daemon and sends malformed arguments through the command layer.
class DownloadRequests : public SlskFixture {
 protected:
  // The file lists of the enqueue requests sent for `user`, as the daemon received them.
  std::vector<json> enqueues(const std::string& user = "alice") {
    std::vector<json> out;
    // Other methods on this path are left out. The log holds each body as text, so it is parsed
    // here into the list of files it carried.
    for (const auto& e : daemon->requests("/api/v0/transfers/downloads/" + user))
      if (e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  // The two 01.flac entries differ only in their last folder, which is the part that has to keep
  // them apart on disk.
  json alice_files() {
    return json::array({{{"filename", "Music\\Album\\CD1\\01.flac"}, {"size", 100}},
                        {{"filename", "Music\\Album\\CD2\\01.flac"}, {"size", 200}},
                        {{"filename", "Music\\Other\\02.mp3"}, {"size", 300}}});
  }
};

TEST_F(DownloadRequests, TwoDiscsSameTrackNameAreTwoDownloadsAndBothLand) {
  start(json{{"alice", peer_with(alice_files())}});
  auto r = queue_downloads(lib.state(), "alice",
                           Files{{"Music\\Album\\CD1\\01.flac", 100}, {"Music\\Album\\CD2\\01.flac", 200}});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The first number counts files sent, the second files skipped.
  EXPECT_EQ(*r, (Counts{2, 0}));
  // Both files travel in one request, not one request each.
  ASSERT_EQ(enqueues().size(), 1u);
  // Comparing the text pins the order of the files and shows that nothing but name and size is
  // sent for each.
  EXPECT_EQ(
      enqueues()[0].dump(),
      R"([{"filename":"Music\\Album\\CD1\\01.flac","size":100},{"filename":"Music\\Album\\CD2\\01.flac","size":200}])");
  // The rows exist as soon as the call returns, with the full remote path as the filename and no
  // progress, error or local path yet.
  EXPECT_EQ(
      rows("SELECT username, filename, size_bytes, bytes_transferred, speed_bps, state, error, local_path, "
           "finished_at FROM transfers ORDER BY id"),
      (std::vector<std::string>{"alice|Music\\Album\\CD1\\01.flac|100|0|0|queued|NULL|NULL|NULL",
                                "alice|Music\\Album\\CD2\\01.flac|200|0|0|queued|NULL|NULL|NULL"}));
  const fs::path dl = daemon->dir() / "downloads";
  // The daemon keeps only the last remote folder, so Music\Album\CD1\01.flac lands in
  // downloads/CD1/01.flac. The transfers go on after the call has returned, hence the polling.
  EXPECT_TRUE(
      eventually([&] { return fs::exists(dl / "CD1" / "01.flac") && fs::exists(dl / "CD2" / "01.flac"); }));
}

TEST_F(DownloadRequests, SkipsWhatIsOnItsWayDownloadedPresentOrAskedForTwice) {
  start(json{{"alice", peer_with(alice_files())}, {"bob", peer_with(alice_files())}});
  // On the daemon for alice (in any state), a history row of each kind, a file in the download folder.
  ASSERT_TRUE(queue_downloads(lib.state(), "alice", Files{{"Music\\Other\\02.mp3", 300}}).ok());
  {
    // The block limits how long this connection is held, so that it is released before
    // queue_downloads works on the same database.
    auto conn = lib.state().db.lock();
    ASSERT_TRUE(conn->exec("INSERT INTO transfers (username, filename, state) VALUES "
                           "('alice', 'p\\done.flac', 'completed'), ('alice', 'p\\paused.flac', 'paused'), "
                           "('alice', 'p\\failed.flac', 'failed'), ('Alice', 'p\\other-user.flac', 'queued')")
                    .ok());
  }
  // This file gets no history row and is unknown to the daemon, so only a look at the disk can
  // find it.
  fs::create_directories(daemon->dir() / "downloads" / "Here");
  // The accented letter makes the later match depend on case folding beyond ASCII.
  tbtest::spit(daemon->dir() / "downloads" / "Here" / "Già.FLAC", "x");
  // Drops the POST made as preparation, so that the log holds only the request under test.
  daemon->clear_log();

  // The order matters for the two Fresh entries: the first claims the place on disk and the second
  // is the one skipped.
  const Files asked = {
      {"Music\\Other\\02.mp3", 300},  // listed by the daemon
      {"p\\done.flac", 1},            // completed row
      {"p\\paused.flac", 1},          // paused row
      {"p\\failed.flac", 1},          // only a failed row: sent again
      {"p\\other-user.flac", 1},      // another user's row (case counts): sent
      {"x\\here\\giÀ.flac", 1},       // the folder and name of a downloaded file, another case
      {"y\\Here\\già.flac", 1},       // the same place from another remote folder
      {"z\\Fresh\\a.mp3", 1},         // sent
      {"w\\fresh\\A.MP3", 1},         // the same place as the one before
      {"v\\Elsewhere\\a.mp3", 1},     // same leaf, another folder: sent
  };
  auto r = queue_downloads(lib.state(), "alice", asked);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Ten files asked for: four sent and six skipped, and a repeat within the same call counts as
  // skipped like the rest.
  EXPECT_EQ(*r, (Counts{4, 6}));
  const auto sent_lists = enqueues();
  ASSERT_EQ(sent_lists.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& f : sent_lists[0]) sent.push_back(f["filename"]);
  // The files that remain keep the order in which they were asked for.
  EXPECT_EQ(sent, (std::vector<std::string>{"p\\failed.flac", "p\\other-user.flac", "z\\Fresh\\a.mp3",
                                            "v\\Elsewhere\\a.mp3"}));
  // A single result shows that the failed row was taken over and set back to queued, with no
  // second row beside it.
  EXPECT_EQ(rows("SELECT state FROM transfers WHERE filename = 'p\\failed.flac'"),
            std::vector<std::string>{"queued"});
  // The rows are the peer's own: alice's completed file is new from bob.
  auto b = queue_downloads(lib.state(), "bob", Files{{"p\\done.flac", 1}});
  ASSERT_TRUE(b.ok()) << b.error().full();
  EXPECT_EQ(*b, (Counts{1, 0}));
}

TEST_F(DownloadRequests, NothingLeftToSendMakesNoEnqueue) {
  start(json{{"alice", peer_with(alice_files())}});
  // An empty list is a success with nothing counted, not an error.
  auto none = queue_downloads(lib.state(), "alice", Files{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (Counts{0, 0}));
  ASSERT_TRUE(queue_downloads(lib.state(), "alice", Files{{"Music\\Other\\02.mp3", 300}}).ok());
  // The second file of the next call is skipped because of what is on disk, so the first download
  // must have landed before that call.
  ASSERT_TRUE(eventually([&] { return fs::exists(daemon->dir() / "downloads" / "Other" / "02.mp3"); }));
  daemon->clear_log();
  // Listed by the daemon, and landed where the second one would land.
  auto again =
      queue_downloads(lib.state(), "alice", Files{{"Music\\Other\\02.mp3", 300}, {"q\\Other\\02.mp3", 3}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (Counts{0, 2}));
  EXPECT_TRUE(enqueues().empty());
  EXPECT_EQ(daemon->requests("/api/v0/transfers/downloads").size(), 1u);  // the list was still read
}

TEST_F(DownloadRequests, ARefusedRequestWritesNothing) {
  struct Case {
    // Holds only the status and body of the answer; the loop adds the method and path that select
    // the request.
    json fault;
    std::string answer;
  };
  // The first answer has a success status but enqueues nothing and fails both files, which must
  // still come out as an error. In the second, the daemon's body is carried into the message as it
  // stands, quotes included.
  const std::vector<Case> cases = {
      {{{"status", 201},
        {"body", {{"enqueued", json::array()}, {"failed", json::array({json::object(), json::object()})}}}},
       "slskd api error: slskd rejected all 2 file(s) (no free slot or not shared)"},
      {{{"status", 500}, {"body", "\"user is offline\""}},
       "slskd api error: 500 Internal Server Error: \"user is offline\""},
  };
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/v0/transfers/downloads/alice";
    // Each case starts the daemon with its own fault.
    start(json{{"alice", peer_with(alice_files())}}, json{{"faults", json::array({fault})}});
    auto r = queue_downloads(lib.state(), "alice", Files{{"a\\1.mp3", 1}, {"a\\2.mp3", 2}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.answer);
    // No row may stay behind as queued for a request the daemon turned down.
    EXPECT_TRUE(rows("SELECT id FROM transfers").empty());
  }
}

TEST_F(DownloadRequests, APartialRefusalCountsEveryFileSent) {
  // The answer reports one file enqueued and one failed, but its empty objects do not say which is
  // which.
  json fault = {
      {"method", "POST"},
      {"path", "/api/v0/transfers/downloads/alice"},
      {"status", 201},
      {"body", {{"enqueued", json::array({json::object()})}, {"failed", json::array({json::object()})}}}};
  start(json{{"alice", peer_with(alice_files())}}, json{{"faults", json::array({fault})}});
  auto r = queue_downloads(lib.state(), "alice", Files{{"a\\1.mp3", 1}, {"a\\2.mp3", 2}});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The failed file counts as sent, not as skipped, and both rows start as queued.
  EXPECT_EQ(*r, (Counts{2, 0}));
  EXPECT_EQ(rows("SELECT state FROM transfers"), (std::vector<std::string>{"queued", "queued"}));
}

TEST_F(DownloadRequests, ABusyDaemonIsAskedAgain) {
  // The fault answers the first two POSTs with 429 and then stops applying, so the third attempt
  // gets through.
  json fault = {{"method", "POST"},
                {"path", "/api/v0/transfers/downloads/alice"},
                {"status", 429},
                {"body", "\"Only two concurrent operations are permitted\""},
                {"times", 2}};
  start(json{{"alice", peer_with(alice_files())}}, json{{"faults", json::array({fault})}});
  auto r = queue_downloads(lib.state(), "alice", Files{{"Music\\Other\\02.mp3", 300}});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The retries do not add to the count: one file was asked for and one is reported.
  EXPECT_EQ(*r, (Counts{1, 0}));
  // Two refused attempts and the accepted one.
  EXPECT_EQ(enqueues().size(), 3u);
}

// One name that climbs out of its folder would make the daemon refuse the whole request: it is refused
// here by name and the others go out.
TEST_F(DownloadRequests, AnUnsafeNameIsRefusedAndTheOthersQueued) {
  json files = alice_files();
  // The peer does share this file, so its absence from the request comes from the check of the
  // name and not from the peer.
  files.push_back({{"filename", "Music\\..\\..\\evil.exe"}, {"size", 5}});
  start(json{{"alice", peer_with(files)}});
  auto r = tb::app::download_answer(lib.state(), "alice",
                                    Files{{"Music\\Album\\CD1\\01.flac", 100},
                                          {"Music\\..\\..\\evil.exe", 5},
                                          {"Music\\Other\\02.mp3", 300}});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The answer is an array of files sent, files skipped and the refused names, so a refused name
  // is not counted as skipped.
  EXPECT_EQ(r->dump(), R"([2,0,["Music\\..\\..\\evil.exe"]])");
  ASSERT_EQ(enqueues().size(), 1u);
  EXPECT_EQ(enqueues()[0].size(), 2u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM transfers WHERE filename LIKE '%evil%'"),
            std::vector<std::string>{"0"});

  // Only unsafe names: a plain error, nothing sent.
  auto only = tb::app::download_answer(lib.state(), "alice", Files{{"..\\x.flac", 1}});
  // With no acceptable name left the call fails, where a mixed list succeeds and reports the
  // refused names.
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message(),
            "refused: the file name \"..\\x.flac\" would climb out of the download folder");
  // Still the one request from the first call, as the log was not cleared in between.
  EXPECT_EQ(enqueues().size(), 1u);

  struct Case {
    const char* path;
    bool unsafe;
  };
  // Only a whole component of two dots is unsafe, with either slash as separator. In ..b and a...
  // the dots are part of a longer name and pass, while an empty path is refused.
  for (const Case& c : {Case{"a\\..\\b", true}, Case{"../b", true}, Case{"..", true}, Case{"", true},
                        Case{"a\\..b\\c", false}, Case{"a...\\b", false}, Case{"Music\\x.flac", false}})
    EXPECT_EQ(tb::app::unsafe_remote_path(c.path), c.unsafe) << c.path;
}

TEST(DownloadArguments, AreRefusedBeforeAnyWork) {
  Library lib;
  struct Case {
    json files;
  };
  // Each entry breaks one rule: a negative size, a fractional size, no size, no name, a name that
  // is a number, an object in place of the list, and a bare string.
  const std::vector<json> bad = {
      json::array({{{"filename", "a"}, {"size", -1}}}),
      json::array({{{"filename", "a"}, {"size", 1.5}}}),
      json::array({{{"filename", "a"}}}),
      json::array({{{"size", 1}}}),
      json::array({{{"filename", 7}, {"size", 1}}}),
      json{{"filename", "a"}, {"size", 1}},
      "a",
  };
  for (const auto& files : bad) {
    auto a = lib.call("slsk_download", {{"username", "alice"}, {"files", files}});
    ASSERT_FALSE(a.ok) << files.dump();
    // rfind from position 0 tests for a prefix, which leaves the reason after the colon free to
    // vary.
    EXPECT_EQ(a.error.rfind("invalid args `files` for command `slsk_download`: ", 0), 0u) << a.error;
  }
  // The file list is valid here, though empty, so the complaint has to be about the missing
  // username.
  auto no_user = lib.call("slsk_download", {{"files", json::array()}});
  EXPECT_EQ(no_user.error.rfind("invalid args `username` for command `slsk_download`: ", 0), 0u)
      << no_user.error;
}

}  // namespace
}  // namespace tbtest
