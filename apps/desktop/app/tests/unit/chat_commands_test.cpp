// The chat commands against the daemon's stand-in and a real library: rooms and the auto-join list, room
// posts with the now-playing share, private messages, and the stored history with the auto-share switch.
#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "tb/app/session/chat_intake.hpp"
#include "tb/app/soulseek/chat.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/slsk/calls.hpp"

using namespace tb::app;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;
using standin_testing::with_scenario;

namespace {

// Both overloads fold a result into one string, so a single comparison covers success and the
// exact error text. A success without a value reads "null", a failure "error: " and the message.
std::string answer(const tb::Result<tb::Json>& r) {
  return r.ok() ? tb::json::dump(*r) : "error: " + r.error().message();
}
std::string answer(const tb::Status& r) {
  return r.ok() ? "null" : "error: " + r.error().message();
}

class ChatCommands : public tbtest::ChatFixture {};

// The fixture stores no daemon handle by itself, and this test never calls store_daemon, so the
// commands find the sidecar slot empty.
TEST_F(ChatCommands, WithoutADaemonEachDaemonCommandAnswersTheNotRunningText) {
  const std::string not_running = "error: " + std::string(kSlskNotRunning);
  EXPECT_EQ(answer(chat_rooms_available(st())), not_running);
  EXPECT_EQ(answer(chat_rooms_joined(st())), not_running);
  EXPECT_EQ(answer(chat_room_users(st(), "r")), not_running);
  EXPECT_EQ(answer(chat_join_room(st(), "r")), not_running);
  EXPECT_EQ(answer(chat_leave_room(st(), "r")), not_running);
  EXPECT_EQ(answer(chat_send_room_message(st(), "r", "hi")), not_running);
  EXPECT_EQ(answer(chat_send_private_message(st(), "u", "hi")), not_running);
  EXPECT_EQ(answer(chat_list_conversations(st())), not_running);
  EXPECT_EQ(answer(chat_conversation_messages(st(), "u")), not_running);
  // Nothing playing is said first, daemon or not.
  EXPECT_EQ(answer(chat_share_now_playing(st(), "r")), "error: nothing is playing");
  // The two refused sends must leave neither a row nor a push behind, or the user would see a
  // message that went nowhere.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_TRUE(pushed("chat://message").empty());
}

TEST_F(ChatCommands, TheDirectoryIsReadStrictlyAndJoinAndLeavePushOnlyOnSuccess) {
  Standin d(with_scenario(
      {{"rooms", {{{"name", "lobby"}, {"users", {"ann", "bob"}}}}}, {"rooms_refused", {"closed"}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());  // the page offers rooms once logged in
  store_daemon(d, 1);
  // The user count is 2 because the scenario lists ann and bob. The whole dump is compared, so the
  // key names, which mix snake_case and camelCase, are pinned too.
  EXPECT_EQ(answer(chat_rooms_available(st())),
            R"([{"name":"lobby","user_count":2,"is_private":false,"isOwned":false,"isModerated":false}])");
  // The fault answers a single request with status 200 and a list whose second entry has a
  // negative count. The valid entry "a" must not be returned on its own: one bad entry fails the
  // whole list.
  d.scenario({{"faults",
               {{{"method", "GET"},
                 {"path", "/api/v0/rooms/available"},
                 {"status", 200},
                 {"body", R"([{"name":"a"},{"name":"b","userCount":-1}])"},
                 {"times", 1}}}}});
  EXPECT_EQ(answer(chat_rooms_available(st())),
            "error: slskd api error: malformed rooms list: invalid value: integer `-1`, expected u32");

  EXPECT_EQ(answer(chat_join_room(st(), "closed")),
            "error: slskd api error: 403 Forbidden: The server refused to let you join closed");
  EXPECT_EQ(answer(chat_leave_room(st(), "lobby")), "error: slskd api error: 404 Not Found: ");
  EXPECT_TRUE(pushed("chat://rooms").empty());

  EXPECT_EQ(answer(chat_join_room(st(), "lobby")), "null");
  // pushed() returns what was recorded since the test began, so these counts add up: 1 for the
  // first join, 2 for the repeated one, 3 after the leave.
  EXPECT_EQ(pushed("chat://rooms").size(), 1u);
  // Already joined: the daemon answers 200 with nothing in it, which is a join all the same.
  EXPECT_EQ(answer(chat_join_room(st(), "lobby")), "null");
  EXPECT_EQ(pushed("chat://rooms").size(), 2u);
  EXPECT_EQ(answer(chat_rooms_joined(st())), R"(["lobby"])");
  auto users = chat_room_users(st(), "lobby");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->size(), 3u);  // the two members and the user
  EXPECT_EQ(answer(chat_leave_room(st(), "lobby")), "null");
  EXPECT_EQ(pushed("chat://rooms").size(), 3u);
}

TEST_F(ChatCommands, TheAutoJoinListIsSavedAndItsDifferenceJoinedAndLeft) {
  // No daemon: saved, nothing sent, nothing pushed.
  EXPECT_EQ(answer(chat_set_auto_join_rooms(st(), {"b", "c"})), "null");
  // Read back from disk rather than from the state, to show that the list reached the settings
  // file. The fixture points XDG_DATA_HOME at a private folder, so the user's own settings are not
  // touched.
  auto saved = tb::config::load_config(tb::config::config_path());
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(saved->soulseek.auto_join_rooms, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(pushed("chat://rooms").empty());

  Standin d(with_scenario({{"rooms", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  store_daemon(d, 1);
  // Joined through the client instead of the command, so nothing is pushed and the daemon's rooms
  // match the saved list b, c before the list changes.
  for (const char* r : {"b", "c"})
    ASSERT_TRUE(tb::slsk::join_room(st().sidecar.lock()->value().client, r).ok());
  // Drops the two joins above from the log, so the requests read below come from the command
  // alone.
  d.clear_log();
  // The saved list is b, c and the new one a, b: a is new and gets joined, c is gone and gets
  // left, b is in both and causes no request.
  EXPECT_EQ(answer(chat_set_auto_join_rooms(st(), {"a", "b"})), "null");
  std::vector<std::string> sent;
  for (const auto& r : d.requests("/api/v0/rooms"))
    sent.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                   r["body"].get<std::string>());
  // The order counts as well: the join goes out before the leave. The join's body is a JSON
  // string, quotes included. The DELETE has no body, hence the space at the end of its entry.
  EXPECT_EQ(sent,
            (std::vector<std::string>{"POST /api/v0/rooms/joined \"a\"", "DELETE /api/v0/rooms/joined/c "}));
  EXPECT_EQ(d.state()["joined"], json({"a", "b"}));
  EXPECT_EQ(pushed("chat://rooms").size(), 1u);
  EXPECT_EQ(tb::config::load_config(tb::config::config_path())->soulseek.auto_join_rooms,
            (std::vector<std::string>{"a", "b"}));

  // The same list again: no request, one push.
  d.clear_log();
  EXPECT_EQ(answer(chat_set_auto_join_rooms(st(), {"a", "b"})), "null");
  EXPECT_TRUE(d.requests("/api/v0/rooms").empty());
  EXPECT_EQ(pushed("chat://rooms").size(), 2u);

  // A settings file that cannot be written: its context alone; the live list stays as the file holds it.
  std::filesystem::remove_all(data_ / "Tambrel");
  // A plain file in the folder's place makes the save fail whatever rights the test runs with,
  // which a read-only folder would not do for root.
  tbtest::spit(data_ / "Tambrel", "a file where the folder belongs");
  d.clear_log();
  auto failed = chat_set_auto_join_rooms(st(), {"x"});
  ASSERT_FALSE(failed.ok());
  // A cause would follow the context after a colon, so a message without a colon carries the
  // context alone.
  EXPECT_EQ(failed.error().message().find(':'), std::string::npos) << failed.error().message();
  // A failed save must leave the list in memory alone, or the next call would work out its joins
  // and leaves from a list that was never saved.
  EXPECT_EQ(st().config.lock()->soulseek.auto_join_rooms, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.requests("/api/v0/rooms").empty());
  EXPECT_EQ(pushed("chat://rooms").size(), 2u);
}

TEST_F(ChatCommands, APostIsSentFirstThenStoredAndPushed) {
  // The room name holds a space, "#", "/" and a two-byte character. Put into a path unescaped, "#"
  // would start a fragment and "/" would split the name into two segments.
  Standin d(with_scenario({{"rooms", {{{"name", "a b#/é"}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  store_daemon(d, 1);
  // Not joined: the daemon refuses, nothing stored or pushed.
  EXPECT_EQ(answer(chat_send_room_message(st(), "a b#/é", "hi")), "error: slskd api error: 404 Not Found: ");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_TRUE(pushed("chat://message").empty());
  // Empty and white-space texts are refused here; nothing reaches the daemon.
  d.clear_log();
  for (const char* text : {"", "  \t\n"}) {
    EXPECT_EQ(answer(chat_send_room_message(st(), "a b#/é", text)),
              "error: " + std::string(kEmptyChatMessage));
    EXPECT_EQ(answer(chat_send_private_message(st(), "pal", text)),
              "error: " + std::string(kEmptyChatMessage));
  }
  EXPECT_TRUE(d.log().empty());

  ASSERT_EQ(answer(chat_join_room(st(), "a b#/é")), "null");
  st().config.lock()->soulseek.keep_chat_history = false;  // a typed post is stored all the same
  EXPECT_EQ(answer(chat_send_room_message(st(), "a b#/é", " hi ")), "null");
  // Space becomes %20, "#" %23, "/" %2F, and é its two UTF-8 bytes %C3%A9, so the name stays one
  // path segment.
  EXPECT_EQ(d.requests("/api/v0/rooms/joined/").back()["path"],
            "/api/v0/rooms/joined/a%20b%23%2F%C3%A9/messages");
  auto sent = pushed("chat://message");
  ASSERT_EQ(sent.size(), 1u);
  // COALESCE is needed because joining NULL with || makes the whole SQLite result NULL, and a room
  // post has no peer. The id and time must equal the pushed ones, and " hi " keeps its outer
  // spaces.
  EXPECT_EQ(scalar("SELECT id || '|' || kind || '|' || room || '|' || COALESCE(peer, 'NULL') || '|' || "
                   "username || '|' || "
                   "text || '|' || ts FROM chat_messages"),
            std::to_string(sent[0].payload["id"].get<int64_t>()) + "|room|a b#/é|NULL|me| hi |" +
                std::to_string(sent[0].payload["ts"].get<int64_t>()));

  // The same text twice in one second: one row, two pushes (the page shows it once).
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt uses a text of its own, such as "twice0" and then "twice1", so rows left by an
    // attempt that crossed a second do not disturb the count of the next.
    const size_t before = pushed("chat://message").size();
    ASSERT_EQ(answer(chat_send_room_message(st(), "a b#/é", "twice" + std::to_string(attempt))), "null");
    ASSERT_EQ(answer(chat_send_room_message(st(), "a b#/é", "twice" + std::to_string(attempt))), "null");
    auto p = pushed("chat://message");
    ASSERT_EQ(p.size(), before + 2);
    if (p[before].payload["ts"] != p[before + 1].payload["ts"]) continue;  // a second boundary in between
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM chat_messages WHERE text = 'twice" + std::to_string(attempt) + "'"),
        "1");
    // The second push carries the id of the row already stored, which lets the page recognise the
    // two as one message.
    EXPECT_EQ(p[before].payload["id"], p[before + 1].payload["id"]);
    break;
  }

  // Private: peer is the addressee, the author "me".
  st().config.lock()->soulseek.username = "someone";
  // History is still switched off from above, so this also shows that a typed private message is
  // stored regardless of the switch.
  EXPECT_EQ(answer(chat_send_private_message(st(), "p/l", "yo")), "null");
  EXPECT_EQ(d.requests("/api/v0/conversations/").back()["path"], "/api/v0/conversations/p%2Fl");
  EXPECT_EQ(
      scalar(
          "SELECT kind || '|' || COALESCE(room, 'NULL') || '|' || peer || '|' || username FROM chat_messages "
          "WHERE text = 'yo'"),
      "private_out|NULL|p/l|me");
  EXPECT_EQ(pushed("chat://message").back().payload["kind"], "private_out");
  // A room post is the user's own as "me" too, with a Soulseek name configured.
  EXPECT_EQ(answer(chat_send_room_message(st(), "a b#/é", "named")), "null");
  EXPECT_EQ(scalar("SELECT username FROM chat_messages WHERE text = 'named'"), "me");
  EXPECT_EQ(pushed("chat://message").back().payload["username"], "me");

  // 2 MiB sent: the peer gets it whole, the history keeps it as it keeps a received one, cut with the mark.
  const std::string big(2 * 1024 * 1024, 'y');
  for (bool room : {true, false}) {
    EXPECT_EQ(answer(room ? chat_send_room_message(st(), "a b#/é", big)
                          : chat_send_private_message(st(), "pal", big)),
              "null");
    const std::string kept = scalar("SELECT text FROM chat_messages ORDER BY id DESC LIMIT 1");
    // The size hits the limit exactly because "y" is one byte: the text is cut to the limit less
    // the mark's size, then the mark is added. Wider characters could leave it a little shorter.
    EXPECT_EQ(kept.size(), kChatTextLimit) << room;
    EXPECT_EQ(kept.substr(kept.size() - kCutMark.size()), kCutMark) << room;
    EXPECT_EQ(pushed("chat://message").back().payload["text"], kept) << room;
  }
}

TEST_F(ChatCommands, NowPlayingIsSharedInItsFourFormsAndStoredWhenHistoryIsKept) {
  Standin d(with_scenario({{"rooms", {{{"name", "r"}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  store_daemon(d, 1);
  ASSERT_EQ(answer(chat_join_room(st(), "r")), "null");
  // The page tells the user's own posts by the sender "me", whatever the Soulseek name.
  st().config.lock()->soulseek.username = "someone";
  // The fields are optional because a missing value and an empty one give different texts.
  struct Case {
    std::optional<std::string> title, artist, album;
    std::string text;
  };
  // An album without an artist is dropped, and a missing title hides the artist and album too. The
  // empty artist in the last case counts as present, which leaves two spaces before "(L)".
  const Case cases[] = {
      {"T", "A", "L", "[now playing] T \u2014 A (L)"},
      {"T", "A", std::nullopt, "[now playing] T \u2014 A"},
      {"T", std::nullopt, "L", "[now playing] T"},
      {std::nullopt, "A", "L", "[now playing] unknown track"},
      {"T", "", "L", "[now playing] T \u2014  (L)"},
  };
  for (const Case& c : cases) {
    QueueTrack t;
    t.title = c.title;
    t.artist = c.artist;
    t.album = c.album;
    *st().now_playing.lock() = t;
    ASSERT_EQ(answer(chat_share_now_playing(st(), "r")), "null");
    EXPECT_EQ(json::parse(d.requests("/api/v0/rooms/joined/r/messages").back()["body"].get<std::string>()),
              c.text);
    EXPECT_EQ(pushed("chat://message").back().payload["text"], c.text);
  }
  // The five texts differ, so none is merged with an equal post of the same second and each case
  // has its own row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE username = 'me' AND room = 'r'"), "5");
  // History off: sent and pushed with an id no stored row has, not stored.
  st().config.lock()->soulseek.keep_chat_history = false;
  // Unlike a typed post, a share obeys the history switch. It repeats the last case's track, and
  // the row count stays at 5.
  ASSERT_EQ(answer(chat_share_now_playing(st(), "r")), "null");
  EXPECT_LT(pushed("chat://message").back().payload["id"].get<int64_t>(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "5");
}

// These tests call the commands by name with JSON arguments instead of calling the C++ functions,
// so argument names and argument checks are covered too.
class ChatHistory : public tbtest::ChatFixture {
 protected:
  tbtest::Answer call(std::string_view name, const tb::Json& args = tb::Json::object()) {
    return lib.call(name, args);
  }
  // Inserts rows directly so that the test chooses their times. A failed ASSERT ends only this
  // helper, and the test goes on.
  void add(const char* kind, std::optional<std::string> room, std::optional<std::string> peer,
           const char* user, const char* text, int64_t ts) {
    auto conn = st().db.lock();
    ASSERT_TRUE(tb::db::insert_chat_message(*conn, {0, kind, room, peer, user, text, ts}).ok());
  }
  std::vector<std::string> texts(const tbtest::Answer& a) { return lib.field(a, "text"); }
};

TEST_F(ChatHistory, LimitsOrderPeersPurgeAndTheAutoShareSwitch) {
  add("room", "r", std::nullopt, "a", "1", 100);
  add("room", "r", std::nullopt, "b", "2", 200);
  add("room", "r", std::nullopt, "c", "3 same second, lower id", 300);
  add("room", "r", std::nullopt, "d", "4 same second, higher id", 300);
  add("room", "R", std::nullopt, "e", "other case", 400);
  add("private_in", std::nullopt, "pal", "pal", "in", 150);
  add("private_out", std::nullopt, "pal", "me", "out", 160);
  add("private_in", std::nullopt, "zed", "zed", "z", 500);

  // The limit keeps the newest rows, but they come back oldest first. Of the four posts in "r",
  // the one at 100 is dropped, and the two at 300 are ordered by id.
  EXPECT_EQ(texts(call("chat_history_room", {{"room", "r"}, {"limit", 3}})),
            (std::vector<std::string>{"2", "3 same second, lower id", "4 same second, higher id"}));
  // Four rows and not five: the post in "R" belongs to another room, as names are matched by case.
  EXPECT_EQ(texts(call("chat_history_room", {{"room", "r"}, {"limit", 200}})).size(), 4u);
  EXPECT_EQ(call("chat_history_room", {{"room", "r"}, {"limit", 0}}).value.dump(), "[]");
  EXPECT_EQ(call("chat_history_room", {{"room", "nobody"}, {"limit", 5}}).value.dump(), "[]");
  EXPECT_EQ(texts(call("chat_history_private", {{"peer", "pal"}, {"limit", 200}})),
            (std::vector<std::string>{"in", "out"}));
  // Peers are listed by their latest message: zed at 500 comes before pal, whose last one is at
  // 160.
  EXPECT_EQ(call("chat_private_peers").value, json({"zed", "pal"}));
  EXPECT_FALSE(call("chat_history_room", {{"room", "r"}, {"limit", -1}}).ok);
  auto one = call("chat_history_private", {{"peer", "pal"}, {"limit", 1}});
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.value[0].begin().key(), "id");
  EXPECT_EQ(one.value[0]["room"], nullptr);

  EXPECT_EQ(call("get_room_auto_share", {{"room", "r"}}).value, false);
  // Done twice to show that switching on a room that is already on succeeds as well. The loop
  // below does the same for switching off.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(call("set_room_auto_share", {{"room", "r"}, {"enabled", true}}).value.is_null());
  EXPECT_EQ(call("get_room_auto_share", {{"room", "r"}}).value, true);
  EXPECT_EQ(call("get_room_auto_share", {{"room", "R"}}).value, false);

  const std::string last_id = scalar("SELECT MAX(id) FROM chat_messages");
  // The purge answers the number of rows removed, here five room posts and three private messages,
  // and 0 once the table is empty.
  EXPECT_EQ(call("purge_chat_history").value, 8);
  EXPECT_EQ(call("purge_chat_history").value, 0);
  EXPECT_EQ(call("get_room_auto_share", {{"room", "r"}}).value, true);  // the switch stays
  add("room", "r", std::nullopt, "a", "after", 1);
  // Ids must keep growing after a purge, even for a row with an older time. A plain SQLite rowid
  // would start again at 1 in an emptied table, and a new message could then share an id with a
  // purged one.
  EXPECT_GT(std::stoll(scalar("SELECT MAX(id) FROM chat_messages")), std::stoll(last_id));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(call("set_room_auto_share", {{"room", "r"}, {"enabled", false}}).value.is_null());
  EXPECT_EQ(call("get_room_auto_share", {{"room", "r"}}).value, false);
  // Switching off removes the room's row instead of storing a false, so a room without a row reads
  // as off.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM room_auto_share"), "0");

  // A failing read answers its step's text alone.
  lib.sql("ALTER TABLE chat_messages RENAME TO chat_gone");
  // With the table renamed, the statement cannot be prepared. The error names that step without
  // SQLite's own reason.
  EXPECT_EQ(call("chat_history_room", {{"room", "r"}, {"limit", 5}}).error, "preparing room messages");
  EXPECT_EQ(call("chat_history_private", {{"peer", "p"}, {"limit", 5}}).error, "preparing private messages");
  EXPECT_EQ(call("chat_private_peers").error, "preparing private peers");
  EXPECT_EQ(call("purge_chat_history").error, "purging chat history");
}

}  // namespace
