// The chat calls of the daemon client: the event list and the messages nested in events, the room
// directory read strictly, joined rooms and users passed through with sorted keys, and conversations with
// their acknowledgement, against the daemon's stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "shown.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/conversations.hpp"
#include "tb/slsk/events.hpp"
#include "tb/slsk/rooms.hpp"
#include "testing/standin.hpp"

using namespace tb::slsk;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;
using standin_testing::with_scenario;

namespace {

// The status is 200 in every fault made here, so an error in these tests comes from reading the
// body and not from the HTTP status.
json fault(const char* path, std::string body) {
  return {{"method", "GET"}, {"path", path}, {"status", 200}, {"body", std::move(body)}};
}

TEST(ChatEvents, RoomAndPrivateMessagesReadNestedOrFlatAndStrictly) {
  struct Case {
    const char* data;
    const char* want;  // "user|text|room" or the error
  };
  // The first row wraps the message in an outer object, and the others give it flat. A missing
  // roomName reads as an empty string, but a null one is refused, while unknown keys such as self
  // and extra may hold anything. Whitespace around the value is fine; a trailing x is not.
  const Case rooms[] = {
      {R"({"version":0,"message":{"timestamp":"t","username":"ann","message":"hi","roomName":"r","direction":"Out"}})",
       "ann|hi|r"},
      {R"(  {"timestamp":"t","username":"ann","message":"hi","self":null}  )", "ann|hi|"},
      {R"({"timestamp":"t","username":"ann","message":"hi","self":true,"extra":[1]})", "ann|hi|"},
      {R"({"timestamp":"t","username":"ann"})", "missing field `message`"},
      {R"({"timestamp":"t","username":"ann","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"timestamp":"t","username":"ann","message":"a","message":"b"})", "duplicate field in object"},
      {R"({"timestamp":"t","username":"ann","message":"hi","roomName":null})",
       "invalid type: null, expected a string"},
      {R"({"timestamp":"t","username":"ann","message":"hi"} x)", "expected one JSON value"},
      {"not json", "expected one JSON value"},
  };
  for (const Case& c : rooms) {
    auto m = read_room_message_event(c.data);
    // Success and failure are folded into one string, so a row that should fail but reads well
    // shows its fields in the mismatch.
    EXPECT_EQ(m.ok() ? m->username + "|" + m->message + "|" + m->room_name : m.error().message(), c.want)
        << c.data;
  }
  // The id is optional and prints as "-" when absent. A null direction is accepted, yet
  // isAcknowledged must be a boolean when it is given, and the timestamp is required.
  const Case privates[] = {
      {R"({"version":0,"message":{"timestamp":"t","id":7,"username":"bob","direction":"In","message":"yo","isAcknowledged":false,"wasReplayed":true}})",
       "bob|yo|7"},
      {R"({"timestamp":"t","username":"bob","message":"yo","direction":null})", "bob|yo|-"},
      {R"({"timestamp":"t","username":"bob","message":"yo","isAcknowledged":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"username":"bob","message":"yo"})", "missing field `timestamp`"},
  };
  for (const Case& c : privates) {
    auto m = read_private_message_event(c.data);
    EXPECT_EQ(m.ok() ? m->username + "|" + m->message + "|" + (m->id ? std::to_string(*m->id) : "-")
                     : m.error().message(),
              c.want)
        << c.data;
  }
}

TEST(ChatEvents, TheListIsReadAsRecordsOrRejectedWhole) {
  Standin d(with_scenario({{"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());  // rooms, messages and searches need the login
  auto c = SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(join_room(c, "lobby").ok());
  ASSERT_EQ(d.call("POST", "/__test/room-message",
                   json{{"room", "lobby"}, {"username", "ann"}, {"message", "one"}}.dump())
                ->status,
            204);
  // The offset 0 and limit 50 must reappear in the query string checked below.
  auto list = list_events(c, 0, 50);
  ASSERT_TRUE(list.ok()) << shown(list);
  // The daemon's login event is in the feed too.
  std::erase_if(*list, [](const auto& e) { return e.type.rfind("SoulseekClient", 0) == 0; });
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].type, "RoomMessageReceived");
  // The data field is a string that itself holds JSON, so the message is read in a second parse.
  auto m = read_room_message_event((*list)[0].data);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->message, "one");
  EXPECT_EQ(d.requests("/api/v0/events").back()["target"], "/api/v0/events?offset=0&limit=50");

  // The numeric id is the one flaw in this record, and it fails the whole list instead of dropping
  // the row. Ids must be strings.
  d.scenario({{"faults", {fault("/api/v0/events", R"([{"timestamp":"t","type":"x","data":"{}","id":5}])")}}});
  EXPECT_EQ(shown(list_events(c, 0, 50)),
            "slskd api error: malformed events: invalid type: integer `5`, expected a string");
  d.scenario({{"faults", {fault("/api/v0/events", R"([{"timestamp":"t","type":"x","data":"{}"}])")}}});
  EXPECT_EQ(shown(list_events(c, 0, 50)), "slskd api error: malformed events: missing field `id`");
  // The raw string's own parentheses are delimiters, so the body is an empty object where a list
  // belongs.
  d.scenario({{"faults", {fault("/api/v0/events", R"({})")}}});
  EXPECT_EQ(shown(list_events(c, 0, 50)),
            "slskd api error: malformed events: invalid type: map, expected a sequence");
}

TEST(ChatRooms, TheDirectoryIsReadStrictlyWithItsDefaults) {
  Standin d;
  ASSERT_TRUE(d.ready()) << d.output();
  auto c = SlskdClient::for_port(d.port(), d.api_key());
  struct Case {
    const char* body;
    const char* want;  // the reply, or the error text
  };
  // Only the name is required: a count left out becomes 0 and the flags become false. A room may
  // also come as an array read by position, so ["a",2] gives the name a and the count 2. The count
  // must fit 32 unsigned bits: 4294967295 passes, 4294967296 is refused. A null count is an error,
  // not a missing one.
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"name":"a"}])",
       R"([{"name":"a","user_count":0,"is_private":false,"isOwned":false,"isModerated":false}])"},
      {R"([{"name":"b","userCount":4294967295,"isPrivate":true,"isOwned":true,"isModerated":true,"x":null},["a",2]])",
       R"([{"name":"b","user_count":4294967295,"is_private":true,"isOwned":true,"isModerated":true},)"
       R"({"name":"a","user_count":2,"is_private":false,"isOwned":false,"isModerated":false}])"},
      {R"([{"name":"a","userCount":-1}])",
       "slskd api error: malformed rooms list: invalid value: integer `-1`, expected u32"},
      {R"([{"name":"a","userCount":1.5}])",
       "slskd api error: malformed rooms list: invalid type: floating point `1.5`, expected u32"},
      {R"([{"name":"a","userCount":4294967296}])",
       "slskd api error: malformed rooms list: invalid value: integer `4294967296`, expected u32"},
      {R"([{"name":"a","userCount":null}])",
       "slskd api error: malformed rooms list: invalid type: null, expected u32"},
      {R"([{"userCount":3}])", "slskd api error: malformed rooms list: missing field `name`"},
      {R"(["a"])",
       "slskd api error: malformed rooms list: invalid type: string \"a\", expected struct RoomInfo"},
      {R"({"name":"a"})", "slskd api error: malformed rooms list: invalid type: map, expected a sequence"},
  };
  for (const Case& k : cases) {
    d.scenario({{"faults", {fault("/api/v0/rooms/available", k.body)}}});
    auto r = list_available_rooms(c);
    EXPECT_EQ(r.ok() ? tb::json::dump(tb::json::array_of(*r)) : r.error().message(), k.want) << k.body;
  }
}

TEST(ChatRooms, JoinedRoomsAndUsersPassThroughWithSortedKeys) {
  // The name holds a space, a slash, a hash and a two-byte letter, each of which would break or
  // change the path if sent as it is.
  Standin d(with_scenario({{"rooms", {{{"name", "a b/c#é"}, {"users", {"ann"}}}}}}));
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  auto c = SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(join_room(c, "a b/c#é").ok());
  auto joined = list_joined_rooms(c);
  ASSERT_TRUE(joined.ok()) << shown(joined);
  EXPECT_EQ(tb::json::dump(*joined), R"(["a b/c#é"])");
  auto users = list_room_users(c, "a b/c#é");
  ASSERT_TRUE(users.ok()) << shown(users);
  // The trailing slash in the filter leaves out the plain list call at rooms/joined. The é is
  // encoded byte by byte, as %C3%A9.
  EXPECT_EQ(d.requests("/api/v0/rooms/joined/").back()["target"],
            "/api/v0/rooms/joined/a%20b%2Fc%23%C3%A9/users");
  ASSERT_FALSE(users->empty());
  EXPECT_EQ((*users)[0].begin().key(), "averageSpeed");  // keys in byte order

  // Sorting reaches into nested objects, so y and b change places inside a, while the array keeps
  // its order and the bare string "x" passes through. A null body for the users is handed on as
  // null.
  d.scenario({{"faults",
               {fault("/api/v0/rooms/joined", R"([{"z":1,"a":{"y":2,"b":3}},"x"])"),
                fault("/api/v0/rooms/joined/r/users", "null")}}});
  EXPECT_EQ(tb::json::dump(*list_joined_rooms(c)), R"([{"a":{"b":3,"y":2},"z":1},"x"])");
  EXPECT_EQ(tb::json::dump(*list_room_users(c, "r")), "null");
  // Pass-through still has one limit: the joined rooms must be a list at the top level.
  d.scenario({{"faults", {fault("/api/v0/rooms/joined", R"({"a":1})")}}});
  EXPECT_EQ(shown(list_joined_rooms(c)),
            "slskd api error: malformed joined rooms: invalid type: map, expected a sequence");
}

TEST(ChatConversations, MessagesAreReadAndAcknowledgedOneByOne) {
  Standin d;
  ASSERT_TRUE(d.ready()) << d.output();
  ASSERT_TRUE(d.wait_login());
  auto c = SlskdClient::for_port(d.port(), d.api_key());
  // Two messages are needed so that acknowledging the first can be seen to leave the second alone.
  for (const char* text : {"one", "two"})
    ASSERT_EQ(d.call("POST", "/__test/private-message", json{{"username", "p l"}, {"message", text}}.dump())
                  ->status,
              204);
  auto msgs = conversation_messages(c, "p l");
  ASSERT_TRUE(msgs.ok()) << shown(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  // The acknowledgement below is addressed by this id, so without it the test cannot go on.
  ASSERT_TRUE((*msgs)[0].id.has_value());
  // The five keys in order; the daemon's id and replay flag are not in the reply.
  const std::string text = tb::json::dump(to_json((*msgs)[1]));
  // The timestamp differs from run to run, so the text is checked in two parts: that it starts
  // with that key, and that everything from the username on matches exactly.
  EXPECT_EQ(text.rfind("{\"timestamp\":", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find(",\"username\"")),
            R"(,"username":"p l","message":"two","direction":"In","isAcknowledged":false})");
  // The user name has a space, which must appear as %20 in the request path checked next.
  ASSERT_TRUE(acknowledge_private_message(c, "p l", *(*msgs)[0].id).ok());
  EXPECT_EQ(d.requests("/api/v0/conversations/p%20l/").back()["method"], "PUT");
  auto after = conversation_messages(c, "p l");
  ASSERT_TRUE(after.ok());
  // The list is fetched again, so the flags come from the daemon and not from the copy read
  // earlier.
  EXPECT_TRUE((*after)[0].is_acknowledged);
  EXPECT_FALSE((*after)[1].is_acknowledged);

  EXPECT_TRUE(send_private_message(c, "p l", "back").ok());
  // The empty text is refused by the daemon, and its 400 reply is carried in the error.
  EXPECT_EQ(shown(send_private_message(c, "p l", "")),
            "slskd api error: 400 Bad Request: A message is required");
  auto convs = list_conversations(c);
  ASSERT_TRUE(convs.ok()) << shown(convs);
  // As with the room users, the first key shows that the objects come back sorted.
  EXPECT_EQ((*convs)[0].begin().key(), "hasUnAcknowledgedMessages");

  // The record has a user and a text but no timestamp, and that alone makes the conversation
  // unreadable.
  d.scenario(
      {{"faults", {fault("/api/v0/conversations/x/messages", R"([{"username":"x","message":"m"}])")}}});
  EXPECT_EQ(shown(conversation_messages(c, "x")),
            "slskd api error: malformed conversation: missing field `timestamp`");
  // An empty object is not taken for an empty list of conversations.
  d.scenario({{"faults", {fault("/api/v0/conversations", R"({})")}}});
  EXPECT_EQ(shown(list_conversations(c)),
            "slskd api error: malformed conversations: invalid type: map, expected a sequence");
}

}  // namespace
