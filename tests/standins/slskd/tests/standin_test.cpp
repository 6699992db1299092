// The stand-in against what the real slskd 0.26.0 does: shapes, statuses, write order, limits and
// start-up failures.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/standin.hpp"

using namespace std::chrono_literals;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;
using standin_testing::with_scenario;
namespace fs = std::filesystem;

namespace {

// The feed without the login and connection-loss events, which every start adds.
json without_connection_events(const json& events) {
  // Filtering keeps the feed's order, so callers can still index the result with the newest event
  // first. The offset and limit were applied by the daemon before this, so a page of ten can come
  // back shorter than ten once the connection events are taken out.
  json out = json::array();
  for (const auto& e : events)
    if (e.value("type", "").rfind("SoulseekClient", 0) != 0) out.push_back(e);
  return out;
}

// Peers shared by several tests, each with a purpose: alice's second file lacks "Song", so a
// search for "song" must leave it out; bob's file has no length, which shows that a missing member
// is omitted and not sent as null; carol is offline and makes an enqueue fail. Changing a name or
// size here shifts the counts those tests expect.
json peers() {
  return {{"alice",
           {{"files",
             {{{"filename", "Music\\Alice\\Album\\01 Song.flac"},
               {"size", 4000},
               {"bitRate", 900},
               {"length", 200}},
              {{"filename", "Music\\Alice\\Album\\02 Other.flac"}, {"size", 5000}}}},
            {"upload_speed", 5000}}},
          {"bob", {{"files", {{{"filename", "Share\\Bob\\Song.mp3"}, {"size", 3000}, {"bitRate", 320}}}}}},
          {"carol", {{"online", false}}}};
}

TEST(Standin, AnswersHealthWithoutAKeyAndRefusesTheApiWithoutOne) {
  Standin d;
  ASSERT_TRUE(d.ready()) << d.output();
  // An explicit empty string makes call() send no X-API-Key header, whereas a default argument
  // would send the configured key. The health check has to work without one.
  auto h = d.call("GET", "/health", {}, std::string());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "Healthy");
  // The empty string stands for a request with no key header, the other for a wrong key; both must
  // get the same bare 401.
  for (auto key : {std::string(), std::string("wrong-key-wrong-key")}) {
    auto r = d.call("GET", "/api/v0/server", {}, key);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "");
  }
  auto unknown = d.call("GET", "/api/v0/nothing-here");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");
  auto v = d.call("GET", "/api/v0/application/version");
  ASSERT_TRUE(v.ok());
  // The version is answered as a JSON string, so the quotes are part of the body. The value holds
  // as long as no `standin-version` file lies beside the executable.
  EXPECT_EQ(v->body, "\"0.26.0.0\"");
  // Every request but the control ones is logged with its key.
  auto logged = d.requests("/api/v0/application/version");
  // Exactly one entry is expected because call() sends one request and does not retry. A second
  // request to this path earlier in the test would break the count.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["api_key"], d.api_key());
  // Reading the log is itself a request under /__test, so this also shows that looking at the log
  // does not change it.
  EXPECT_TRUE(d.requests("/__test").empty());
}

// Each case starts from a valid default Config and spoils one thing, so the text found in the
// output can be tied to that setting. The constructor does not throw when the child ends early; it
// leaves ready() false, and the test then reads the exit code and the output files.
TEST(Standin, StartUpFailuresExitZeroWithTheirTextOnStandardOutput) {
  struct Case {
    const char* what;
    Config cfg;
    const char* text;
  };
  std::vector<Case> cases;
  {
    Config c;
    // With this off, yaml_for leaves out the whole https block and does not write "disabled:
    // false", so the case covers the daemon's behaviour when the key is absent.
    c.https_disabled = false;
    cases.push_back({"HTTPS left on", c, "web.https.disabled"});
  }
  {
    Config c;
    c.upload_slots = "0";
    cases.push_back({"no upload slots", c, "transfers.upload.slots"});
  }
  {
    Config c;
    c.download_slots = "0";
    cases.push_back({"no download slots", c, "transfers.download.slots"});
  }
  {
    Config c;
    // The two paths differ, but both end in "Music". That last folder name serves as the share's
    // alias, so the clash is between aliases and not between folders.
    c.shares = {"/tmp/a/Music", "/tmp/b/Music"};
    cases.push_back({"two shares with one last folder name", c, "alias 'Music'"});
  }
  {
    Config c;
    c.shares = {"relative/Music"};
    cases.push_back({"a relative share", c, "not an absolute path"});
  }
  cases.push_back({"a scripted failure",
                   with_scenario({{"startup", {{"fail", "Filesystem exception: boom"}}}}),
                   "Filesystem exception: boom"});
  for (auto& c : cases) {
    Standin d(c.cfg);
    EXPECT_FALSE(d.ready()) << c.what;
    // The exit code is zero even though the start failed, so a caller cannot tell failure from the
    // code and has to look at the output. When the constructor has already reaped the child,
    // wait_exit() returns the stored code and does not wait again.
    EXPECT_EQ(d.wait_exit(), 0) << c.what;
    EXPECT_NE(d.output().find(c.text), std::string::npos) << c.what << ": " << d.output();
    EXPECT_EQ(standin_testing::read_all(d.dir() / "stderr.txt"), "") << c.what;
  }
  // An exact duplicate share is dropped without a word.
  Config dup;
  // Contrast with the alias case above: the same last folder name is accepted here because the
  // whole path is identical.
  dup.shares = {"/tmp/x/Music", "/tmp/x/Music"};
  Standin ok(dup);
  EXPECT_TRUE(ok.ready()) << ok.output();
}

// The first half relies on the default login delay of about 1.5 s: the requests up to the refused
// search must arrive within it. An `instant` scenario would skip the very states being checked.
TEST(Standin, AnswersHealthBeforeItsLoginAndRefusesSearchesUntilThen) {
  Standin d;  // the daemon's own timing
  ASSERT_TRUE(d.ready()) << d.output();
  const json server = d.call_json("GET", "/api/v0/server");
  const std::string state = server["state"];
  // Both states are accepted because the daemon passes through them on its way to the login, and
  // how far it has come at this request depends on timing.
  EXPECT_TRUE(state == "Connecting" || state == "Connected, LoggingIn") << state;
  EXPECT_EQ(server["isLoggedIn"], false);
  auto refused = d.call("POST", "/api/v0/searches", json{{"searchText", "song"}}.dump());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 409);
  const std::string prefix =
      "The server connection must be connected and logged in to perform a search (currently: ";
  ASSERT_EQ(refused->body.rfind(prefix, 0), 0u) << refused->body;
  // The state in the refusal is checked on its own and not compared with the one read above, since
  // the daemon may have moved on between the two requests. The closing bracket belongs to the
  // message, hence "Connecting)".
  const std::string currently = refused->body.substr(prefix.size());
  EXPECT_TRUE(currently == "Connecting)" || currently == "Connected, LoggingIn)") << currently;
  ASSERT_TRUE(d.wait_login());
  EXPECT_EQ(d.call_json("GET", "/api/v0/server")["state"], "Connected, LoggedIn");
  EXPECT_EQ(d.call("POST", "/api/v0/searches", json{{"searchText", "song"}}.dump())->status, 200);

  // A test that needs an instant daemon says so: logged in at its first answer.
  Standin instant(with_scenario({{"instant", true}}));
  ASSERT_TRUE(instant.ready());
  EXPECT_EQ(instant.call_json("GET", "/api/v0/server")["state"], "Connected, LoggedIn");
  EXPECT_EQ(instant.call("POST", "/api/v0/searches", json{{"searchText", "song"}}.dump())->status, 200);
}

// Both children are started by hand because Standin would give them a folder and port of their
// own, and the clash is the point. The first daemon must stay alive until both have exited.
TEST(Standin, ASecondInstanceAndABusyPortFailTheStart) {
  Standin first;
  ASSERT_TRUE(first.ready());
  // Same folder: the instance lock holds.
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is redirected, since that is where the daemon explains a failed start;
    // standard error stays with the test's own.
    int o = ::open((first.dir() / "second.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    std::string cfg = (first.dir() / "slskd.yml").string(), app = (first.dir() / "app").string();
    // The port given here differs from the one in the shared slskd.yml, so a clash with the first
    // daemon's port cannot explain the exit. The folder is the same, so the instance lock has to
    // be the cause.
    execl(SLSKD_STANDIN, SLSKD_STANDIN, "--config", cfg.c_str(), "--app-dir", app.c_str(), "--http-port", "1",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. Without it the forked copy would go on running the test
    // program; 127 also fails the check for exit code zero below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(
      standin_testing::read_all(first.dir() / "second.txt").find("An instance of slskd is already running"),
      std::string::npos);
  // Another folder, the same port.
  pid = fork();
  if (pid == 0) {
    int o = ::open((first.dir() / "third.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    // A new app folder avoids the instance lock, while the same slskd.yml without --http-port
    // leads to the port the first daemon is holding.
    std::string cfg = (first.dir() / "slskd.yml").string(), app = (first.dir() / "app2").string();
    execl(SLSKD_STANDIN, SLSKD_STANDIN, "--config", cfg.c_str(), "--app-dir", app.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(standin_testing::read_all(first.dir() / "third.txt").find("Application terminated unexpectedly"),
            std::string::npos);
}

TEST(Standin, ASearchSavesCompletedBeforeItsResponsesAndEndedAtLast) {
  // The gap of 400 ms is the window in which a search is "Completed" but has neither responses nor
  // endedAt. The loop below polls about every 10 ms, so it has many chances to see it; a much
  // shorter gap would make the test depend on luck.
  Standin d(with_scenario({{"peers", peers()}, {"search", {{"duration_ms", 100}, {"end_gap_ms", 400}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  const std::string id = "0b0b8d5e-3c1a-4f7e-9a2b-1c2d3e4f5a6b";
  auto post = d.call("POST", "/api/v0/searches",
                     json{{"id", id}, {"searchText", "song"}, {"responseLimit", 100}}.dump());
  ASSERT_TRUE(post.ok());
  ASSERT_EQ(post->status, 200) << post->body;
  EXPECT_FALSE(json::parse(post->body).contains("endedAt"));  // null members are left out
  bool saw_completed_empty = false;
  json last;
  // Ends as soon as endedAt appears. With 500 rounds and a pause of 10 ms in each, a search that
  // does not end gives up after at least 5 s, and the assertion after the loop reports it.
  for (int i = 0; i < 500; ++i) {
    last = d.call_json("GET", "/api/v0/searches/" + id + "?includeResponses=true");
    const std::string state = last["state"];
    // The check is for "Completed" anywhere in the text because the final state carries a reason
    // after it, as in "Completed, TimedOut". Until endedAt is set, an empty response list does not
    // mean that nothing was found.
    if (state.find("Completed") != std::string::npos && !last.contains("endedAt")) {
      EXPECT_TRUE(last["responses"].empty());
      saw_completed_empty = true;
    }
    if (last.contains("endedAt")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saw_completed_empty);
  ASSERT_TRUE(last.contains("endedAt"));
  EXPECT_EQ(last["state"], "Completed, TimedOut");
  // Three peers are scripted and two answer: alice and bob each have a file with "Song" in its
  // name, and carol is offline.
  ASSERT_EQ(last["responses"].size(), 2u);
  for (const auto& r : last["responses"]) {
    for (const auto& f : r["files"]) {
      EXPECT_EQ(f.value("filename", "").find("Other"), std::string::npos);  // only matching files
      if (r["username"] == "bob") {
        EXPECT_FALSE(f.contains("length"));  // left out, not null
      }
    }
  }
  // Without includeResponses the list stays empty.
  EXPECT_TRUE(d.call_json("GET", "/api/v0/searches/" + id)["responses"].empty());
}

TEST(Standin, CancelIsPutAndDeleteOnlyDropsTheRecord) {
  // With never_end the searches cannot finish by themselves, so a change of state in this test
  // comes from a request and not from time passing.
  Standin d(with_scenario({{"peers", peers()}, {"search", {{"never_end", true}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222";
  for (const auto& id : {a, b})
    ASSERT_EQ(d.call("POST", "/api/v0/searches", json{{"id", id}, {"searchText", "x"}}.dump())->status, 200);
  // DELETE alone: the record goes, the network search goes on (and keeps its slot).
  EXPECT_EQ(d.call("DELETE", "/api/v0/searches/" + a)->status, 204);
  EXPECT_EQ(d.call("GET", "/api/v0/searches/" + a)->status, 404);
  // The control state lists deleted records apart from the live ones. The API already answers 404
  // for this search, so this is the one place where the test can see that it still runs.
  auto st = d.state();
  ASSERT_EQ(st["deleted"].size(), 1u);
  EXPECT_EQ(st["deleted"][0]["state"], "InProgress");
  // A third search waits for a slot.
  const std::string c = "33333333-3333-4333-8333-333333333333";
  // The search is accepted with 200 although no slot is free; the wait shows in its state and not
  // in the status. The deleted search and b hold the two slots at this point.
  ASSERT_EQ(d.call("POST", "/api/v0/searches", json{{"id", c}, {"searchText", "x"}}.dump())->status, 200);
  EXPECT_EQ(d.call_json("GET", "/api/v0/searches/" + c)["state"], "Queued");
  // PUT cancels: the state ends in "Completed, Cancelled" and endedAt follows.
  EXPECT_EQ(d.call("PUT", "/api/v0/searches/" + b)->status, 200);
  json got;
  // `got` starts as null, and contains() on a null value is false, so the first round runs.
  // Cancelling is not immediate, hence the polling until endedAt is there.
  for (int i = 0; i < 500 && !got.contains("endedAt"); ++i) {
    got = d.call_json("GET", "/api/v0/searches/" + b);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got["state"], "Completed, Cancelled");
  // Cancelling b frees its slot, and c moves from "Queued" to "InProgress" even though the deleted
  // search still holds the other. The predicate ignores the control state it is given and asks the
  // API, using wait_state just for its polling and time limit.
  EXPECT_TRUE(d.wait_state(
      [&](const json&) { return d.call_json("GET", "/api/v0/searches/" + c)["state"] == "InProgress"; }));
}

TEST(Standin, OneSearchStartAndTwoEnqueuesAtATime) {
  // The two delays of 800 ms keep requests open long enough for a further one to meet them. They
  // must stay well above the time needed to see a request in the log and send the next, or the 429
  // answers would not come.
  Standin d(with_scenario({{"peers", {{"slow", {{"lookup_delay_ms", 800}, {"files", json::array()}}}}},
                           {"search", {{"post_delay_ms", 800}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  auto post = [&](int i) {
    return d.call("POST", "/api/v0/searches", json{{"searchText", "q" + std::to_string(i)}}.dump())->status;
  };
  // The request runs on a thread of its own because call() blocks until the answer, which the
  // scripted delay holds back. The main thread sends the second one meanwhile.
  auto f1 = std::async(std::launch::async, post, 1);
  // The second start goes out once the first is in (the log shows it), so the order is certain.
  ASSERT_TRUE(d.wait_state([&](const json&) { return !d.requests("/api/v0/searches").empty(); }));
  int second = post(2);
  EXPECT_EQ(f1.get(), 200);
  EXPECT_EQ(second, 429);

  // Each call asks for a different file, such as F\1.mp3 and F\2.mp3, so the third is refused for
  // the number of enqueues in flight and not for repeating a file.
  auto enqueue = [&](int i) {
    return d
        .call("POST", "/api/v0/transfers/downloads/slow",
              json::array({{{"filename", "F\\" + std::to_string(i) + ".mp3"}, {"size", 10}}}).dump())
        ->status;
  };
  auto e1 = std::async(std::launch::async, enqueue, 1);
  auto e2 = std::async(std::launch::async, enqueue, 2);
  // A request shows in the log before it is answered, so two entries mean that both enqueues have
  // arrived and are waiting in the peer lookup. Sending the third earlier could let it take one of
  // the two places.
  ASSERT_TRUE(
      d.wait_state([&](const json&) { return d.requests("/api/v0/transfers/downloads/slow").size() == 2; }));
  int third = enqueue(3);
  EXPECT_EQ(e1.get(), 201);
  EXPECT_EQ(e2.get(), 201);
  EXPECT_EQ(third, 429);
}

TEST(Standin, EnqueueAnswersLikeTheDaemon) {
  Standin d(with_scenario({{"peers", peers()}}));
  ASSERT_TRUE(d.ready());
  const std::string path = "/api/v0/transfers/downloads/alice";
  const std::string file = "Music\\Alice\\Album\\01 Song.flac";
  struct Case {
    const char* what;
    std::string path, body;
    int status;
  };
  // These run before the valid enqueue on purpose, as each must be refused whole. Had the
  // repeated-file request kept one of its two copies, the valid enqueue of the same file below
  // would come back under "failed" and not "enqueued".
  const Case cases[] = {
      {"an empty list", path, "[]", 400},
      {"a null element", path, "[null]", 400},
      {"a .. segment", path, json::array({{{"filename", "a\\..\\b"}, {"size", 1}}}).dump(), 400},
      {"an offline user", "/api/v0/transfers/downloads/carol",
       json::array({{{"filename", "x"}, {"size", 1}}}).dump(), 500},
      {"a repeated file", path,
       json::array({{{"filename", file}, {"size", 1}}, {{"filename", file}, {"size", 1}}}).dump(), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call("POST", c.path, c.body)->status, c.status) << c.what;
  auto ok = d.call("POST", path, json::array({{{"filename", file}, {"size", 4000}}}).dump());
  ASSERT_EQ(ok->status, 201);
  json answer = json::parse(ok->body);
  ASSERT_EQ(answer["enqueued"].size(), 1u);
  EXPECT_EQ(answer["failed"].size(), 0u);
  // The same file again while it runs: "failed", and each element is an empty object.
  auto again = d.call("POST", path, json::array({{{"filename", file}, {"size", 4000}}}).dump());
  json a2 = json::parse(again->body);
  // The elements say nothing about which file failed or why, so a client can rely on no more than
  // their number.
  ASSERT_EQ(a2["failed"], json::array({json::object()}));
  EXPECT_TRUE(a2["enqueued"].empty());
}

TEST(Standin, EndedTransfersStayListedUntilRemoved) {
  // alice's transfer stalls, so it stays open until it is cancelled, while bob's runs to its end.
  // bob lists no files, so the 400 bytes found on disk below come from the size in the request.
  Standin d(with_scenario({{"peers",
                            {{"alice", {{"files", json::array()}, {"transfer", "stall"}}},
                             {"bob", {{"files", json::array()}}}}}}));
  ASSERT_TRUE(d.ready());
  // Returns the id the daemon gave the transfer. json::array() around the braces makes the body a
  // list holding one object, which is the shape the endpoint expects even for a single file.
  auto enq = [&](const std::string& user, const std::string& f) {
    json a = json::parse(d.call("POST", "/api/v0/transfers/downloads/" + user,
                                json::array({{{"filename", f}, {"size", 400}}}).dump())
                             ->body);
    return a["enqueued"][0]["id"].get<std::string>();
  };
  const std::string stalled = enq("alice", "A\\Album\\1.flac");
  const std::string done = enq("bob", "B\\Album\\2.flac");
  // Turns an answer other than 200 into "gone", so a poll on a removed transfer gives a plain
  // mismatch and not a parse error.
  auto state_of = [&](const std::string& user, const std::string& id) {
    auto r = d.call("GET", "/api/v0/transfers/downloads/" + user + "/" + id);
    return r->status == 200 ? json::parse(r->body)["state"].get<std::string>() : std::string("gone");
  };
  ASSERT_TRUE(d.wait_state([&](const json&) { return state_of("bob", done) == "Completed, Succeeded"; }));
  // The move into the download folder follows the state.
  ASSERT_TRUE(d.wait_state(
      [&](const json&) { return std::filesystem::exists(d.dir() / "downloads" / "Album" / "2.flac"); }));
  EXPECT_EQ(std::filesystem::file_size(d.dir() / "downloads" / "Album" / "2.flac"), 400u);

  // A remove before the cancel has completed removes nothing; the cancel lands later.
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/alice/" + stalled + "?remove=true")->status, 204);
  ASSERT_TRUE(
      d.wait_state([&](const json&) { return state_of("alice", stalled) == "Completed, Cancelled"; }));
  // A DELETE without remove on ended records: still listed.
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/alice/" + stalled)->status, 204);
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/bob/" + done)->status, 204);
  json list = d.call_json("GET", "/api/v0/transfers/downloads");
  // Entries at the top level group files by directory; one file from each of two users gives two
  // entries. The plain DELETE on ended transfers changed nothing.
  EXPECT_EQ(list.size(), 2u);
  // With remove=true they leave the list.
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/alice/" + stalled + "?remove=true")->status, 204);
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/bob/" + done + "?remove=true")->status, 204);
  EXPECT_TRUE(d.call_json("GET", "/api/v0/transfers/downloads").empty());
  // Removing hides a record but does not erase it: both can still be listed on request.
  EXPECT_EQ(d.call_json("GET", "/api/v0/transfers/downloads?includeRemoved=true").size(), 2u);
  // 204 for an unknown id too; 400 for an id that is not a GUID.
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/bob/00000000-0000-4000-8000-000000000000")->status,
            204);
  EXPECT_EQ(d.call("DELETE", "/api/v0/transfers/downloads/bob/not-a-guid")->status, 400);

  // The completed download left one event with its data nested and encoded as text.
  json events = without_connection_events(d.call_json("GET", "/api/v0/events?offset=0&limit=10"));
  // The cancelled download leaves no event, so bob's is the one that remains after the connection
  // events are filtered out.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "DownloadFileComplete");
  json data = json::parse(events[0]["data"].get<std::string>());
  EXPECT_EQ(data["version"], 0);
  EXPECT_EQ(data["remoteFilename"], "B\\Album\\2.flac");
}

TEST(Standin, RoomsAndMessagesAnswerWithTheDaemonsStatuses) {
  Standin d(with_scenario(
      {{"rooms", {{{"name", "Drum & Bass"}, {"users", {"dj", "mc"}}}}},
       {"room_messages", {{{"room", "Drum & Bass"}, {"username", "dj"}, {"message", "hi all"}}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.wait_login());
  // dump() on a JSON string yields the name in quotes, so the body is a bare JSON string and not
  // an object.
  auto join = d.call("POST", "/api/v0/rooms/joined", json("Drum & Bass").dump());
  EXPECT_EQ(join->status, 201);
  EXPECT_EQ(json::parse(join->body)["name"], "Drum & Bass");
  auto again = d.call("POST", "/api/v0/rooms/joined", json("Drum & Bass").dump());
  // Joining a room twice is no error, but the answer differs: 201 with the room the first time,
  // 200 with an empty body after that. A client must not parse the body without looking at the
  // status.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "");
  // The room's name is one path segment, so its space and ampersand are sent as %20 and %26.
  auto post = d.call("POST", "/api/v0/rooms/joined/Drum%20%26%20Bass/messages", json("hello").dump());
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "");
  EXPECT_EQ(d.call("POST", "/api/v0/rooms/joined/Nowhere/messages", json("hello").dump())->status, 404);
  EXPECT_EQ(d.call_json("GET", "/api/v0/rooms/joined"), json::array({"Drum & Bass"}));

  // The member's message arrives as an event whose data nests the message.
  json data;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    for (const auto& e : d.call_json("GET", "/api/v0/events?offset=0&limit=10")) {
      json m = json::parse(e["data"].get<std::string>());
      // The type is tested first, since other events have no nested message to look into. The name
      // is needed as well because the user's own "hello" also comes back as a room message event.
      if (e["type"] == "RoomMessageReceived" && m["message"]["username"] == "dj") data = m;
    }
    return !data.is_null();
  }));
  EXPECT_EQ(data["version"], 0);
  EXPECT_EQ(data["message"]["username"], "dj");
  EXPECT_EQ(data["message"]["roomName"], "Drum & Bass");
  // Even a message from another member carries "Out", so the direction cannot be used to tell the
  // user's own room messages from others.
  EXPECT_EQ(data["message"]["direction"], "Out");

  EXPECT_EQ(d.call("DELETE", "/api/v0/rooms/joined/Drum%20%26%20Bass")->status, 204);
  EXPECT_EQ(d.call("DELETE", "/api/v0/rooms/joined/Drum%20%26%20Bass")->status, 404);

  // Private messages: 201 and an empty body; an empty text is refused.
  auto pm = d.call("POST", "/api/v0/conversations/a%2Fb", json("hey").dump());
  EXPECT_EQ(pm->status, 201);
  EXPECT_EQ(pm->body, "");
  EXPECT_EQ(d.call("POST", "/api/v0/conversations/a%2Fb", json("").dump())->status, 400);
  // The encoded slash in a%2Fb must be decoded after the path is split. Decoding it earlier would
  // make two segments and lose the user "a/b".
  EXPECT_EQ(d.call_json("GET", "/api/v0/conversations")[0]["username"], "a/b");
  EXPECT_EQ(d.call("DELETE", "/api/v0/conversations/a%2Fb")->status, 204);
}

TEST(Standin, ScriptedFaultsAndHangs) {
  Standin d(with_scenario(
      {{"faults",
        {{{"method", "GET"}, {"path", "/api/v0/server"}, {"status", 500}, {"body", ""}, {"times", 1}}}}}));
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(d.call("GET", "/api/v0/server")->status, 500);
  EXPECT_EQ(d.call("GET", "/api/v0/server")->status, 200);  // once only
  // A path ending in * matches by its beginning, so this covers /api/v0/application/version. The
  // entry names no method and still applies to the GET below.
  d.scenario({{"faults", {{{"path", "/api/v0/application*"}, {"hang", true}}}}});
  // Built by hand because call() waits up to 60 s, which would make a hung request take that long
  // to fail. 300 ms is enough to see that no answer comes.
  tb::http::Request r;
  r.url = d.url("/api/v0/application/version");
  r.headers = {{"X-API-Key", d.api_key()}};
  r.timeout = 300ms;
  auto hung = tb::http::send(r);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.failure().kind, tb::http::FailureKind::Timeout);
  d.scenario({{"health", {{"fail", true}}}});
  EXPECT_EQ(d.call("GET", "/health")->status, 503);
  // A scripted exit ends the process with its code.
  (void)d.call("POST", "/__test/exit", json{{"code", 3}}.dump());
  // The answer to the exit request is ignored above, as the process may be gone before it is sent.
  // The exit code is the proof that the script was followed.
  EXPECT_EQ(d.wait_exit(), 3);
}

TEST(Standin, WhatTheDaemonKeepsSurvivesARestartAndUnacknowledgedMessagesComeAgain) {
  Standin d(with_scenario({{"peers", {{"bob", {{"files", json::array()}}}}}}));
  ASSERT_TRUE(d.ready());
  for (const char* text : {"one", "two"})
    (void)d.call("POST", "/__test/private-message", json{{"username", "pal"}, {"message", text}}.dump());
  // The raw string reaches the daemon with its two backslashes, which JSON reads as one, so the
  // remote name is B\x.mp3.
  ASSERT_EQ(
      d.call("POST", "/api/v0/transfers/downloads/bob", R"([{"filename":"B\\x.mp3","size":10}])")->status,
      201);
  json events;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    events = without_connection_events(d.call_json("GET", "/api/v0/events?offset=0&limit=10"));
    // Waiting for all three also makes sure that the login has happened and that the download has
    // finished before the restart.
    return events.size() == 3;  // two messages and the download
  }));
  json msgs = d.call_json("GET", "/api/v0/conversations/pal/messages");
  ASSERT_EQ(msgs.size(), 2u);
  // The first is acknowledged; the second is not.
  EXPECT_EQ(d.call("PUT", "/api/v0/conversations/pal/" + std::to_string(msgs[0]["id"].get<int>()))->status,
            200);
  ASSERT_TRUE(d.restart()) << d.output();
  json after;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    after = without_connection_events(d.call_json("GET", "/api/v0/events?offset=0&limit=10"));
    return after.size() == 4;  // the old three, newest first after the replay
  })) << after.dump();
  // The old newest event has moved from index 0 to 1, which shows that the stored feed is
  // unchanged and that exactly one event, the replay of "two", was put in front.
  EXPECT_EQ(after[1]["id"], events[0]["id"]);
  json replay = json::parse(after[0]["data"].get<std::string>())["message"];
  EXPECT_EQ(replay["message"], "two");
  EXPECT_EQ(replay["wasReplayed"], true);
  // The replay keeps the id of the first delivery, so a client can recognise a message it has
  // already stored. A new event with wasReplayed set does not mean a new message.
  EXPECT_EQ(replay["id"], msgs[1]["id"]);
  EXPECT_EQ(d.call_json("GET", "/api/v0/transfers/downloads")[0]["directories"][0]["files"][0]["state"],
            "Completed, Succeeded");
}

TEST(Standin, RoomChatReachesMembersOnlyAndHeldPrivateMessagesArriveAtTheNextLogin) {
  // The login delay of 1500 ms leaves time to send both messages and see the empty feed while the
  // user is still logged out.
  Standin d(
      with_scenario({{"rooms", {{{"name", "lobby"}, {"users", {"dj"}}}}}, {"login", {{"delay_ms", 1500}}}}));
  ASSERT_TRUE(d.ready());
  auto events = [&] {
    return without_connection_events(d.call_json("GET", "/api/v0/events?offset=0&limit=20"));
  };
  // Sent while the user is not logged in yet: the server holds it.
  EXPECT_EQ(d.call("POST", "/__test/private-message", json{{"username", "pal"}, {"message", "early"}}.dump())
                ->status,
            204);
  // Unlike the private message, a room message is not held for later: the user is in no room yet,
  // so it is refused.
  EXPECT_EQ(d.call("POST", "/__test/room-message",
                   json{{"room", "lobby"}, {"username", "dj"}, {"message", "x"}}.dump())
                ->status,
            409);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(d.wait_state([&](const json&) { return events().size() == 1; }));
  json pm = json::parse(events()[0]["data"].get<std::string>())["message"];
  EXPECT_EQ(pm["message"], "early");
  // This is the first delivery of a message held by the server. The flag is kept for messages that
  // were delivered before and not acknowledged.
  EXPECT_EQ(pm["wasReplayed"], false);

  ASSERT_EQ(d.call("POST", "/api/v0/rooms/joined", json("lobby").dump())->status, 201);
  EXPECT_EQ(d.call("POST", "/__test/room-message",
                   json{{"room", "lobby"}, {"username", "newcomer"}, {"message", "hey"}}.dump())
                ->status,
            204);
  ASSERT_EQ(d.call("POST", "/api/v0/rooms/joined/lobby/messages", json("mine").dump())->status, 201);
  json ev = events();
  // The three are the held private message, the newcomer's message and the user's own post. There
  // is no polling here, so both room events must be in the feed by the time their requests are
  // answered.
  ASSERT_EQ(ev.size(), 3u);
  // Newest first: the user's own post relayed back, then the member's message.
  json own = json::parse(ev[0]["data"].get<std::string>())["message"];
  EXPECT_EQ(ev[0]["type"], "RoomMessageReceived");
  EXPECT_EQ(own["username"], "me");
  EXPECT_EQ(own["message"], "mine");
  EXPECT_EQ(json::parse(ev[1]["data"].get<std::string>())["message"]["username"], "newcomer");
  json users = d.call_json("GET", "/api/v0/rooms/joined/lobby/users");
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u["username"]);
  // The scenario lists only dj in this room; writing a message is what added newcomer to its
  // users.
  EXPECT_NE(std::find(names.begin(), names.end(), "newcomer"), names.end());
}

TEST(Standin, ARestartForgetsTheRoomsJoinedThroughTheApiAndEachLoginJoinsTheConfiguredOnes) {
  Config c = with_scenario({{"login", {{"delay_ms", 800}}}});
  c.rooms = {"lounge"};
  Standin d(c);
  ASSERT_TRUE(d.ready()) << d.output();
  auto joined = [&] { return d.call_json("GET", "/api/v0/rooms/joined"); };
  EXPECT_EQ(joined(), json::array());  // not logged in yet
  // Braces around one string make a JSON array with one element here, so this compares with
  // ["lounge"].
  ASSERT_TRUE(d.wait_state([&](const json&) { return joined() == json{"lounge"}; }));
  ASSERT_EQ(d.call("POST", "/api/v0/rooms/joined", json("lobby").dump())->status, 201);
  // The list comes back in order of name and not of joining, as lounge was joined first. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(joined(), (json{"lobby", "lounge"}));
  // A lost server connection and the login after it: the daemon is still in both.
  ASSERT_EQ(d.call("POST", "/__test/server", json{{"connected", false}}.dump())->status, 204);
  ASSERT_EQ(d.call("POST", "/__test/server", json{{"connected", true}}.dump())->status, 204);
  // Checked right after the connection is restored, when the login delay of 800 ms is still
  // running, so the rooms must have stayed joined throughout and not been joined again.
  EXPECT_EQ(joined(), (json{"lobby", "lounge"}));

  ASSERT_TRUE(d.restart()) << d.output();
  ASSERT_TRUE(d.wait_state([&](const json&) { return joined() == json{"lounge"}; })) << joined().dump();
  EXPECT_EQ(d.call("POST", "/api/v0/rooms/joined/lobby/messages", json("hello").dump())->status, 404);
  EXPECT_EQ(d.call("POST", "/api/v0/rooms/joined/lounge/messages", json("hello").dump())->status, 201);
}

TEST(Standin, ADownloadGrowsInTheIncompleteFolderAndASecondOfOneNameIsRenamed) {
  // The move delay of 1500 ms holds the finished file in the incomplete folder long enough for the
  // checks between the last byte and the move. Shortening it would make them race with the move.
  Standin d(with_scenario(
      {{"tick_ms", 20},
       {"downloads", {{"move_delay_ms", 1500}}},
       {"peers",
        {{"ann", {{"files", {{{"filename", "M\\Album\\01.flac"}, {"bytes", "ANN-BYTES"}}}}, {"speed", 2}}},
         {"bo", {{"files", {{{"filename", "X\\Album\\01.flac"}, {"bytes", "BO"}}}}}}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(
      d.call("POST", "/api/v0/transfers/downloads/ann", R"([{"filename":"M\\Album\\01.flac","size":9}])")
          ->status,
      201);
  // Only the last folder of the remote path is kept: M\Album\01.flac becomes Album/01.flac. bo's
  // X\Album\01.flac leads to the same place, which causes the name clash further down.
  const fs::path partial = d.dir() / "incomplete" / "Album" / "01.flac";
  const fs::path final_path = d.dir() / "downloads" / "Album" / "01.flac";
  // While it runs, the file grows in the incomplete folder and is not yet at its place.
  ASSERT_TRUE(d.wait_state([&](const json&) { return fs::exists(partial) && fs::file_size(partial) > 0; }));
  EXPECT_FALSE(fs::exists(final_path));
  auto completions = [&] {
    json out = json::array();
    for (const auto& e : d.call_json("GET", "/api/v0/events?offset=0&limit=10"))
      if (e["type"] == "DownloadFileComplete") out.push_back(json::parse(e["data"].get<std::string>()));
    return out;
  };
  // Reported finished while the file still lies in the incomplete folder, before its event.
  ASSERT_TRUE(d.wait_state([&](const json&) {
    return d.call_json("GET", "/api/v0/transfers/downloads")[0]["directories"][0]["files"][0]["state"] ==
           "Completed, Succeeded";
  }));
  // All nine bytes are there, yet in the incomplete folder. A client that takes "Completed,
  // Succeeded" as the sign to open the final file would come too early; the completion event is
  // the one that follows the move.
  EXPECT_EQ(standin_testing::read_all(partial), "ANN-BYTES");
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_TRUE(completions().empty());
  ASSERT_TRUE(d.wait_state([&](const json&) { return fs::exists(final_path); }));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(standin_testing::read_all(final_path), "ANN-BYTES");
  ASSERT_TRUE(d.wait_state([&](const json&) { return completions().size() == 1; }));
  EXPECT_EQ(completions()[0]["localFilename"], final_path.string());

  // Another peer's file of the same folder and name does not overwrite it: name_<ticks>.ext.
  ASSERT_EQ(d.call("POST", "/api/v0/transfers/downloads/bo", R"([{"filename":"X\\Album\\01.flac","size":2}])")
                ->status,
            201);
  json events;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    events = d.call_json("GET", "/api/v0/events?offset=0&limit=10");
    int n = 0;
    for (const auto& e : events) n += e["type"] == "DownloadFileComplete";
    return n == 2;
  }));
  EXPECT_EQ(standin_testing::read_all(final_path), "ANN-BYTES");
  // The newest event comes first, so index 0 is bo's download. Its localFilename is how a client
  // learns the changed name, which cannot be derived from the remote one.
  json second = json::parse(events[0]["data"].get<std::string>());
  const std::string local = second["localFilename"];
  EXPECT_EQ(fs::path(local).parent_path(), final_path.parent_path());
  const std::string name = fs::path(local).filename().string();
  ASSERT_EQ(name.rfind("01_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".flac");
  // Cuts the number out of "01_<ticks>.flac": 3 characters go in front and 5 behind, 8 in all, so
  // a name of 26 characters leaves 18 digits. Ticks count steps of 100 ns from the year 1, and the
  // bound lies in 1997, so a present date is above it while a count in seconds or milliseconds is
  // not.
  EXPECT_GT(std::stoll(name.substr(3, name.size() - 8)), 630000000000000000LL);  // .NET ticks
  EXPECT_EQ(standin_testing::read_all(local), "BO");
  EXPECT_EQ(second["transfer"]["username"], "bo");
}

TEST(Standin, AnInstantDaemonMovesAFinishedDownloadWithItsLastByte) {
  Standin d(
      with_scenario({{"instant", true},
                     {"tick_ms", 20},
                     {"peers", {{"ann", {{"files", {{{"filename", "M\\A\\01.flac"}, {"bytes", "A"}}}}}}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(
      d.call("POST", "/api/v0/transfers/downloads/ann", R"([{"filename":"M\\A\\01.flac","size":1}])")->status,
      201);
  ASSERT_TRUE(d.wait_state([&](const json&) {
    return d.call_json("GET", "/api/v0/transfers/downloads")[0]["directories"][0]["files"][0]["state"] ==
           "Completed, Succeeded";
  }));
  // Read without polling: with `instant` the move happens together with the last byte, so the file
  // must be in place as soon as the state says so.
  EXPECT_EQ(standin_testing::read_all(d.dir() / "downloads" / "A" / "01.flac"), "A");
  EXPECT_FALSE(fs::exists(d.dir() / "incomplete" / "A" / "01.flac"));
}

// The bytes of a peer's `local` file arrive a step at a time, each at its place, and a size asked for
// beyond the file's end is made up with zeros.
TEST(Standin, ADownloadOfALocalFileGrowsStepByStepToItsBytesPaddedToTheSizeAsked) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char tmpl[] = "/tmp/tb-standin-local-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path local = fs::path(tmpl) / "peer.flac";
  // The temporary stream closes at the end of this statement, so the ten bytes are written out
  // before the daemon is started.
  std::ofstream(local, std::ios::binary) << "0123456789";
  Standin d(with_scenario(
      {{"instant", true},
       {"tick_ms", 20},
       {"peers",
        {{"ann",
          {{"files", {{{"filename", "M\\A\\01.flac"}, {"local", local.string()}}}}, {"speed", 4}}}}}}));
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call("POST", "/api/v0/transfers/downloads/ann", R"([{"filename":"M\\A\\01.flac","size":13}])")
                ->status,
            201);
  const fs::path done = d.dir() / "downloads" / "A" / "01.flac";
  ASSERT_TRUE(d.wait_state([&](const json&) { return fs::exists(done); }));
  // The file has 10 bytes and 13 were asked for, so 3 zeros follow. The length is passed because a
  // string built from the literal alone would stop at the first zero.
  EXPECT_EQ(standin_testing::read_all(done), std::string("0123456789\0\0\0", 13));
  fs::remove_all(tmpl);
}

TEST(Standin, LoginAndALostServerConnectionShowAsTheDaemonShowsThem) {
  Standin d;
  ASSERT_TRUE(d.ready());
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& e : d.call_json("GET", "/api/v0/events?offset=0&limit=10")) out.push_back(e["type"]);
    return out;
  };
  ASSERT_TRUE(d.wait_state(
      [&](const json&) { return types() == std::vector<std::string>{"SoulseekClientConnected"}; }));
  EXPECT_EQ(d.call_json("GET", "/api/v0/server")["state"], "Connected, LoggedIn");
  EXPECT_EQ(d.call("POST", "/__test/server", json{{"connected", false}}.dump())->status, 204);
  json server = d.call_json("GET", "/api/v0/server");
  EXPECT_EQ(server["state"], "Disconnected");
  // The address is left out while disconnected, not sent as null or empty.
  EXPECT_FALSE(server.contains("address"));
  EXPECT_EQ(d.call("POST", "/api/v0/searches", json{{"searchText", "x"}}.dump())->status, 409);
  ASSERT_TRUE(d.wait_state([&](const json&) {
    // Newest first: the loss comes before the login that preceded it. The whole list is compared,
    // so a loss reported twice would fail here.
    return types() == std::vector<std::string>{"SoulseekClientDisconnected", "SoulseekClientConnected"};
  }));
  (void)d.call("POST", "/__test/server", json{{"connected", true}}.dump());
  // The login delay counts again from the moment the connection is restored, so this request has
  // to arrive within about 1.5 s of it.
  EXPECT_NE(d.call_json("GET", "/api/v0/server")["state"], "Connected, LoggedIn");  // it logs in anew
  // The size is needed as well as the type: the third event is what separates the new login from
  // the first one.
  ASSERT_TRUE(d.wait_state(
      [&](const json&) { return types().size() == 3 && types()[0] == "SoulseekClientConnected"; }));
}

}  // namespace
