// The session's chat tasks against the daemon's stand-in: the event poller with the chat intake (order,
// storage, pushes, party hand-off, own posts, what a daemon restart lists again) and the login watcher.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "chat_fixture.hpp"
#include "log_capture.hpp"
#include "tb/app/session/chat_intake.hpp"
#include "tb/app/session/event_stream.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/slsk/calls.hpp"

using namespace tb::app;
using namespace std::chrono_literals;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;
using standin_testing::with_scenario;

namespace {

class ChatIntake : public tbtest::ChatFixture {
 protected:
  // Runs the poller of `session` on a thread of its own, polling every 100 ms.
  void start_stream(uint64_t session) {
    stream_ = std::thread([this, session] { run_event_stream(st(), session, 100ms); });
  }
  // Takes the daemon away and waits for the poller to end at its next poll.
  void end_stream() {
    stop_daemon();
    if (stream_.joinable()) stream_.join();
  }
  void TearDown() override {
    end_stream();
    ChatFixture::TearDown();
  }
  void room_says(const Standin& d, const std::string& user, const std::string& text) {
    auto r = d.call("POST", "/__test/room-message",
                    json{{"room", "lobby"}, {"username", user}, {"message", text}}.dump());
    ASSERT_EQ(r->status, 204);
  }
  void pal_says(const Standin& d, const std::string& text) {
    ASSERT_EQ(d.call("POST", "/__test/private-message", json{{"username", "pal"}, {"message", text}}.dump())
                  ->status,
              204);
  }
  // The stored row of each pushed message: the pushed id names a row with the same values.
  void expect_pushes_name_their_rows() {
    for (const auto& p : pushed("chat://message")) {
      const auto id = p.payload["id"].get<int64_t>();
      ASSERT_GT(id, 0) << p.payload.dump();
      EXPECT_EQ(scalar("SELECT text || '|' || kind || '|' || username FROM chat_messages WHERE id = " +
                       std::to_string(id)),
                p.payload["text"].get<std::string>() + "|" + p.payload["kind"].get<std::string>() + "|" +
                    p.payload["username"].get<std::string>());
    }
  }
  // Waits until the poller has read the events `rounds` more times: what may not come had its chance.
  void wait_rounds(const Standin& d, size_t rounds) {
    const size_t before = d.requests("/api/v0/events").size();
    ASSERT_TRUE(
        d.wait_state([&](const json&) { return d.requests("/api/v0/events").size() >= before + rounds; }));
  }
  std::thread stream_;
};

TEST_F(ChatIntake, MessagesAreHandledOldestFirstStoredOncePushedWithTheirRowsAndNothingTwiceAfterARestart) {
  Standin d(with_scenario({{"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());  // rooms are joined once logged in
  auto client = tb::slsk::SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(tb::slsk::join_room(client, "lobby").ok());
  const std::string party = std::string(kPartyMarker) + R"({"t":"leave","party_id":"p"})";
  room_says(d, "ann", "one");
  room_says(d, "ann", party);
  pal_says(d, "hey");
  // The user's own post comes back from the server as an event: the send already stored it.
  ASSERT_TRUE(tb::slsk::send_room_message(client, "lobby", "mine").ok());
  room_says(d, "bob", "two");
  // The second private message cannot be acknowledged now: the server will deliver it again.
  d.scenario(
      {{"faults",
        {{{"method", "PUT"}, {"path", "/api/v0/conversations/pal/*"}, {"status", 500}, {"times", 1}}}}});
  pal_says(d, "again");

  store_daemon(d, 1);
  start_stream(1);
  ASSERT_TRUE(wait_pushed("chat://message", 4));
  // The party's control message went to the party alone: it is no chat line.
  EXPECT_EQ(pushed_texts(), (std::vector<std::string>{"one", "hey", "two", "again"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE text LIKE '[tb-party]%'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE text = 'mine'"), "0");
  EXPECT_EQ(
      scalar(
          "SELECT kind || '|' || COALESCE(room, 'NULL') || '|' || peer || '|' || username FROM chat_messages "
          "WHERE text = 'hey'"),
      "private_in|NULL|pal|pal");
  EXPECT_EQ(scalar("SELECT room || '|' || COALESCE(peer, 'NULL') FROM chat_messages WHERE text = 'two'"),
            "lobby|NULL");
  expect_pushes_name_their_rows();
  EXPECT_EQ(parties(), (std::vector<std::vector<std::string>>{{"lobby", "ann", party}}));
  ASSERT_TRUE(d.wait_state([&](const json&) { return d.requests("/api/v0/conversations/pal/").size() == 2; }))
      << json(d.requests("/api/v0/conversations/pal/")).dump();
  for (const auto& put : d.requests("/api/v0/conversations/pal/")) EXPECT_EQ(put["method"], "PUT");

  // A restart: the new daemon lists the old events again and the server replays "again", not acknowledged.
  end_stream();
  ASSERT_TRUE(d.restart()) << d.output();
  ASSERT_TRUE(d.wait_login());
  ASSERT_TRUE(tb::slsk::join_room(client, "lobby").ok());
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto ev = d.call_json("GET", "/api/v0/events?offset=0&limit=50");
    // Not counting the daemon's login events.
    return std::count_if(ev.begin(), ev.end(), [](const json& e) {
             return e.value("type", "").rfind("SoulseekClient", 0) != 0;
           }) == 7;
  })) << d.call_json("GET", "/api/v0/events?offset=0&limit=50").dump();
  room_says(d, "ann", "three");
  store_daemon(d, 2);
  start_stream(2);
  ASSERT_TRUE(wait_pushed("chat://message", 5));
  wait_rounds(d, 5);  // nothing else may come
  EXPECT_EQ(pushed_texts(), (std::vector<std::string>{"one", "hey", "two", "again", "three"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "5");
  // The replay was acknowledged this time.
  ASSERT_TRUE(d.wait_state([&](const json&) {
    return d.call_json("GET", "/api/v0/conversations/pal/messages?unAcknowledgedOnly=true").empty();
  }));
}

// A busy room writes more than a page between two rounds, and a stranger's message can be longer than
// an answer the program holds: every other message is handled, in order, once; the long one is skipped
// with one log line, also while it stays the newest, and is not asked for again in the quiet rounds.
TEST_F(ChatIntake, ARoundReadsBackToTheLastHandledEventAndSkipsOnlyTheOneItCannotRead) {
  Standin d(with_scenario({{"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  auto client = tb::slsk::SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(tb::slsk::join_room(client, "lobby").ok());
  tbtest::LogCapture logs;
  auto skipped = [&] {
    auto lines = logs.copy();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("daemon event(s) that could not be read") != std::string::npos;
    });
  };
  store_daemon(d, 1);
  room_says(d, "ann", "first");
  start_stream(1);
  ASSERT_TRUE(wait_pushed("chat://message", 1));

  // While the rounds fail, 300 messages and a long one among them arrive: all between two read rounds.
  d.scenario({{"faults", {{{"method", "GET"}, {"path", "/api/v0/events"}, {"status", 503}}}}});
  const std::string huge(24u << 20, 'x');
  std::vector<std::string> expected{"first"};
  json burst = json::array();
  for (int i = 0; i < 300; ++i) {
    if (i == 150) burst.push_back({{"room", "lobby"}, {"username", "stranger"}, {"message", huge}});
    expected.push_back("m" + std::to_string(i));
    burst.push_back({{"room", "lobby"}, {"username", "ann"}, {"message", expected.back()}});
  }
  d.scenario({{"room_messages", burst}});
  // The fault holds the poller's path as it asks it; the same list asked with a trailing "/" answers.
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto top = d.call_json("GET", "/api/v0/events/?offset=0&limit=1");
    return top.is_array() && !top.empty() &&
           top[0]["data"].get<std::string>().find("m299") != std::string::npos;
  }));
  d.scenario({{"faults", json::array()}});
  ASSERT_TRUE(wait_pushed("chat://message", expected.size(), 60s));
  wait_rounds(d, 3);  // nothing else may come
  EXPECT_EQ(pushed_texts(), expected);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "301");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT text) FROM chat_messages"), "301");
  EXPECT_EQ(skipped(), 1);

  // The long one as the newest: skipped once, then the quiet rounds read past it, never it again.
  room_says(d, "stranger", huge);
  ASSERT_TRUE(d.wait_state([&](const json&) { return skipped() == 2; }));
  // Once a round has found nothing new past it, no round asks for the top of the list again.
  auto quiet_look = [&] {
    for (const auto& r : d.requests("/api/v0/events"))
      if (r["target"] == "/api/v0/events?offset=1&limit=1") return true;
    return false;
  };
  (void)d.call("DELETE", "/__test/log");
  ASSERT_TRUE(d.wait_state([&](const json&) { return quiet_look(); }));
  (void)d.call("DELETE", "/__test/log");
  wait_rounds(d, 6);
  EXPECT_EQ(skipped(), 2);
  const auto asked = d.requests("/api/v0/events");
  EXPECT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(r["target"].get<std::string>().find("offset=0&"), std::string::npos);
  room_says(d, "ann", "after");
  ASSERT_TRUE(wait_pushed("chat://message", expected.size() + 1));
  EXPECT_EQ(pushed_texts().back(), "after");
}

TEST_F(ChatIntake, RecordsTheIntakeDropsAndWhatItKeeps) {
  st().config.lock()->soulseek.keep_chat_history = false;
  struct Case {
    const char* type;
    std::string data;
    const char* pushed;  // the pushed text, or "" for nothing
  };
  const std::string long_text(65536 + 1000, 'x');
  const Case cases[] = {
      {"RoomMessageReceived", R"({"timestamp":"t","username":"ann","message":"hi"})", "hi"},
      {"RoomMessageReceived", R"({"timestamp":"t","username":"ann","message":5})", ""},
      {"RoomMessageReceived", R"({"timestamp":"t","message":"hi"})", ""},
      {"RoomMessageReceived", "not json", ""},
      {"RoomMessageReceived", R"({"timestamp":"t","username":"me","message":"mine"})", ""},
      {"PrivateMessageReceived",
       R"({"version":0,"message":{"timestamp":"t","username":"bob","message":"p","direction":"Out"}})", "p"},
      {"DownloadFileComplete", R"({"version":0,"localFilename":"/x"})", ""},
  };
  for (const Case& c : cases) {
    const size_t before = pushed("chat://message").size();
    handle_chat_event(st(), {"t", c.type, c.data, "id"});
    auto now = pushed("chat://message");
    if (*c.pushed) {
      ASSERT_EQ(now.size(), before + 1) << c.data;
      EXPECT_EQ(now.back().payload["text"], c.pushed);
      EXPECT_LT(now.back().payload["id"].get<int64_t>(), 0) << "nothing was stored";
    } else {
      EXPECT_EQ(now.size(), before) << c.data;
    }
  }
  // With history off nothing is stored, and every unstored push has an id of its own.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
  auto all = pushed("chat://message");
  EXPECT_NE(all[0].payload["id"], all[1].payload["id"]);
  EXPECT_EQ(all[0].payload["room"], "");  // no roomName: the empty room, not null

  // Peers' texts and names are stored bounded.
  st().config.lock()->soulseek.keep_chat_history = true;
  const std::string name(300, 'n');
  handle_chat_event(
      st(),
      {"t", "RoomMessageReceived",
       json{{"timestamp", "t"}, {"username", name}, {"message", long_text + "\xc3\xa9"}, {"roomName", "r"}}
           .dump(),
       "id2"});
  EXPECT_EQ(
      scalar("SELECT length(CAST(text AS BLOB)) || ' ' || length(CAST(username AS BLOB)) FROM chat_messages"),
      "65536 256");
  EXPECT_EQ(scalar("SELECT substr(text, -1) FROM chat_messages"), "\u2026");
}

// A long message is kept whole; a longer one than the program keeps is stored cut at a character's edge
// and ends with "…", and the page is shown the same.
TEST_F(ChatIntake, ALongRoomTextIsStoredWholeAndAnOverlongOneCutWithAMark) {
  Standin d(with_scenario({{"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  auto client = tb::slsk::SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(tb::slsk::join_room(client, "lobby").ok());
  // Texts of one-, two- and three-byte characters padded to an exact size in bytes: 64 KiB is kept
  // whole, a byte more is cut.
  const auto sized = [](size_t bytes) {
    std::string t;
    while (t.size() + 7 <= bytes) t += "a\u00e9\u20ac ";
    t.append(bytes - t.size(), 'z');
    return t;
  };
  const std::string whole = sized(65536), just_over = sized(65537);
  std::string overlong;  // 2 MiB of two-byte characters: the cut must not split one
  while (overlong.size() < (2u << 20)) overlong += "\u00e9";
  room_says(d, "ann", whole);
  room_says(d, "ann", just_over);
  room_says(d, "ann", overlong);
  store_daemon(d, 1);
  start_stream(1);
  ASSERT_TRUE(wait_pushed("chat://message", 3));
  const auto texts = pushed_texts();
  EXPECT_EQ(texts[0].size(), 65536u);
  EXPECT_TRUE(texts[0] == whole) << "the text of 64 KiB was not kept whole";
  for (const auto& [cut, from] : {std::pair{texts[1], just_over}, std::pair{texts[2], overlong}}) {
    EXPECT_LE(cut.size(), 65536u);
    EXPECT_GE(cut.size(), 65536u - 8);
    ASSERT_GE(cut.size(), kCutMark.size());
    EXPECT_EQ(cut.substr(cut.size() - kCutMark.size()), kCutMark);
    const std::string kept = cut.substr(0, cut.size() - kCutMark.size());
    EXPECT_EQ(from.compare(0, kept.size(), kept), 0);
  }
  const std::string kept = texts[2].substr(0, texts[2].size() - kCutMark.size());
  EXPECT_EQ(kept.size() % 2, 0u) << "a character was cut in two";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "3");
  expect_pushes_name_their_rows();  // the rows hold what the page was shown
}

TEST_F(ChatIntake, AStreamEndsWhenItsSessionIsNoLongerTheStoredOne) {
  Standin d;
  ASSERT_TRUE(d.ready()) << d.output();
  store_daemon(d, 9);
  const auto start = std::chrono::steady_clock::now();
  run_event_stream(st(), 8, 50ms);  // returns at its first poll
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(d.requests("/api/v0/events").empty());
}

class LoginWatch : public tbtest::ChatFixture {};

TEST_F(LoginWatch, JoinsTheRoomsInOrderOnceLoggedInThenPushesOnce) {
  Standin d(with_scenario({{"login", {{"delay_ms", 1000}}}, {"rooms_refused", {"closed"}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  store_daemon(d, 3);
  d.clear_log();
  std::vector<std::string> rooms{"b", "closed", "a"};
  std::thread t([&] { run_login_watch(st(), 3, rooms, 200ms); });
  st().config.lock()->soulseek.auto_join_rooms = {"other"};  // a later change does not matter
  t.join();
  std::vector<std::string> joins;
  for (const auto& r : d.requests("/api/v0/rooms/joined"))
    joins.push_back(json::parse(r["body"].get<std::string>()));
  EXPECT_EQ(joins, (std::vector<std::string>{"b", "closed", "a"}));
  EXPECT_EQ(d.state()["joined"], json({"a", "b"}));
  EXPECT_EQ(pushed("chat://rooms").size(), 1u);
  EXPECT_TRUE(pushed("chat://rooms")[0].payload.is_null());
  // The login's status went out before the joins.
  ASSERT_EQ(pushed("slsk://status").size(), 1u);
  EXPECT_EQ(pushed("slsk://status")[0].payload["logged_in"], true);
  auto looks = d.requests("/api/v0/server");
  ASSERT_FALSE(looks.empty());
  EXPECT_GE(looks[0]["at_ms"].get<long>(), 0);
  EXPECT_GE(looks.size(), 2u);  // the first look came before the login
}

TEST_F(LoginWatch, GivesUpAfterItsLooksOrWhenTheDaemonGoes) {
  Standin d(with_scenario({{"login", {{"never", true}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  store_daemon(d, 4);
  d.clear_log();
  run_login_watch(st(), 4, {"a"}, 1ms, 60);
  EXPECT_EQ(d.requests("/api/v0/server").size(), 60u);
  EXPECT_TRUE(d.requests("/api/v0/rooms").empty());
  EXPECT_TRUE(pushed("chat://rooms").empty());
  EXPECT_TRUE(pushed("slsk://status").empty());

  d.clear_log();
  stop_daemon();
  run_login_watch(st(), 4, {"a"}, 1ms, 60);
  EXPECT_TRUE(d.requests("/api/v0/server").empty());
  EXPECT_TRUE(pushed("chat://rooms").empty());
  EXPECT_TRUE(pushed("slsk://status").empty());
}

}  // namespace
