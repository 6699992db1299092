// The interactive search and peer presence against the stand-in daemon: what is sent, how it is polled,
// what is answered, recorded and stamped, and how a search is stopped.
#include <future>

#include "slsk_fixture.hpp"
#include "tb/app/soulseek/downloads.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/peers.hpp"
#include "tb/app/soulseek/search.hpp"

namespace tbtest {
namespace {

using tb::app::network_search;

json files_of(std::initializer_list<json> f) {
  return json(f);
}

class Search : public SlskFixture {};

TEST_F(Search, WithoutADaemonEveryDaemonCommandAnswersNotRunningAndSendsNothing) {
  start(json::object());
  lib.state().sidecar.lock()->reset();
  daemon->clear_log();
  const std::string text = "Soulseek is not running — connect in Settings first";
  auto search = network_search(lib.state(), "abc", 10, std::string("ui-1"));
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().message(), text);
  auto download = tb::app::queue_downloads(lib.state(), "p", {{"a\\b.mp3", 1}});
  ASSERT_FALSE(download.ok());
  EXPECT_EQ(download.error().message(), text);
  auto r = tb::app::require_slsk_client(lib.state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
  // The size counts bytes: the text has 51 characters, and the dash takes three bytes in UTF-8,
  // which gives 53.
  EXPECT_EQ(r.error().message().size(), 53u);
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->empty());  // no key registered
  EXPECT_TRUE(daemon->requests("/api/").empty());
}

TEST_F(Search, AnswersEveryResponseInTheDaemonsOrderAndRecordsAndStamps) {
  start(json{
      {"alice",
       peer_with(files_of(
           {{{"filename", "Music\\Foo\\Bar.flac"}, {"size", 30000000}, {"bitRate", 1000}, {"length", 240}},
            {{"filename", "Music\\Foo\\Bar (live).mp3"}, {"size", 5000000}}}))},
      {"bob", json{{"files", files_of({{{"filename", "x/foo bar.ogg"}, {"size", 7}}})},
                   {"upload_speed", 42},
                   {"free_slot", false},
                   {"respond_after_ms", 100}}}});
  // Taken before the search starts, so a stamp written during the search cannot be smaller.
  const auto before = tb::app::unix_ms_now();
  auto r = network_search(lib.state(), " Foo Bar", 200, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  // Comparing the whole text checks key order as well as values, and shows that a missing bitRate
  // or length is answered as null instead of being left out.
  EXPECT_EQ(tb::json::dump((*r)[0]),
            R"({"username":"alice","upload_speed":1000,"has_free_slot":true,"files":[)"
            R"({"filename":"Music\\Foo\\Bar.flac","size":30000000,"bitrate":1000,"length":240},)"
            R"({"filename":"Music\\Foo\\Bar (live).mp3","size":5000000,"bitrate":null,"length":null}]})");
  EXPECT_EQ(tb::json::dump((*r)[1]),
            R"({"username":"bob","upload_speed":42,"has_free_slot":false,"files":[)"
            R"({"filename":"x/foo bar.ogg","size":7,"bitrate":null,"length":null}]})");

  // The start: the three keys and the daemon's silence, the query unchanged; then polls half a second apart.
  auto posts = daemon->requests("/api/v0/searches");
  // The path filter matches by prefix, so this list holds the starting POST and the polls that
  // follow it.
  ASSERT_FALSE(posts.empty());
  json body = json::parse(posts[0]["body"].get<std::string>());
  // The fourth key is the id. The count makes the test fail if the request gains a key that is not
  // checked here.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["searchTimeout"], tb::slsk::kSearchSilenceMs);
  EXPECT_EQ(body["searchText"], " Foo Bar");
  EXPECT_EQ(body["responseLimit"], 200);
  // The id travels in the request body, and the polls must ask for that same id.
  const std::string id = body["id"];
  EXPECT_EQ(posts[0]["method"], "POST");
  std::vector<long> polls;
  for (const auto& e : posts)
    if (e["method"] == "GET") {
      EXPECT_EQ(e["target"], "/api/v0/searches/" + id + "?includeResponses=true");
      polls.push_back(e["at_ms"].get<long>());
    }
  ASSERT_GE(polls.size(), 2u);
  // Ten milliseconds below the half second leave room for clock rounding.
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 490) << i;

  EXPECT_EQ(rows("SELECT query, saved FROM searches"), std::vector<std::string>{" Foo Bar|0"});
  // This copies the map and drops the lock at the end of the statement, so the indexing below
  // works on the copy and cannot add entries to the state.
  auto seen = *lib.state().soulseek.peer_seen.lock();
  for (const char* p : {"alice", "bob"}) {
    ASSERT_TRUE(seen.count(p)) << p;
    EXPECT_GE(seen[p], before);
  }

  // The same query again keeps its row, its id and its saved mark; another spelling is another row.
  {
    // The inner block gives the database lock back before rows() takes it again.
    auto conn = lib.state().db.lock();
    // The old stamp of 5 makes a later update visible: last_used > 5 holds only if the repeated
    // search wrote a new time.
    ASSERT_TRUE(conn->exec("UPDATE searches SET saved = 1, last_used = 5").ok());
  }
  const auto first_id = rows("SELECT id FROM searches");
  ASSERT_TRUE(network_search(lib.state(), " Foo Bar", 200, std::nullopt).ok());
  ASSERT_TRUE(network_search(lib.state(), "foo bar", 200, std::nullopt).ok());
  EXPECT_EQ(rows("SELECT id FROM searches WHERE query = ' Foo Bar'"), first_id);
  EXPECT_EQ(rows("SELECT query, saved, last_used > 5 FROM searches ORDER BY id"),
            (std::vector<std::string>{" Foo Bar|1|1", "foo bar|0|1"}));
}

TEST_F(Search, WaitsForTheDaemonsEndMarkNotTheFirstCompletedState) {
  // "Completed" is saved a while before the responses; answering then would answer nothing.
  start(json{{"alice", peer_with(files_of({{{"filename", "a\\song.mp3"}, {"size", 1}}}))}},
        json{{"search", {{"end_gap_ms", 1200}}}});
  // The 1200 ms gap spans more than two half-second polls, so at least one poll sees the completed
  // state while the responses are still missing.
  auto r = network_search(lib.state(), "song", 10, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["username"], "alice");
}

// Forty peers answering a second apart, the last after 40 s: at the 30 s deadline the daemon's search is
// stopped and what it gathered is the answer, not a timeout; the page heard the count as it grew.
TEST_F(Search, PeersStillAnsweringAtTheDeadlineAreAnsweredNotTimedOut) {
  json peers = json::object();
  for (int i = 0; i < 40; ++i)
    peers["peer" + std::to_string(i)] =
        peer_with(files_of({{{"filename", "m\\song " + std::to_string(i) + ".flac"}, {"size", 10}}}));
  for (int i = 0; i < 40; ++i) peers["peer" + std::to_string(i)]["respond_after_ms"] = 1000 * (i + 1);
  // The 120 s duration keeps the daemon's search open well past the deadline, and the limit of 250
  // is above the forty peers, so neither of them can end this search.
  start(peers, json{{"search", {{"duration_ms", 120000}}}});
  // Set before the search begins, or the first counts would be missed.
  record_events();
  auto r = network_search(lib.state(), "song", 250, std::string("ui-40"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Peers 0 to 28 answer at 1 to 29 s and must be in. The one at 30 s races the deadline, so it
  // may be missing, and fewer than 40 shows the search did not wait for them all.
  EXPECT_GE(r->size(), 29u);
  EXPECT_LT(r->size(), 40u);
  std::vector<std::string> methods;
  // The trailing slash leaves out the POST that starts a search, and skipping GET leaves out the
  // polls. What remains is how the search was ended: a PUT alone, with no DELETE as after a
  // cancel.
  for (const auto& e : daemon->requests("/api/v0/searches/"))
    if (e["method"] != "GET") methods.push_back(e["method"]);
  EXPECT_EQ(methods, std::vector<std::string>{"PUT"});
  EXPECT_EQ(rows("SELECT query FROM searches"), std::vector<std::string>{"song"});
  // The count of peers heard went up as they answered, under the page's key.
  const auto heard = events_named("slsk://search");
  // About thirty counts are possible at one new peer a second; twenty leaves slack for a slow run.
  ASSERT_GE(heard.size(), 20u);
  uint64_t last = 0;
  for (const auto& [name, p] : heard) {
    EXPECT_EQ(p["searchKey"], "ui-40");
    // Polls come twice as often as peers, so many find nothing new. The strict comparison requires
    // that such polls push no event, and starting from 0 also rules out an event for no peers.
    EXPECT_GT(p["responses"].get<uint64_t>(), last);
    last = p["responses"].get<uint64_t>();
  }
}

TEST_F(Search, APeerWithANegativeNumberIsLeftOutTheOthersAnswer) {
  // This entry uses the daemon's own field names because it is added to the responses directly.
  // Its file is valid, so the negative speed alone must drop the whole peer.
  json bad = {{"username", "mallory"},
              {"uploadSpeed", -5},
              {"hasFreeUploadSlot", true},
              {"files", json::array({{{"filename", "m\\song.mp3"}, {"size", 1}}})}};
  start(json{{"alice", peer_with(files_of({{{"filename", "a\\song.mp3"}, {"size", 1}}}))}},
        json{{"search", {{"extra_responses", json::array({bad})}}}});
  auto r = network_search(lib.state(), "song", 10, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["username"], "alice");
  // A peer left out of the answer gets no presence stamp either.
  EXPECT_FALSE(lib.state().soulseek.peer_seen.lock()->count("mallory"));
}

TEST_F(Search, AnEmptyAnswerIsStillRecorded) {
  start(json::object());
  auto r = network_search(lib.state(), "nothing here", 10, std::string("ui-3"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  // No hits is a success with an empty array, neither an error nor null.
  EXPECT_EQ(tb::json::dump(*r), "[]");
  EXPECT_EQ(rows("SELECT query FROM searches"), std::vector<std::string>{"nothing here"});
}

TEST_F(Search, CancelStopsTheDaemonsSearchAndRecordsNothing) {
  start(json{{"alice", peer_with(files_of({{{"filename", "a\\song.mp3"}, {"size", 1}}}))}},
        json{{"search", {{"never_end", true}}}});
  auto run = std::async(std::launch::async,
                        [&] { return network_search(lib.state(), "song", 10, std::string("ui-7")); });
  // A request below /searches/ is the first poll, which needs the id of a started search, so the
  // cancel hits a search that is really running.
  ASSERT_TRUE(eventually([&] { return daemon->requests("/api/v0/searches/").size() >= 1; }));
  tb::app::cancel_network_search(lib.state(), "ui-7");
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "search failed: search cancelled");
  // Stopped on the daemon (PUT), then its record dropped (DELETE).
  std::vector<std::string> methods;
  for (const auto& e : daemon->requests("/api/v0/searches/"))
    if (e["method"] != "GET") methods.push_back(e["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "DELETE"}));
  EXPECT_TRUE(rows("SELECT query FROM searches").empty());
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->empty());
  // Alice was a peer of this search, but a cancelled search stamps nobody.
  EXPECT_FALSE(lib.state().soulseek.peer_seen.lock()->count("alice"));
  // A key no search holds changes nothing.
  tb::app::cancel_network_search(lib.state(), "ui-7");
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->empty());
}

TEST_F(Search, TwoSearchesUnderOneKeyBothEndAndTheLaterStaysCancellable) {
  // Both searches stay open until both run; then only the earlier one may end, so it ends first and the
  // later one is still running under the key, however slow the run.
  start(json{{"alice", peer_with(files_of({{{"filename", "a\\song.mp3"}, {"size", 1}}}))}},
        json{{"search", {{"never_end_texts", json::array({"song", "song one"})}}}});
  auto first = std::async(std::launch::async,
                          [&] { return network_search(lib.state(), "song", 10, std::string("k")); });
  // The second search starts only after the first has reached the daemon, which makes it certain
  // which of the two is the later one under the key.
  ASSERT_TRUE(eventually([&] { return !daemon->requests("/api/v0/searches").empty(); }));
  auto second = std::async(std::launch::async,
                           [&] { return network_search(lib.state(), "song one", 10, std::string("k")); });
  ASSERT_TRUE(eventually([&] {
    int posts = 0;
    for (const auto& e : daemon->requests("/api/v0/searches"))
      if (e["method"] == "POST") ++posts;
    return posts >= 2;
  }));
  // The new list no longer names "song", so the first search can now finish while "song one" stays
  // open.
  daemon->scenario({{"search", {{"never_end_texts", json::array({"song one"})}}}});
  auto a = first.get();  // ends normally and leaves the later search's flag in place
  ASSERT_TRUE(a.ok()) << a.error().full();
  // If the first search removed the key on its way out without checking whose flag it was, the
  // cancel below would find nothing and the second search would run on to its deadline.
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->count("k"));
  tb::app::cancel_network_search(lib.state(), "k");
  auto b = second.get();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "search failed: search cancelled");
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->empty());
}

TEST_F(Search, ADaemonFailureIsAnsweredWithItsText) {
  start(json::object(),
        json{{"faults",
              json::array(
                  {{{"method", "POST"}, {"path", "/api/v0/searches"}, {"status", 200}, {"body", ""}}})}});
  auto r = network_search(lib.state(), "song", 10, std::string("ui-9"));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests only the start of the text; the JSON parser's own wording follows
  // and is printed if the check fails.
  EXPECT_EQ(r.error().message().rfind("slskd api error: invalid JSON from search endpoint: ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(rows("SELECT query FROM searches").empty());
  EXPECT_TRUE(lib.state().soulseek.search_cancels.lock()->empty());
}

TEST(SearchArguments, AreRefusedBeforeAnyWork) {
  Library lib;
  // The last column is the argument at fault. The limits cover a negative number, a fraction, and
  // 4294967296, which is 2^32 and so one above the largest unsigned 32-bit value; usernames is
  // given as a string where a list is needed.
  expect_refused_for(lib, {
                              {"slsk_search", {{"query", "a"}, {"limit", -1}}, "limit"},
                              {"slsk_search", {{"query", "a"}, {"limit", 2.5}}, "limit"},
                              {"slsk_search", {{"query", "a"}, {"limit", 4294967296}}, "limit"},
                              {"slsk_search", {{"query", "a"}}, "limit"},
                              {"slsk_search", {{"limit", 5}}, "query"},
                              {"slsk_search_cancel", json::object(), "searchKey"},
                              {"slsk_peer_statuses", {{"usernames", "alice"}}, "usernames"},
                          });
}

TEST(PeerPresence, OnlineUnderFiveMinutesByTheStampOfTheExactName) {
  const uint64_t now = 1'700'000'000'000;
  // Five minutes are 300,000 ms: a stamp 299,999 ms old is online and one exactly 300,000 ms old
  // is not. A stamp 5 s ahead gives an age of 0, where a plain unsigned subtraction would wrap to
  // a huge number. A stamp of 0 counts as never seen.
  std::unordered_map<std::string, uint64_t> seen = {
      {"fresh", now - 299'999}, {"stale", now - 300'000}, {"Case", now}, {"ahead", now + 5'000}, {"zero", 0}};
  // The answer follows the request entry by entry, so the repeated "fresh" appears twice and the
  // empty name still gets an entry.
  auto got =
      tb::app::peer_statuses_at(seen, {"fresh", "stale", "case", "Case", "ahead", "zero", "", "fresh"}, now);
  EXPECT_EQ(tb::json::dump(got), R"([{"last_seen_ms":299999,"online":true,"username":"fresh"},)"
                                 R"({"last_seen_ms":300000,"online":false,"username":"stale"},)"
                                 R"({"last_seen_ms":null,"online":false,"username":"case"},)"
                                 R"({"last_seen_ms":0,"online":true,"username":"Case"},)"
                                 R"({"last_seen_ms":0,"online":true,"username":"ahead"},)"
                                 R"({"last_seen_ms":null,"online":false,"username":"zero"},)"
                                 R"({"last_seen_ms":null,"online":false,"username":""},)"
                                 R"({"last_seen_ms":299999,"online":true,"username":"fresh"}])");
}

TEST(PeerPresence, TheCommandReadsTheStampsTheDaemonCodeLeaves) {
  Library lib;
  tb::app::mark_peer_seen(lib.state(), "alice");
  tb::app::mark_peer_seen(lib.state(), "");  // never stored
  EXPECT_EQ(lib.state().soulseek.peer_seen.lock()->size(), 1u);
  auto a = lib.call("slsk_peer_statuses", {{"usernames", {"alice", "bob"}}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_TRUE(a.value[0]["online"].get<bool>());
  // The command reads the real clock, so only a generous upper bound can be checked.
  EXPECT_LT(a.value[0]["last_seen_ms"].get<uint64_t>(), 60'000u);
  EXPECT_EQ(tb::json::dump(a.value[1]), R"({"last_seen_ms":null,"online":false,"username":"bob"})");
  auto empty = lib.call("slsk_peer_statuses", {{"usernames", json::array()}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(tb::json::dump(empty.value), "[]");
}

}  // namespace
}  // namespace tbtest
