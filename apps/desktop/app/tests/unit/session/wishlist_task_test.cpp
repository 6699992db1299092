// The wishlist task against the stand-in daemon: the order of its searches, its pick, the library and
// download checks, what it writes and pushes, its wait for the login, and one task per daemon session.
#include <future>

#include "../log_capture.hpp"
#include "../soulseek/slsk_fixture.hpp"
#include "tb/app/events.hpp"
#include "tb/app/session/wishlist_task.hpp"

namespace tbtest {
namespace {

using tb::app::WishlistTiming;
using tb::db::WishlistEntry;
using tb::slsk::SearchFile;
using tb::slsk::SearchResult;

WishlistTiming quick() {
  WishlistTiming t;
  t.entry_pause = std::chrono::milliseconds(50);
  t.pass_pause = std::chrono::hours(1);
  t.login_look = std::chrono::milliseconds(100);  // 60 looks: 6 s, past the daemon's login after a start
  return t;
}

TEST(WishlistPick, ScoresAudioFilesThatMeetTheCriteria) {
  const std::vector<SearchResult> results = {
      {"a",
       0,
       true,
       {{"Music\\Movie.mkv", 700'000'000, {}, {}},  // not a sound file
        {"Music\\Album.zip", 300'000'000, {}, {}},
        {"Music\\Bar.mp3", 10'485'760, 320, 200},        // 320 000 + 10 240 = 330 240
        {"Music\\Bar (big).mp3", 52'428'800, 256, 200},  // 256 000 + 51 200 = 307 200
        {"Music\\Bar.flac", 31'457'280, {}, 200},        // 30 720
        {"Music\\Bar.FLAC", 31'457'280, {}, 200},        // the same score: the first stays
        {"Music\\Bar.wv", 20'971'520, 900, 200},         // 900 000 + 20 480
        {"Music\\Bar.wavpack", 90'000'000, 2000, 200},
        {"Music\\Bar.aif", 90'000'000, 2000, 200},
        {"Music\\Album.flac\\readme", 90'000'000, 2000, 200}}},  // the only "." is a folder's
      {"b", 0, true, {{"x/Bar.ogg", 10'485'760, 320, 200}}},     // ties with a's mp3: a's stays
  };
  struct Case {
    const char* what;
    WishlistEntry e;
    std::optional<std::string> file;
  };
  WishlistEntry any;
  WishlistEntry lossless;
  lossless.lossless_only = true;
  WishlistEntry rate320;
  rate320.min_bitrate = 320;
  WishlistEntry exact;
  exact.min_size = 31'457'280;
  exact.max_size = 31'457'280;
  WishlistEntry none;
  none.min_size = 1'000'000'000;
  WishlistEntry small;
  small.max_size = 10'485'760;
  const std::vector<Case> cases = {
      {"best available", any, "Music\\Bar.wv"},   {"lossless", lossless, "Music\\Bar.wv"},
      {"at least 320", rate320, "Music\\Bar.wv"}, {"exactly one size", exact, "Music\\Bar.flac"},
      {"nothing that large", none, std::nullopt}, {"small", small, "Music\\Bar.mp3"},
  };
  for (const auto& c : cases) {
    auto p = tb::app::pick_wishlist_file(c.e, results);
    EXPECT_EQ(p ? std::optional<std::string>(p->filename) : std::nullopt, c.file) << c.what;
  }
  // Without the .wv the 320 kbit/s mp3 beats the bigger 256 kbit/s one.
  auto without_wv = results;
  without_wv[0].files.erase(without_wv[0].files.begin() + 6);
  auto p = tb::app::pick_wishlist_file(any, without_wv);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename, "Music\\Bar.mp3");
  EXPECT_EQ(p->username, "a");
  EXPECT_EQ(p->score, 330'240u);
  // A file without a bit rate fails a minimum bit rate, and scores by size without one.
  auto q = tb::app::pick_wishlist_file(rate320, {{"c", 0, true, {{"c\\Bar.flac", 50'000'000, {}, {}}}}});
  EXPECT_FALSE(q);
  auto lossless_pick =
      tb::app::pick_wishlist_file(lossless, {{"c", 0, true, {{"c\\Bar.flac", 50'000'000, {}, {}}}}});
  ASSERT_TRUE(lossless_pick);
  EXPECT_EQ(lossless_pick->score, 50'000'000u / 1024);
}

TEST(WishlistCriteria, NameEachCriterionOrBestAvailable) {
  struct Case {
    bool lossless;
    std::optional<uint32_t> rate;
    std::optional<uint64_t> min, max;
    const char* text;
  };
  const std::vector<Case> cases = {
      {true, 320, 5'242'880, {}, "lossless, ≥320 kbps, ≥5 MB"},
      {false, {}, 1'500'000, {}, "≥1 MB"},
      {false, {}, {}, 10'485'759, "≤9 MB"},
      {false, 0, {}, {}, "≥0 kbps"},
      {false, {}, {}, {}, "best available"},
  };
  for (const auto& c : cases) {
    WishlistEntry e;
    e.lossless_only = c.lossless;
    e.min_bitrate = c.rate;
    e.min_size = c.min;
    e.max_size = c.max;
    EXPECT_EQ(tb::app::wishlist_criteria_text(e), c.text);
  }
}

class WishlistTask : public SlskFixture {
 protected:
  int64_t add(const std::string& title, std::optional<std::string> artist, int64_t created_at,
              bool lossless = false, bool enabled = true) {
    auto id = tb::db::insert_wishlist_entry(*lib.state().db.lock(),
                                            tb::db::NewWishlistEntry{title, artist, {}, lossless, {}, {}});
    EXPECT_TRUE(id.ok());
    lib.sql("UPDATE wishlist SET created_at = " + std::to_string(created_at) +
            ", enabled = " + (enabled ? "1" : "0") + " WHERE id = " + std::to_string(*id));
    return *id;
  }
  std::vector<std::string> searched() {
    std::vector<std::string> out;
    for (const auto& e : daemon->requests("/api/v0/searches"))
      if (e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>())["searchText"]);
    return out;
  }
  // The POSTed searches of `text`.
  size_t searches_of(const std::string& text) {
    const auto all = searched();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  bool server_connection(bool connected) {
    auto r = daemon->call("POST", "/__test/server", json{{"connected", connected}}.dump());
    return r.ok() && r->status == 204;
  }
  std::vector<std::string> wishlist_warnings(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.copy())
      if (l.find("wishlist") != std::string::npos && l.find(" WARN ") != std::string::npos) out.push_back(l);
    return out;
  }
  std::vector<json> enqueued() {
    std::vector<json> out;
    for (const auto& e : daemon->requests("/api/v0/transfers/downloads/"))
      if (e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  // Runs the task of `session` on a thread of its own.
  std::shared_future<void> run(uint64_t session, WishlistTiming t = quick()) {
    tasks_.push_back(std::async(std::launch::async, [this, session, t] {
                       tb::app::run_wishlist(lib.state(), session, t);
                     }).share());
    return tasks_.back();
  }
  // Ends a task between its passes: another session's daemon is stored.
  void end_task(std::shared_future<void>& f, uint64_t other) {
    store(other);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // A test that failed with a task still running ends it: without a daemon stored it stops.
  void TearDown() override {
    lib.state().sidecar.lock()->reset();
    for (auto& f : tasks_) f.wait();
  }

 private:
  std::vector<std::shared_future<void>> tasks_;
};

TEST_F(WishlistTask, APassSearchesNewestFirstDownloadsTheBestAndTellsTheInterface) {
  start(json{
      {"alice", peer_with(json::array({{{"filename", "Music\\Foo\\Foo - Bar.flac"}, {"size", 30'000'000}},
                                       {{"filename", "Music\\Foo\\Foo - Bar.mkv"}, {"size", 900'000'000}},
                                       {{"filename", "Music\\Have\\Have It.mp3"}, {"size", 5}},
                                       {{"filename", "Music\\Solo\\Solo.mp3"}, {"size", 5}}}))}});
  record_events();
  lib.add({"/m/have.mp3", "have it", std::string("Someone")});
  const int64_t bar = add("Bar", "Foo", 300, true);
  const int64_t have = add("Have It", std::nullopt, 200);
  add("Solo", std::string(""), 100, false, false);  // disabled
  const int64_t none = add("Nowhere", std::string(""), 50);
  auto task = run(1);
  ASSERT_TRUE(eventually([&] {
    return !rows("SELECT 1 FROM wishlist WHERE id = " + std::to_string(none) +
                 " AND last_checked IS NOT NULL")
                .empty();
  }));
  end_task(task, 2);

  EXPECT_EQ(searched(),
            (std::vector<std::string>{"Foo Bar", "Have It", "Nowhere"}));  // empty artist: title alone
  const auto sent = enqueued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"([{"filename":"Music\\Foo\\Foo - Bar.flac","size":30000000}])");
  // The hit: both marks in the same second; a "queued" row for the download.
  EXPECT_EQ(rows("SELECT last_checked = last_hit FROM wishlist WHERE id = " + std::to_string(bar)),
            std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT last_checked IS NOT NULL, last_hit IS NULL FROM wishlist WHERE id IN (" +
                 std::to_string(have) + "," + std::to_string(none) + ")"),
            (std::vector<std::string>{"1|1", "1|1"}));
  EXPECT_EQ(rows("SELECT username, filename, state FROM transfers"),
            std::vector<std::string>{"alice|Music\\Foo\\Foo - Bar.flac|queued"});
  auto hits = events_named(std::string(tb::app::event::kWishlistHit));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(
      tb::json::dump(hits[0].second),
      R"({"criteria":"lossless","filename":"Music\\Foo\\Foo - Bar.flac","title":"Bar","username":"alice"})");
  // The task's searches are not the user's: no history, no presence.
  EXPECT_TRUE(rows("SELECT query FROM searches").empty());
  EXPECT_TRUE(lib.state().soulseek.peer_seen.lock()->empty());
}

TEST_F(WishlistTask, OneFileOverTwoDaemonStartsAndOneTaskPerSession) {
  start(json{{"alice", peer_with(json::array({{{"filename", "Music\\Foo\\Bar.mp3"}, {"size", 4000}}}))}});
  record_events();
  const int64_t id = add("Bar", std::nullopt, 100);
  auto first = run(1);
  ASSERT_TRUE(eventually([&] { return enqueued().size() == 1; }));
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(daemon->dir() / "downloads" / "Foo" / "Bar.mp3"); }));
  // The daemon is started again (the download folder is not a music folder): a new session, a new task.
  lib.state().sidecar.lock()->reset();
  ASSERT_TRUE(daemon->restart());
  lib.sql("UPDATE transfers SET state = 'completed'");
  lib.sql("UPDATE wishlist SET last_hit = NULL, last_checked = NULL");
  store(2);
  // The first session's task gives way as soon as it sees the second session.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto second = run(2);
  ASSERT_TRUE(eventually([&] {
    return !rows("SELECT 1 FROM wishlist WHERE last_checked IS NOT NULL AND id = " + std::to_string(id))
                .empty();
  }));
  end_task(second, 3);
  EXPECT_EQ(searched().size(), 1u);  // the log starts anew with the restart
  EXPECT_TRUE(enqueued().empty());   // already downloaded: nothing asked again
  EXPECT_EQ(rows("SELECT last_hit = last_checked FROM wishlist"), std::vector<std::string>{"1"});
  EXPECT_EQ(events_named(std::string(tb::app::event::kWishlistHit)).size(), 1u);
}

TEST_F(WishlistTask, ARefusedDownloadLeavesTheMarksAndATaskEndsWithoutItsDaemon) {
  json fault = {{"method", "POST"},
                {"path", "/api/v0/transfers/downloads/alice"},
                {"status", 201},
                {"body", {{"enqueued", json::array()}, {"failed", json::array({json::object()})}}}};
  start(json{{"alice", peer_with(json::array({{{"filename", "Music\\Foo\\Bar.mp3"}, {"size", 4000}}}))}},
        json{{"faults", json::array({fault})}});
  record_events();
  add("Bar", std::nullopt, 100);
  WishlistTiming t = quick();
  t.pass_pause = std::chrono::milliseconds(100);
  auto task = run(1, t);
  ASSERT_TRUE(eventually([&] { return enqueued().size() >= 2; }));  // tried again at the next pass
  EXPECT_EQ(rows("SELECT last_checked IS NULL, last_hit IS NULL FROM wishlist"),
            std::vector<std::string>{"1|1"});
  EXPECT_TRUE(events_named(std::string(tb::app::event::kWishlistHit)).empty());
  EXPECT_TRUE(rows("SELECT 1 FROM transfers").empty());
  lib.state().sidecar.lock()->reset();  // the daemon stopped: the next pass start ends the task
  EXPECT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(WishlistTask, FiveSecondsBetweenEntries) {
  start(json{{"alice", peer_with(json::array())}});
  add("One", std::nullopt, 200);
  add("Two", std::nullopt, 100);
  WishlistTiming t;  // the task's own pauses
  auto task = run(1, t);
  ASSERT_TRUE(eventually([&] { return searched().size() == 2; }, std::chrono::seconds(60)));
  end_task(task, 2);
  std::vector<long> at;
  std::vector<long> ended;
  const auto log = daemon->log();
  for (const auto& e : log)
    if (e["path"] == "/api/v0/searches" && e["method"] == "POST") at.push_back(e["at_ms"]);
  ASSERT_EQ(at.size(), 2u);
  // The second search starts at least 5 s after the first one's last poll.
  long last_poll = 0;
  for (const auto& e : log)
    if (e["method"] == "GET" && e["at_ms"].get<long>() < at[1]) last_poll = e["at_ms"];
  EXPECT_GE(at[1] - last_poll, 5000);
}

}  // namespace
}  // namespace tbtest

namespace tbtest {
namespace {

TEST_F(WishlistTask, APassBeginsAtTheLoginAndARefusedSearchIsTriedAgainOnceLoggedIn) {
  start(json{{"alice", peer_with(json::array({{{"filename", "Music\\A\\One.mp3"}, {"size", 40}},
                                              {{"filename", "Music\\B\\Two.mp3"}, {"size", 40}}}))}});
  daemon->clear_log();
  LogCapture log;
  const int64_t one = add("One", std::nullopt, 200);
  const int64_t two = add("Two", std::nullopt, 100);
  // The server connection is down when the task starts: nothing is searched before the login.
  ASSERT_TRUE(server_connection(false));
  WishlistTiming t = quick();
  t.entry_pause = std::chrono::seconds(3);
  auto task = run(1, t);
  ASSERT_TRUE(eventually([&] { return daemon->requests("/api/v0/server").size() >= 3; }));
  EXPECT_TRUE(searched().empty());
  ASSERT_TRUE(server_connection(true));  // logs in a moment later
  ASSERT_TRUE(eventually([&] { return enqueued().size() == 1; }));
  EXPECT_EQ(searches_of("One"), 1u);
  // The connection drops again during the pause after "One": the daemon refuses "Two" (409), the pass
  // waits for the login and tries "Two" once more.
  ASSERT_TRUE(server_connection(false));
  ASSERT_TRUE(eventually([&] { return searches_of("Two") == 1; }));
  ASSERT_TRUE(eventually([&] {  // the task has looked at the login since the refused search
    bool looked = false;
    for (const auto& e : daemon->log()) {
      if (e["path"] == "/api/v0/searches" && e["method"] == "POST") looked = false;
      if (e["path"] == "/api/v0/server") looked = true;
    }
    return looked;
  }));
  EXPECT_TRUE(rows("SELECT 1 FROM wishlist WHERE last_checked IS NOT NULL AND id = " + std::to_string(two))
                  .empty());  // the refusal marked nothing
  ASSERT_TRUE(server_connection(true));
  ASSERT_TRUE(eventually([&] { return enqueued().size() == 2; }));
  EXPECT_EQ(searches_of("Two"), 2u);
  end_task(task, 2);
  EXPECT_EQ(rows("SELECT id, last_hit = last_checked FROM wishlist ORDER BY id"),
            (std::vector<std::string>{std::to_string(one) + "|1", std::to_string(two) + "|1"}));
  const auto warned = wishlist_warnings(log);
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_NE(warned[0].find("wishlist search for \"Two\" failed"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("must be connected and logged in"), std::string::npos) << warned[0];
}

TEST_F(WishlistTask, AFailedSearchMarksNothingAndItsCauseIsLoggedOnceAPass) {
  json fault = {{"method", "POST"},
                {"path", "/api/v0/searches"},
                {"status", 500},
                {"body", "\"the search database is locked\""},
                {"times", 3}};
  start(json{{"alice", peer_with(json::array({{{"filename", "Music\\A\\One.mp3"}, {"size", 40}}}))}},
        json{{"faults", json::array({fault})}});
  LogCapture log;
  add("One", std::nullopt, 300);
  add("Two", std::nullopt, 200);
  add("Three", std::nullopt, 100);
  auto task = run(1);
  ASSERT_TRUE(eventually([&] { return searched().size() == 3; }));
  end_task(task, 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM wishlist WHERE last_checked IS NULL AND last_hit IS NULL"),
            std::vector<std::string>{"3"});
  EXPECT_TRUE(enqueued().empty());
  const auto warned = wishlist_warnings(log);
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_NE(warned[0].find("wishlist search for \"One\" failed: search failed: 500"), std::string::npos)
      << warned[0];
  EXPECT_NE(warned[0].find("the search database is locked"), std::string::npos) << warned[0];

  // The next pass (a new session's task) searches them again; they are marked now.
  auto next = run(2);
  ASSERT_TRUE(eventually([&] {
    return rows("SELECT COUNT(*) FROM wishlist WHERE last_checked IS NOT NULL") ==
           std::vector<std::string>{"3"};
  }));
  end_task(next, 3);
  EXPECT_EQ(enqueued().size(), 1u);
}

TEST_F(WishlistTask, AFileAlreadyWhereTheDaemonWritesItCountsAsDownloaded) {
  start(json{{"alice", peer_with(json::array({{{"filename", "Music\\Foo\\Bar.mp3"}, {"size", 40}},
                                              {{"filename", "Music\\Foo\\Baz.mp3"}, {"size", 40}}}))}});
  record_events();
  // No history row for either (cleared): one file lies where the daemon writes it, the other's name lies
  // in another folder.
  std::filesystem::create_directories(daemon->dir() / "downloads" / "Foo");
  std::filesystem::create_directories(daemon->dir() / "downloads" / "Other");
  spit(daemon->dir() / "downloads" / "Foo" / "Bar.mp3", "kept");
  spit(daemon->dir() / "downloads" / "Other" / "Baz.mp3", "another");
  const int64_t bar = add("Bar", std::nullopt, 200);
  const int64_t baz = add("Baz", std::nullopt, 100);
  auto task = run(1);
  ASSERT_TRUE(eventually([&] {
    return rows("SELECT COUNT(*) FROM wishlist WHERE last_checked IS NOT NULL") ==
           std::vector<std::string>{"2"};
  }));
  end_task(task, 2);
  const auto sent = enqueued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0]["filename"], "Music\\Foo\\Baz.mp3");
  EXPECT_EQ(slurp(daemon->dir() / "downloads" / "Foo" / "Bar.mp3"), "kept");
  const auto hits = events_named(std::string(tb::app::event::kWishlistHit));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].second["title"], "Baz");
  EXPECT_EQ(rows("SELECT id, last_hit = last_checked FROM wishlist ORDER BY id"),
            (std::vector<std::string>{std::to_string(bar) + "|1", std::to_string(baz) + "|1"}));
}

}  // namespace
}  // namespace tbtest
