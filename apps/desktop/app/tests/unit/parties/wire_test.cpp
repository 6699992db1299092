// The party messages' text: what the writer produces, byte for byte, and what the strict reader takes.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tb/app/parties/registry.hpp"
#include "tb/app/parties/wire.hpp"

using namespace tb;
using namespace tb::app;

namespace {

// Pins the JSON exchanged for parties from both sides: fixed tables give the exact writer output,
// the same kinds of message go through writer and reader, and hand-written texts probe what the
// reader refuses. A refusal shows as an empty optional. Limits are tested in pairs, the largest
// accepted value and the first one past it. The last tests cover the form of party ids and the key
// order of the state update. Every test is independent; the two constants below are the only data
// they share.
const std::string kId = "0123456789abcdef0123456789abcdef";
// Quotes, a backslash, a non-ASCII letter and an empty album in one track, so each use also
// exercises escaping. The letter is expected unescaped, as its UTF-8 bytes.
const PartyTrack kTrack{"Blue \"Song\"", "Ärtist\\", "", 212.5, 42};

TEST(PartyWire, WriterTexts) {
  struct Case {
    PartyMessage m;
    std::string text;
  };
  // The writer puts "t" first, then the id, then the other fields in a fixed order. Whole doubles
  // keep their fraction (12.0, not 12), an absent index is written as null rather than left out,
  // and a NaN position becomes null because JSON has no NaN. In the raw strings \n is a backslash
  // and an n, so the line break in the host must come out escaped.
  const Case cases[] = {
      {party::Sync{kId, {}, std::nullopt, 0.0, false},
       R"({"t":"sync","id":")" + kId + R"(","queue":[],"index":null,"position":0.0,"playing":false})"},
      {party::Sync{kId, {kTrack}, 0, 12.0, true},
       R"({"t":"sync","id":")" + kId +
           R"(","queue":[{"title":"Blue \"Song\"","artist":"Ärtist\\","album":"","duration":212.5,"track_id":42}],"index":0,"position":12.0,"playing":true})"},
      {party::Create{kId, "host\n1"}, R"({"t":"create","id":")" + kId + R"(","host":"host\n1"})"},
      {party::Join{"", "guest"}, R"({"t":"join","id":"","member":"guest"})"},
      {party::Leave{kId, "guest"}, R"({"t":"leave","id":")" + kId + R"(","member":"guest"})"},
      {party::AddReq{kId, {"T", "A", "B", 0.5, -3}},
       R"({"t":"add_req","id":")" + kId +
           R"(","track":{"title":"T","artist":"A","album":"B","duration":0.5,"track_id":-3}})"},
      {party::Play{kId, 3, 0.0}, R"({"t":"play","id":")" + kId + R"(","index":3,"position":0.0})"},
      {party::Pause{kId, 12.5}, R"({"t":"pause","id":")" + kId + R"(","position":12.5})"},
      {party::Seek{kId, 0.1}, R"({"t":"seek","id":")" + kId + R"(","position":0.1})"},
      {party::Position{kId, std::numeric_limits<double>::quiet_NaN()},
       R"({"t":"position","id":")" + kId + R"(","position":null})"},
      {party::End{kId}, R"({"t":"end","id":")" + kId + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_party_message(c.m), c.text);
    // The room text is the marker followed directly by the JSON, with no blank between. The reader
    // tests pass the JSON alone, without the marker.
    EXPECT_EQ(party_room_text(c.m), "[tb-party]" + c.text);
  }
}

TEST(PartyWire, EveryWrittenMessageReadsBack) {
  // A NaN position cannot be in this list: it is written as null, which the reader refuses for a
  // position, and NaN never equals itself. 1e-7 and 1e21 check that very small and very large
  // doubles survive the trip through text exactly.
  const PartyMessage all[] = {
      party::Create{kId, "h"},
      party::Join{"", "g"},
      party::Leave{kId, "g"},
      party::AddReq{kId, kTrack},
      party::Sync{kId, {kTrack, kTrack}, 1, 3.25, true},
      party::Sync{kId, {}, std::nullopt, 0.0, false},
      party::Play{kId, 7, 0.0},
      party::Pause{kId, 1e-7},
      party::Seek{kId, 1e21},
      party::Position{kId, 59.999},
      party::End{kId},
  };
  for (const auto& m : all) {
    auto back = deserialize_party_message(serialize_party_message(m));
    // An assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(back.has_value()) << serialize_party_message(m);
    EXPECT_EQ(*back, m) << serialize_party_message(m);
  }
}

// The reader's table: each text after the marker, and what it reads as (none: refused).
TEST(PartyWire, StrictReader) {
  // A complete, valid track. Placed before the stray 7 in a queue below, it leaves that 7 as the
  // only reason for the refusal.
  const std::string track = R"({"title":"T","artist":"A","album":"B","duration":1,"track_id":5})";
  struct Case {
    const char* what;
    std::string text;
    std::optional<PartyMessage> read;
  };
  // Numbers are judged by how they are written: a position may be 30 or -4, but an index must be
  // plain digits, so 1.0 and 1e0 fail although their value is whole. The integer cases sit just
  // past the range: 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63. Sync may lack
  // its index or give null, play may not. Unknown keys are skipped, yet repeating one still
  // refuses the message. Ids may have 64 bytes; the host and title cases put the bound for other
  // texts at 512.
  const Case cases[] = {
      {"\"t\" last, keys in any order", R"({"position":2.5,"id":"x","t":"pause"})", party::Pause{"x", 2.5}},
      {"leading and trailing white space", " \t\r\n{\"t\":\"end\",\"id\":\"x\"}\r\n ", party::End{"x"}},
      {"a line break after the object", "{\"t\":\"end\",\"id\":\"x\"}\n", party::End{"x"}},
      {"position 30 reads as 30.0", R"({"t":"seek","id":"x","position":30})", party::Seek{"x", 30.0}},
      {"a negative whole position", R"({"t":"seek","id":"x","position":-4})", party::Seek{"x", -4.0}},
      {"sync without index", R"({"t":"sync","id":"x","queue":[],"position":0,"playing":false})",
       party::Sync{"x", {}, std::nullopt, 0.0, false}},
      {"unknown keys of any value are ignored",
       R"({"t":"play","x":[1,{"a":null}],"id":"x","y":{"z":[]},"index":2,"position":1.5,"w":7})",
       party::Play{"x", 2, 1.5}},
      {"unknown keys inside a track are ignored",
       R"({"t":"add_req","id":"x","track":{"extra":{"q":1},"track_id":5,"duration":1.0,"album":"B","artist":"A","title":"T"}})",
       party::AddReq{"x", {"T", "A", "B", 1.0, 5}}},
      {"a field of another kind is ignored", R"({"t":"end","id":"x","position":"soon","queue":3})",
       party::End{"x"}},
      {"index 1.0", R"({"t":"play","id":"x","index":1.0,"position":0})", std::nullopt},
      {"index -1", R"({"t":"play","id":"x","index":-1,"position":0})", std::nullopt},
      {"index 1e0", R"({"t":"play","id":"x","index":1e0,"position":0})", std::nullopt},
      {"index past 64 bits", R"({"t":"play","id":"x","index":18446744073709551616,"position":0})",
       std::nullopt},
      {"sync index -1", R"({"t":"sync","id":"x","queue":[],"index":-1,"position":0,"playing":false})",
       std::nullopt},
      {"play without index", R"({"t":"play","id":"x","position":0})", std::nullopt},
      {"play with index null", R"({"t":"play","id":"x","index":null,"position":0})", std::nullopt},
      {"a track without album",
       R"({"t":"add_req","id":"x","track":{"title":"T","artist":"A","duration":1,"track_id":5}})",
       std::nullopt},
      {"a queue entry without album",
       R"({"t":"sync","id":"x","queue":[{"title":"T","artist":"A","duration":1,"track_id":5}],"index":0,"position":0,"playing":true})",
       std::nullopt},
      {"a queue entry that is not an object",
       R"({"t":"sync","id":"x","queue":[)" + track + R"(,7],"index":0,"position":0,"playing":true})",
       std::nullopt},
      {"track_id past signed 64 bits",
       R"({"t":"add_req","id":"x","track":{"title":"T","artist":"A","album":"","duration":1,"track_id":9223372036854775808}})",
       std::nullopt},
      {"track_id with a fraction",
       R"({"t":"add_req","id":"x","track":{"title":"T","artist":"A","album":"","duration":1,"track_id":5.0}})",
       std::nullopt},
      {"two objects in one text", R"({"t":"end","id":"x"}{"t":"end","id":"y"})", std::nullopt},
      {"two objects, a blank between", R"({"t":"end","id":"x"} {"t":"end","id":"y"})", std::nullopt},
      {"trailing characters", R"({"t":"end","id":"x"}!)", std::nullopt},
      {"missing t", R"({"id":"x"})", std::nullopt},
      {"t twice, same tag", R"({"t":"end","id":"x","t":"end"})", std::nullopt},
      {"an unknown tag", R"({"t":"stop","id":"x"})", std::nullopt},
      {"t not a text", R"({"t":["end"],"id":"x"})", std::nullopt},
      {"a key given twice", R"({"t":"seek","id":"x","position":1,"position":2})", std::nullopt},
      {"an unknown key given twice", R"({"t":"end","id":"x","z":1,"z":2})", std::nullopt},
      {"a track key given twice",
       R"({"t":"add_req","id":"x","track":{"title":"T","title":"U","artist":"A","album":"","duration":1,"track_id":5}})",
       std::nullopt},
      {"id not a text", R"({"t":"end","id":5})", std::nullopt},
      {"position null", R"({"t":"seek","id":"x","position":null})", std::nullopt},
      {"position a text", R"({"t":"seek","id":"x","position":"1"})", std::nullopt},
      {"position beyond a double", R"({"t":"seek","id":"x","position":1e400})", std::nullopt},
      {"playing as 1", R"({"t":"sync","id":"x","queue":[],"index":null,"position":0,"playing":1})",
       std::nullopt},
      {"not an object", R"(["end","x"])", std::nullopt},
      {"empty text", "", std::nullopt},
      {"cut short", R"({"t":"end","id":"x")", std::nullopt},
      {"an id of 65 bytes", R"({"t":"end","id":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {"an id of 64 bytes", R"({"t":"end","id":")" + std::string(64, 'a') + R"("})",
       party::End{std::string(64, 'a')}},
      {"a host of 513 bytes", R"({"t":"create","id":"x","host":")" + std::string(513, 'h') + R"("})",
       std::nullopt},
      {"a title of 513 bytes",
       R"({"t":"add_req","id":"x","track":{"title":")" + std::string(513, 't') +
           R"(","artist":"A","album":"","duration":1,"track_id":5}})",
       std::nullopt},
      {"a title of 512 bytes",
       R"({"t":"add_req","id":"x","track":{"title":")" + std::string(512, 't') +
           R"(","artist":"A","album":"","duration":1,"track_id":5}})",
       party::AddReq{"x", {std::string(512, 't'), "A", "", 1.0, 5}}},
      {"invalid UTF-8 in a text", "{\"t\":\"end\",\"id\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals covers both outcomes: a refusal matches only an expected nullopt,
    // and an accepted text must also give the right message type and fields.
    auto got = deserialize_party_message(c.text);
    EXPECT_EQ(got, c.read) << c.what;
  }
}

TEST(PartyWire, LimitsOfSizeAndNesting) {
  // The loop starts at 1 because the object is already one level: nested(32) adds 31 arrays and
  // nested(33) adds 32. The arrays sit under an unknown key, so the limit holds for ignored values
  // too.
  auto nested = [](size_t depth) {  // the message object counts as the first level
    std::string open, close;
    for (size_t i = 1; i < depth; ++i) open += "[", close += "]";
    return R"({"t":"end","id":"x","deep":)" + open + "0" + close + "}";
  };
  EXPECT_TRUE(deserialize_party_message(nested(32)).has_value());
  EXPECT_FALSE(deserialize_party_message(nested(33)).has_value());
  // This text is about 200,000 bytes long, so it also exceeds the size limit tested next.
  EXPECT_FALSE(deserialize_party_message(nested(100000)).has_value());

  // Builds a text of exactly the given number of bytes. The head takes 27 and the closing quote
  // and brace 2, so 65536 leaves 65507 for the padding; a size under 29 would wrap around in the
  // unsigned subtraction. The padding is far over 512 bytes and still accepted, so the text limit
  // does not apply to unknown keys.
  auto padded = [](size_t size) {
    std::string head = R"({"t":"end","id":"x","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  EXPECT_TRUE(deserialize_party_message(padded(64 * 1024)).has_value());
  EXPECT_FALSE(deserialize_party_message(padded(64 * 1024 + 1)).has_value());

  // Each entry takes about 66 bytes, so 501 of them come to roughly 33 KB, well below 64 KiB. The
  // refusal at 501 therefore comes from the number of entries, not from the size of the text.
  auto queue_of = [](size_t n) {
    party::Sync s{"x", std::vector<PartyTrack>(n, PartyTrack{"T", "A", "", 1.0, 1}), 0, 0.0, true};
    return serialize_party_message(s);
  };
  EXPECT_TRUE(deserialize_party_message(queue_of(500)).has_value());
  EXPECT_FALSE(deserialize_party_message(queue_of(501)).has_value());
}

TEST(PartyIds, FreshIdsAndTheirMixing) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_party_id();
    ASSERT_EQ(id.size(), 32u);
    // Lower-case hexadecimal digits only; an upper-case A to F would fail here.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(new_party_id(), new_party_id());
  const uint8_t zero[16] = {};
  // With all sixteen bytes zero, the id shows what the number alone contributes: its eight bytes,
  // lowest first, in both halves. 0x0102030405060708 therefore starts with 08 and ends with 01,
  // twice.
  const std::string id = party_id_from(zero, 0x0102030405060708ull);
  EXPECT_EQ(id, "08070605040302010807060504030201");
  EXPECT_EQ(id.substr(0, 16), id.substr(16));
}

TEST(PartyUpdate, SortedKeysAtEveryLevel) {
  PartyState s;
  s.id = "p";
  s.host = "h";
  s.members = {"g"};
  s.queue = {PartyTrack{"T", "A", "B", 2.0, 9}};
  s.position = 3.0;
  // The update sorts its keys alphabetically in the outer object, in the state and in each track,
  // so "album" comes before "title". Fields not set above show their defaults: a null index and
  // false flags.
  EXPECT_EQ(
      json::dump(party_update_json("room", &s)),
      R"({"room":"room","state":{"following":false,"host":"h","id":"p","index":null,"is_host":false,)"
      R"("members":["g"],"playing":false,"position":3.0,"queue":[{"album":"B","artist":"A","duration":2.0,)"
      R"("title":"T","track_id":9}]}})");
  // A null state pointer keeps the "state" key with the value null instead of dropping it.
  EXPECT_EQ(json::dump(party_update_json("room", nullptr)), R"({"room":"room","state":null})");
  // The same state through to_json keeps the unsorted order, id first and title before artist, so
  // the sorting belongs to the update alone.
  EXPECT_EQ(
      json::dump(to_json(s)),
      R"({"id":"p","host":"h","members":["g"],"queue":[{"title":"T","artist":"A","album":"B","duration":2.0,)"
      R"("track_id":9}],"index":null,"position":3.0,"playing":false,"is_host":false,"following":false})");
}

}  // namespace
