// The REST client against the daemon's stand-in: error texts, encoded paths, the search's polling,
// cancel and end, the enqueue, and the transfer and room calls.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "shown.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/client.hpp"
#include "tb/slsk/search.hpp"
#include "testing/standin.hpp"

using namespace std::chrono_literals;
using namespace tb::slsk;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;
using standin_testing::with_scenario;

namespace {

// Some fields are left out on purpose: alice's second file has neither bit rate nor length, and
// bob's has no length, so the tests can check that absent values stay absent. Alice also has no
// free slot, which tells a value that was read from a default of true.
json peers() {
  return {{"alice",
           {{"files",
             {{{"filename", "Music\\Alice\\Album\\01 Song.flac"},
               {"size", 4000},
               {"bitRate", 900},
               {"length", 200}},
              {{"filename", "Music\\Alice\\Album\\02 Song Two.flac"}, {"size", 5000}}}},
            {"upload_speed", 5000},
            {"free_slot", false}}},
          {"bob", {{"files", {{{"filename", "Share\\Bob\\Song.mp3"}, {"size", 3000}, {"bitRate", 320}}}}}}};
}

SlskdClient client_for(const Standin& d) {
  return SlskdClient::for_port(d.port(), d.api_key());
}

// The content type is a parameter because plain-text error bodies are tested next to JSON ones.
json fault(const char* method, const char* path, int status, std::string body,
           const char* type = "application/json") {
  return {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"content_type", type}};
}

TEST(SlskdClient, ErrorTextsOfTheCalls) {
  Standin d(with_scenario({{"peers", peers()}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());  // rooms, messages and searches need the login
  auto c = client_for(d);
  // The port changes from run to run, so the expected texts that quote a URL are built from this.
  const std::string base = d.url();
  struct Case {
    const char* what;
    json fault;
    // The call is stored and not run while the table is built, since its fault has to be installed
    // first.
    std::function<std::string()> call;
    std::string text;
  };
  // The cut in the 503 row counts bytes before escaping: "line" and its newline are 5, so 195 of
  // the x's fit in 200. The size named at the end is that of the whole body, 1048576 + 5 =
  // 1048581. The later rows have a success status but an unusable body, except the refused start,
  // whose 409 is reported as a failed search and not as an API error.
  const std::vector<Case> cases = {
      {"a 404 with a text body", fault("GET", "/api/v0/server", 404, "Not found", "text/plain"),
       [&] { return shown(get_server_state(c)); }, "slskd api error: 404 Not Found: Not found"},
      {"a 500 with an empty body", fault("GET", "/api/v0/server", 500, ""),
       [&] { return shown(get_server_state(c)); }, "slskd api error: 500 Internal Server Error: "},
      // A body from outside is escaped and cut at 200 bytes, as every outside text in an error is.
      {"a 503 with a body of a megabyte",
       fault("GET", "/api/v0/server", 503, "line\n" + std::string(1 << 20, 'x')),
       [&] { return shown(get_server_state(c)); },
       "slskd api error: 503 Service Unavailable: line\\n" + std::string(195, 'x') +
           "\xe2\x80\xa6 (1048581 bytes)"},
      {"a body that is not JSON", fault("GET", "/api/v0/server", 200, "<html>"),
       [&] { return shown(get_server_state(c)); },
       "slskd api error: invalid JSON response from /api/v0/server: error decoding response body for url (" +
           base + "/api/v0/server)"},
      {"a download list that is an object", fault("GET", "/api/v0/transfers/downloads", 200, "{}"),
       [&] { return shown(list_downloads(c)); }, "slskd api error: transfers: expected an array"},
      {"a directory without files",
       fault("GET", "/api/v0/transfers/downloads", 200,
             R"([{"username":"a","directories":[{"directory":"x"}]}])"),
       [&] { return shown(list_downloads(c)); },
       "slskd api error: malformed transfer row: missing field `id`"},
      {"a fractional size",
       fault("GET", "/api/v0/transfers/downloads", 200,
             R"([{"id":"1","username":"u","filename":"f","size":12.5,"state":"Queued"}])"),
       [&] { return shown(list_downloads(c)); },
       "slskd api error: malformed transfer row: invalid type: floating point `12.5`, expected u64"},
      {"a negative size",
       fault("GET", "/api/v0/transfers/downloads", 200,
             R"([{"id":"1","username":"u","filename":"f","size":-1,"state":"Queued"}])"),
       [&] { return shown(list_downloads(c)); },
       "slskd api error: malformed transfer row: invalid value: integer `-1`, expected u64"},
      {"a record that is not an object",
       fault("GET", "/api/v0/transfers/downloads", 200, R"([{"files":[5]}])"),
       [&] { return shown(list_downloads(c)); },
       "slskd api error: malformed transfer row: invalid type: integer `5`, expected struct Transfer"},
      {"a version that is an object", fault("GET", "/api/v0/application/version", 200, R"({"version":"1"})"),
       [&] { return shown(get_slskd_version(c)); },
       R"(slskd api error: version endpoint returned non-string: {"version":"1"})"},
      {"a version that is a number", fault("GET", "/api/v0/application/version", 200, "26"),
       [&] { return shown(get_slskd_version(c)); },
       "slskd api error: version endpoint returned non-string: 26"},
      {"a join answered 201 without a body", fault("POST", "/api/v0/rooms/joined", 201, ""),
       [&] { return shown(join_room(c, "r")); },
       "slskd api error: invalid join response: error decoding response body for url (" + base +
           "/api/v0/rooms/joined)"},
      {"a start answered without a body", fault("POST", "/api/v0/searches", 200, ""),
       [&] { return shown(start_search(c, "11111111-1111-4111-8111-111111111111", "q", 10)); },
       "slskd api error: invalid JSON from search endpoint: error decoding response body for url (" + base +
           "/api/v0/searches)"},
      {"a start refused", fault("POST", "/api/v0/searches", 409, "not logged in", "text/plain"),
       [&] { return shown(start_search(c, "11111111-1111-4111-8111-111111111112", "q", 10)); },
       "search failed: 409 Conflict: not logged in"},
      {"an enqueue that queued nothing",
       fault("POST", "/api/v0/transfers/downloads/alice", 201, R"({"enqueued":[],"failed":[{},{}]})"),
       [&] {
         // The status is 201, but an empty enqueued list still counts as a failure. Two files are
         // asked for, and the text names 2.
         return shown(enqueue_downloads(c, "alice", {{"a", 1}, {"b", 2}}));
       },
       "slskd api error: slskd rejected all 2 file(s) (no free slot or not shared)"},
  };
  for (const auto& cs : cases) {
    // Each pass replaces the fault of the row before, so a row sees only its own. The explicit
    // json::array makes the single fault a list of one.
    d.scenario({{"faults", json::array({cs.fault})}});
    EXPECT_EQ(cs.call(), cs.text) << cs.what;
  }
  // With the fault gone, the same calls read the daemon's real answers.
  d.scenario({{"faults", json::array()}});
  // A plain string is the one version shape accepted here, in contrast to the object and number
  // rows above.
  EXPECT_EQ(*get_slskd_version(c), "0.26.0.0");
  EXPECT_NE(get_server_state(c)->value("state", "").find("LoggedIn"), std::string::npos);
}

TEST(SlskdClient, KindAndStatusOutliveTheCallersContexts) {
  Standin d(with_scenario({{"peers", peers()}}));
  ASSERT_TRUE(d.ready()) << d.output();
  d.scenario({{"faults", json::array({fault("GET", "/api/v0/server", 404, "Not found", "text/plain")})}});
  // Two contexts are stacked so that the checks below can tell the innermost error from the text
  // around it.
  auto r = get_server_state(client_for(d)).context("reading the server state").context("refreshing status");
  ASSERT_FALSE(r.ok());
  const tb::Error& e = r.error();
  EXPECT_EQ(error_kind(e), ErrorKind::Api);
  EXPECT_EQ(error_status(e), 404);
  // The root is the client's own text without any context, while the full text puts the latest
  // context first.
  EXPECT_EQ(e.root(), "slskd api error: 404 Not Found: Not found");
  EXPECT_EQ(e.full(),
            "refreshing status: reading the server state: slskd api error: 404 Not Found: Not found");
  EXPECT_EQ(error_debug(e), "Api(404 Not Found: Not found)");

  // Each kind keeps its display text, its diagnostic form and no status it does not have.
  struct Case {
    tb::Error e;
    ErrorKind kind;
    const char* shown;
    const char* debug;
  };
  // Rows 0 and 4 are also used by index after the loop, so a new row belongs at the end.
  const Case cases[] = {
      {api_error("bad shape"), ErrorKind::Api, "slskd api error: bad shape", "Api(bad shape)"},
      {timeout_error(), ErrorKind::Timeout, "request timed out", "Timeout"},
      {search_failed_error("search cancelled"), ErrorKind::SearchFailed, "search failed: search cancelled",
       "SearchFailed(search cancelled)"},
      {config_error("no random"), ErrorKind::Config, "configuration error: no random", "Config(no random)"},
      {http_error("builder error", tb::http::FailureKind::Build), ErrorKind::Http,
       "http error: builder error", "Http(builder error)"},
  };
  for (const auto& c : cases) {
    // The table is const, so the error is copied before a context is added to it.
    tb::Error up = tb::Error(c.e).context("outer");
    EXPECT_EQ(error_kind(up), c.kind) << c.shown;
    EXPECT_EQ(up.root(), c.shown);
    EXPECT_EQ(error_debug(up), c.debug);
    // None of these came from an HTTP reply, and 0 stands for having no status.
    EXPECT_EQ(error_status(up), 0) << c.shown;
  }
  // Only an HTTP error carries a transport failure; an API error answers with nothing.
  EXPECT_EQ(error_transport(cases[4].e), tb::http::FailureKind::Build);
  EXPECT_EQ(error_transport(cases[0].e), std::nullopt);
  // An error made elsewhere is none of these.
  EXPECT_EQ(error_kind(tb::Error("disk full")), std::nullopt);
  // The 404 in this tag must not be reported, because the error is not one of the client's kinds.
  EXPECT_EQ(error_status(tb::Error("disk full").tagged(7, 404)), 0);
}

TEST(SlskdClient, TransportFailuresAreHttpErrors) {
  // Nothing is started on this port, so the connection itself has to fail.
  const int port = standin_testing::free_port();
  auto none = SlskdClient::for_port(port, "k");
  auto r = get_server_state(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "http error: error sending request for url (http://127.0.0.1:" +
                                     std::to_string(port) + "/api/v0/server)");
  // The failure kind is checked apart from the text, because the text is the same for a refused
  // connection and for a timeout.
  EXPECT_EQ(error_transport(r.error()), tb::http::FailureKind::Connect);
  EXPECT_EQ(error_debug(r.error()), "Http(error sending request for url (http://127.0.0.1:" +
                                        std::to_string(port) + "/api/v0/server))");

  // The fault covers only the server state path, so the version call below does not hang.
  Standin d(with_scenario({{"faults", {{{"path", "/api/v0/server"}, {"hang", true}}}}}));
  ASSERT_TRUE(d.ready());
  // A key that is not a valid header value: nothing reaches the daemon.
  auto bad = SlskdClient::for_port(d.port(), "abc\ndef");
  // The line break makes the key unusable as a header, so the request fails while it is being
  // built. The empty request log proves that it was never sent.
  EXPECT_EQ(shown(get_slskd_version(bad)), "http error: builder error");
  EXPECT_TRUE(d.requests("/api/v0").empty());
  // A daemon that never answers: the request's own time limit ends it.
  auto hung = slskd_request(client_for(d), Method::Get, "/api/v0/server", std::nullopt, 300ms);
  ASSERT_FALSE(hung.ok());
  // The 300 ms limit passed to the request is what ends it, and this kind is what separates it
  // from the refused connection above.
  EXPECT_EQ(error_transport(hung.error()), tb::http::FailureKind::Timeout);
  EXPECT_EQ(hung.error().message(),
            "http error: error sending request for url (" + d.url("/api/v0/server") + ")");
}

TEST(SlskdClient, PathSegmentsAreEncoded) {
  // Letters, digits and - . _ ~ stay as they are. Other bytes become a percent sign and two hex
  // digits, so ü gives two groups, and a percent sign is itself encoded as %25.
  const std::pair<const char*, const char*> table[] = {
      {"Drum & Bass", "Drum%20%26%20Bass"}, {"a/b", "a%2Fb"},      {"\xC3\xBC", "%C3%BC"},
      {"user_1-x.y~z", "user_1-x.y~z"},     {"50%\n", "50%25%0A"}, {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(encode_path_segment(in), out) << in;

  // The peer's name contains a slash, so the enqueue below only reaches it if that slash is
  // encoded.
  Standin d(with_scenario({{"peers", {{"a/b", {{"files", json::array()}}}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  ASSERT_TRUE(join_room(c, "Drum & Bass").ok());
  EXPECT_TRUE(send_room_message(c, "Drum & Bass", "hi").ok());
  EXPECT_TRUE(leave_room(c, "Drum & Bass").ok());
  // The daemon decodes each segment once: it sees the id "5c/7", which is not a GUID.
  EXPECT_EQ(shown(cancel_download(c, "a b", "5c/7")),
            "slskd api error: 400 Bad Request: The value '5c/7' is not valid.");
  EXPECT_FALSE(leave_room(c, "\xC3\xBC").ok());  // not joined: 404
  ASSERT_TRUE(enqueue_downloads(c, "a/b", {{"x\\y.mp3", 5}}).ok());
  // The targets are compared as they went over the wire, before decoding, which is where a missing
  // or double encoding would show.
  std::vector<std::string> targets;
  for (const auto& e : d.requests("/api/"))
    targets.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  // The comparison covers the complete list in order, so an extra request fails the test as much
  // as a wrong path.
  const std::vector<std::string> want = {
      "POST /api/v0/rooms/joined",
      "POST /api/v0/rooms/joined/Drum%20%26%20Bass/messages",
      "DELETE /api/v0/rooms/joined/Drum%20%26%20Bass",
      "DELETE /api/v0/transfers/downloads/a%20b/5c%2F7",
      "DELETE /api/v0/rooms/joined/%C3%BC",
      "POST /api/v0/transfers/downloads/a%2Fb",
  };
  EXPECT_EQ(targets, want);
  // The room name travels unencoded in the join's body, with a JSON content type; no body, no type.
  auto log = d.requests("/api/");
  // The indexes follow the list above: entry 0 is the join and entry 2 the leave, which has no
  // body.
  EXPECT_EQ(log[0]["body"], "\"Drum & Bass\"");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[2]["content_type"], "");
  EXPECT_EQ(log[0]["api_key"], d.api_key());
}

TEST(SlskdSearch, ASearchPollsEvery500msAndReturnsTheResponsesOnceEnded) {
  // An upload speed of -5 does not fit an unsigned field, which makes this response unreadable on
  // its own.
  json extra = json::array({
      // A peer whose number is negative is dropped, not the whole search.
      {{"username", "bad"}, {"uploadSpeed", -5}, {"hasFreeUploadSlot", true}, {"files", json::array()}},
  });
  // The search runs 1200 ms and its end shows 300 ms later, so the client has to keep polling for
  // about 1500 ms.
  Standin d(
      with_scenario({{"peers", peers()},
                     {"search", {{"duration_ms", 1200}, {"end_gap_ms", 300}, {"extra_responses", extra}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  auto id = new_search_id();
  ASSERT_TRUE(id.ok());
  // The spaces around the text are there to show that it is sent untrimmed; the body check below
  // expects them.
  ASSERT_TRUE(start_search(c, *id, "  Song  ", 50).ok());
  auto got = collect_search_responses(c, *id, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().full();
  // Three peers answered, and without the bad one alice and bob remain.
  ASSERT_EQ(got->size(), 2u);
  // Keyed by user name, so the test does not depend on the order in which responses arrive.
  std::map<std::string, SearchResult> by;
  for (auto& r : *got) by[r.username] = r;
  ASSERT_EQ(by["alice"].files.size(), 2u);
  EXPECT_EQ(by["alice"].upload_speed, 5000u);
  EXPECT_FALSE(by["alice"].has_free_upload_slot);
  EXPECT_EQ(by["alice"].files[0].filename, "Music\\Alice\\Album\\01 Song.flac");
  EXPECT_EQ(by["alice"].files[0].bit_rate, 900u);
  EXPECT_EQ(by["alice"].files[0].length, 200u);
  // A value the peer did not give stays empty and does not turn into 0.
  EXPECT_EQ(by["alice"].files[1].bit_rate, std::nullopt);
  EXPECT_EQ(by["bob"].files[0].length, std::nullopt);

  auto posts = d.requests("/api/v0/searches");
  // One start and at least three polls. This must hold before the entries are indexed below.
  ASSERT_GE(posts.size(), 4u);
  EXPECT_EQ(posts[0]["method"], "POST");
  // Both sides are compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), (json{{"id", *id},
                                                                    {"searchText", "  Song  "},
                                                                    {"responseLimit", 50},
                                                                    {"searchTimeout", kSearchSilenceMs}}));
  // A negative value marks that no poll has been seen yet, so the first one has no gap to check.
  long prev = -1;
  for (size_t i = 1; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i]["method"], "GET");
    EXPECT_EQ(posts[i]["target"], "/api/v0/searches/" + *id + "?includeResponses=true");
    const long at = posts[i]["at_ms"];
    if (prev >= 0) {
      // The 5 ms below the 500 ms interval allow for rounding and timer jitter in the logged
      // times.
      EXPECT_GE(at - prev, 495) << "poll " << i;
    }
    prev = at;
  }
  // Ended 1.5 s after the start: about three polls, never a burst.
  EXPECT_LE(posts.size(), 8u);
}

TEST(SlskdSearch, EndsAndFailuresOfASearch) {
  struct Case {
    const char* what;
    json search;
    std::string text;
  };
  // A failure word ends the search with or without Completed in front of it. The two malformed
  // responses fail the whole search, in contrast to the negative upload speed, which only costs
  // its own peer. The last row combines a search that never ends with an end time that never
  // comes, so only the client's own limit can finish it.
  const std::vector<Case> cases = {
      {"a failure word without Completed",
       {{"final_state", "TimedOut"}},
       "search failed: search ended in state 'TimedOut'"},
      {"an errored end",
       {{"final_state", "Completed, Errored"}},
       "search failed: search ended in state 'Completed, Errored'"},
      {"a fractional bit rate",
       json::parse(R"({"extra_responses":[{"username":"x","uploadSpeed":1,"hasFreeUploadSlot":true,
                       "files":[{"filename":"f","size":1,"bitRate":1.5}]}]})"),
       "slskd api error: malformed search responses: invalid type: floating point `1.5`, expected u32"},
      {"a response without files",
       json::parse(R"({"extra_responses":[{"username":"x","uploadSpeed":1,"hasFreeUploadSlot":true}]})"),
       "slskd api error: malformed search responses: missing field `files`"},
      {"a stopped search the daemon never ends",
       {{"never_end", true}, {"omit_ended_at", true}},
       "request timed out"},
  };
  for (const auto& cs : cases) {
    // The row is const, so its settings are copied before the short duration is added.
    json search = cs.search;
    search["duration_ms"] = 100;
    Standin d(with_scenario({{"peers", peers()}, {"search", search}}));
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.wait_login());
    auto c = client_for(d);
    // These timings replace the 500 ms cycle, so that even the row that runs into its limit ends
    // within seconds.
    auto r = run_search(c, "song", 10, SearchTiming{100ms, 1000ms, 1000ms});
    EXPECT_EQ(shown(r), cs.text) << cs.what;
    if (cs.text == "request timed out") {
      // Given up on: the daemon's network search is stopped once, its record kept, polled until the grace ran
      // out.
      std::vector<std::string> stops;
      // The trailing slash leaves out the POST that started the search, and skipping GET leaves
      // out the polls.
      for (const auto& e : d.requests("/api/v0/searches/"))
        if (e["method"] != "GET") stops.push_back(e["method"]);
      // One PUT and no DELETE: the stop is not repeated and the record is not removed.
      EXPECT_EQ(stops, std::vector<std::string>{"PUT"});
    }
  }
}

// Peers still answering at the deadline: the daemon's search is stopped, and what it gathered by then is
// the answer once the daemon has saved it, not a timeout.
TEST(SlskdSearch, ASearchRunningAtTheDeadlineAnswersWhatArrived) {
  // Peers 0 to 4 answer at once and peers 5 to 9 after 60 seconds, far beyond the client's limit.
  json many = json::object();
  for (int i = 0; i < 10; ++i)
    many["peer" + std::to_string(i)] = {
        {"files", {{{"filename", "@@m\\song " + std::to_string(i) + ".flac"}, {"size", 10}}}},
        {"respond_after_ms", i < 5 ? 0 : 60000}};
  // The search itself would last two minutes, so it is certain to be running when the client gives
  // up.
  Standin d(with_scenario({{"peers", many}, {"search", {{"duration_ms", 120000}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  // The limit is given as 100, well above the ten peers, so the count of responses cannot be what
  // ends the search.
  auto r = run_search(c, "song", 100, SearchTiming{100ms, 1500ms});
  ASSERT_TRUE(r.ok()) << shown(r);
  // Exactly the five early peers: none lost by stopping, and none of the late ones waited for.
  EXPECT_EQ(r->size(), 5u);
  std::vector<std::string> seen;
  for (const auto& e : d.requests("/api/v0/searches/"))
    if (e["method"] != "GET") seen.push_back(e["method"]);
  EXPECT_EQ(seen, std::vector<std::string>{"PUT"}) << "stopped, its record kept";
  // Every start tells the daemon how long a silence ends the search.
  auto posts = d.requests("/api/v0/searches");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(json::parse(posts.front()["body"].get<std::string>())["searchTimeout"], kSearchSilenceMs);
}

TEST(SlskdSearch, ACancelledSearchStopsOnTheDaemonsSide) {
  // The search never ends by itself, so the cancel flag is the only way out of both parts of this
  // test.
  Standin d(with_scenario({{"peers", peers()}, {"search", {{"never_end", true}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  // Set before the first cycle: no poll, the stop requests, "search cancelled".
  {
    auto id = *new_search_id();
    ASSERT_TRUE(start_search(c, id, "song", 10).ok());
    // Already set when collecting begins, which makes the list of requests below exact.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(shown(collect_search_responses(c, id, &cancel)), "search failed: search cancelled");
    std::vector<std::string> seen;
    for (const auto& e : d.requests("/api/v0/searches/" + id)) seen.push_back(e["method"]);
    // There is no GET at all. The search is first stopped and then deleted, while one that reaches
    // its deadline keeps its record.
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "DELETE"}));
  }
  // Set while it runs: the next cycle stops it, and the daemon has nothing of it left running.
  d.clear_log();
  auto id = *new_search_id();
  ASSERT_TRUE(start_search(c, id, "song", 10).ok());
  std::atomic<bool> cancel{false};
  // Collecting blocks until the search is over, so it runs on another thread while this one sets
  // the flag. The lambda refers to the locals here, which stay alive until the result is fetched.
  auto task = std::async(std::launch::async, [&] { return collect_search_responses(c, id, &cancel); });
  // Waiting for the first logged poll makes sure that the flag is set in the middle of the run and
  // not before it.
  ASSERT_TRUE(d.wait_state([&](const json&) { return d.requests("/api/v0/searches/" + id).size() >= 1; }));
  cancel = true;
  EXPECT_EQ(shown(task.get()), "search failed: search cancelled");
  // The result alone does not show what the daemon still holds, so its own state is checked as
  // well.
  EXPECT_TRUE(d.wait_state([](const json& st) { return st["searches"].empty() && st["deleted"].empty(); }))
      << d.state().dump();
}

TEST(SlskdSearch, BusyAnswersAreTriedAgain) {
  // Both delays stretch a request to 600 ms, long enough for the next one to arrive while it is
  // still being handled.
  Standin d(with_scenario({{"peers", {{"slow", {{"lookup_delay_ms", 600}, {"files", json::array()}}}}},
                           {"search", {{"post_delay_ms", 600}, {"duration_ms", 50}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  auto s1 = std::async(std::launch::async, [&] { return start_search(c, *new_search_id(), "a", 1); });
  // Without this wait the second start could reach the daemon first or after the first was done,
  // and the two might not overlap.
  ASSERT_TRUE(d.wait_state([&](const json&) { return !d.requests("/api/v0/searches").empty(); }));
  auto s2 = start_search(c, *new_search_id(), "b", 1);
  EXPECT_TRUE(s1.get().ok());
  EXPECT_TRUE(s2.ok()) << shown(s2);
  // Two starts make two requests, so a third can only be a repeat.
  EXPECT_GE(d.requests("/api/v0/searches").size(), 3u);  // one was answered 429 and sent again

  std::vector<std::future<tb::Result<tb::Json>>> q;
  // Three enqueues for the same slow peer run at once. The index is captured by value because the
  // loop changes it while the tasks run.
  for (int i = 0; i < 3; ++i)
    q.push_back(std::async(std::launch::async, [&, i] {
      return enqueue_downloads(c, "slow", {{"D\\" + std::to_string(i) + ".mp3", 10}});
    }));
  for (auto& f : q) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << shown(r);
    // Each call names one file and must report only that one, however the three were interleaved.
    EXPECT_EQ((*r)["enqueued"], 1);
  }
}

TEST(SlskdEnqueue, AnswersOfTheDaemon) {
  Standin d(with_scenario({{"peers", peers()}}));
  ASSERT_TRUE(d.ready());
  auto c = client_for(d);
  // An empty list is never sent.
  auto none = enqueue_downloads(c, "alice", {});
  ASSERT_TRUE(none.ok());
  // Zero files is a success with a count of zero, not an error.
  EXPECT_EQ(none->dump(), R"({"enqueued":0})");
  EXPECT_TRUE(d.requests("/api/v0/transfers").empty());

  // The backslashes are escaped for C++ here and for JSON in the body check below; both spell the
  // same file names.
  const std::vector<DownloadRequest> two = {{"Music\\Alice\\Album\\01 Song.flac", 4000},
                                            {"Music\\Alice\\Album\\02 Song Two.flac", 5000}};
  auto first = enqueue_downloads(c, "alice", two);
  ASSERT_TRUE(first.ok()) << shown(first);
  // The reply is reduced to a count, where the daemon sends lists of files.
  EXPECT_EQ(first->dump(), R"({"enqueued":2})");
  EXPECT_EQ(json::parse(d.requests("/api/v0/transfers/downloads/alice")[0]["body"].get<std::string>()),
            json::parse(R"([{"filename":"Music\\Alice\\Album\\01 Song.flac","size":4000},
                           {"filename":"Music\\Alice\\Album\\02 Song Two.flac","size":5000}])"));
  // Asked again while they are in progress: the daemon queues none of them.
  d.scenario({{"peers", {{"alice", {{"transfer", "stall"}, {"files", json::array()}}}}}});
  // The same two files are sent again, so the only thing that changed is that the daemon already
  // has them.
  EXPECT_EQ(shown(enqueue_downloads(c, "alice", two)),
            "slskd api error: slskd rejected all 2 file(s) (no free slot or not shared)");
  // A user the daemon cannot reach: its 500 text.
  d.scenario({{"peers", {{"alice", {{"online", false}}}}}});
  // The inner quotes belong to the daemon's body, which is a JSON string and is shown as it came,
  // undecoded.
  EXPECT_EQ(shown(enqueue_downloads(c, "alice", {{"x", 1}})),
            "slskd api error: 500 Internal Server Error: \"Failed to retrieve address for user alice: user "
            "is offline\"");
}

// A 201 whose body cannot be read: what was queued is read back from the daemon's queue, never assumed.
TEST(SlskdEnqueue, AnUnreadableAnswerIsCheckedAgainstTheQueue) {
  Standin d(with_scenario({{"peers", peers()}}));
  ASSERT_TRUE(d.ready());
  auto c = client_for(d);
  const std::vector<DownloadRequest> two = {{"Music\\Alice\\Album\\01 Song.flac", 4000},
                                            {"Music\\Alice\\Album\\02 Song Two.flac", 5000}};
  // The daemon queued one of the two and answered garbage.
  ASSERT_TRUE(enqueue_downloads(c, "alice", {two[0]}).ok());
  // The fault is set after the first enqueue, so that one really went into the queue. It answers
  // twice, once for each enqueue that follows.
  d.scenario({{"faults",
               {{{"method", "POST"},
                 {"path", "/api/v0/transfers/downloads/alice"},
                 {"status", 201},
                 {"body", "<html>oops"},
                 {"times", 2}}}}});
  auto r = enqueue_downloads(c, "alice", two);
  ASSERT_TRUE(r.ok()) << shown(r);
  // Two files were asked for, but only the one queued before the fault is found in the list, so
  // the count is 1 and not 2.
  EXPECT_EQ(r->dump(), R"({"enqueued":1})");
  // Nothing of them in the queue: not reported as queued.
  EXPECT_EQ(
      shown(enqueue_downloads(c, "alice", {{"Music\\nothing.flac", 1}})),
      "slskd api error: the answer to the download request could not be read, and none of the files is in "
      "the queue");
}

TEST(SlskdTransfers, ListCancelAndRemove) {
  // Alice's transfers stall and so stay in her queue at place 3, while bob's runs to its end. This
  // gives the test both an unfinished and a finished download.
  Standin d(with_scenario(
      {{"peers",
        {{"alice", {{"transfer", "stall"}, {"place_in_queue", 3}}}, {"bob", {{"files", json::array()}}}}}}));
  ASSERT_TRUE(d.ready());
  auto c = client_for(d);
  ASSERT_TRUE(enqueue_downloads(c, "alice", {{"A\\One\\1.flac", 100}, {"A\\Two\\2.flac", 200}}).ok());
  ASSERT_TRUE(enqueue_downloads(c, "bob", {{"B\\3.flac", 300}}).ok());
  // Filled by the condition below, so once the wait succeeds it holds the very list that met it.
  std::vector<Transfer> list;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto l = list_downloads(c);
    // A list call that fails only means trying again, not the end of the test.
    if (!l.ok()) return false;
    list = *l;
    // The index 2 is bob's file, since alice's two are listed first. The size is tested before the
    // elements are touched.
    return list.size() == 3 && list[0].place_in_queue && list[2].state == "Completed, Succeeded";
  })) << d.state().dump();
  // User by user, directory by directory.
  EXPECT_EQ(list[0].filename, "A\\One\\1.flac");
  EXPECT_EQ(list[1].filename, "A\\Two\\2.flac");
  EXPECT_EQ(list[0].username, "alice");
  EXPECT_EQ(list[0].state, "Queued, Remotely");
  EXPECT_EQ(list[0].place_in_queue, 3);
  EXPECT_EQ(list[0].exception, std::nullopt);
  EXPECT_EQ(list[2].bytes_transferred, 300u);
  // The id is chosen at run time, so it is spliced into the expected text. Parsing and dumping
  // that text removes its line break and padding before the comparison.
  EXPECT_EQ(
      to_json(list[0]).dump(),
      tb::Json::parse(R"({"id":")" + list[0].id +
                      R"(","username":"alice","filename":"A\\One\\1.flac","size":100,"bytesTransferred":0,
                            "averageSpeed":0.0,"state":"Queued, Remotely","exception":null,"placeInQueue":3})")
          .dump());

  // Cancel, then remove once the daemon has ended it: the record is gone for good.
  ASSERT_TRUE(cancel_and_remove_download(c, "alice", list[0].id).ok());
  // A finished one is removed at once.
  ASSERT_TRUE(cancel_and_remove_download(c, "bob", list[2].id).ok());
  auto after = list_downloads(c);
  ASSERT_TRUE(after.ok());
  // Of three downloads, one of alice's and the one of bob's were removed, which leaves her second
  // file.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].filename, "A\\Two\\2.flac");
  auto deletes = d.requests("/api/v0/transfers/downloads/alice/" + list[0].id);
  // The plain cancel comes first and the removal last, with at least one more request between
  // them. The query string is what tells the two forms apart.
  ASSERT_GE(deletes.size(), 3u);
  EXPECT_EQ(deletes.front()["target"], "/api/v0/transfers/downloads/alice/" + list[0].id);
  EXPECT_EQ(deletes.back()["target"], "/api/v0/transfers/downloads/alice/" + list[0].id + "?remove=true");
  // A plain cancel leaves the record listed, as the daemon does.
  ASSERT_TRUE(cancel_download(c, "alice", (*after)[0].id).ok());
  // The cancel takes effect some time after the call returns, so the state is polled. The size of
  // 1 shows that the record is still there.
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto l = list_downloads(c);
    return l.ok() && l->size() == 1 && (*l)[0].state == "Completed, Cancelled";
  }));
}

TEST(SlskdRooms, JoiningTwiceIsSuccess) {
  Standin d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto c = client_for(d);
  auto first = join_room(c, "Indie");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["name"], "Indie");
  auto again = join_room(c, "Indie");
  ASSERT_TRUE(again.ok()) << shown(again);
  // The second join brings no room record, only a null, so a caller must not expect the name in
  // it.
  EXPECT_TRUE(again->is_null());
  // The room was never joined, and the daemon's 404 has an empty body, so the text ends after the
  // colon and a space.
  EXPECT_EQ(shown(send_room_message(c, "Elsewhere", "hi")), "slskd api error: 404 Not Found: ");
}

TEST(SlskdSearchId, IsARandomVersion4Uuid) {
  std::set<std::string> seen;
  // Repeated because a wrong digit in a random id could go unnoticed in a single try.
  for (int i = 0; i < 50; ++i) {
    auto id = new_search_id();
    ASSERT_TRUE(id.ok());
    const std::string& s = *id;
    // A UUID has 32 hex digits and 4 dashes. The length is asserted first because the checks below
    // index into the string.
    ASSERT_EQ(s.size(), 36u);
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(s[pos], '-');
    // This digit holds the version, and it is fixed at 4 for random ids.
    EXPECT_EQ(s[14], '4');
    // The top two bits of this digit are fixed at binary 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // The id is used in request paths, and it must come through the encoding unchanged.
    EXPECT_EQ(encode_path_segment(s), s);
    seen.insert(s);
  }
  // The set drops duplicates, so a size of 50 means that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
