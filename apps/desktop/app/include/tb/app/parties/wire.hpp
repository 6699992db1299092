// Listening-party messages as they travel inside room chat: the marker "[tb-party]" followed directly by
// one compact JSON object whose first key "t" names the kind. The writer always produces that one form;
// the reader takes the keys in any order but is strict about everything else, because anyone in a room
// can post a text that starts with the marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tb/base/json.hpp"

namespace tb::app {

inline constexpr std::string_view kPartyMarker = "[tb-party]";

// What a received text may hold at most. Checked before parsing: the text's size and the JSON nesting;
// after: the lengths of the id and of every text field, and the queue's entries.
inline constexpr size_t kPartyMaxText = 64 * 1024;
inline constexpr size_t kPartyMaxDepth = 32;
inline constexpr size_t kPartyMaxId = 64;
inline constexpr size_t kPartyMaxField = 512;
inline constexpr size_t kPartyMaxQueue = 500;

// One entry of a party queue. `track_id` names a track of the library of whoever put it into the queue;
// it means nothing in another library, where the entry is found by title and artist.
struct PartyTrack {
  std::string title;
  std::string artist;  // empty when the library has none
  std::string album;   // likewise
  double duration = 0.0;
  int64_t track_id = 0;

  bool operator==(const PartyTrack&) const = default;
};

// title, artist, album, duration, track_id.
Json to_json(const PartyTrack& t);

namespace party {
struct Create {
  std::string id, host;
  bool operator==(const Create&) const = default;
};
struct Join {
  std::string id, member;
  bool operator==(const Join&) const = default;
};
struct Leave {
  std::string id, member;
  bool operator==(const Leave&) const = default;
};
struct AddReq {
  std::string id;
  PartyTrack track;
  bool operator==(const AddReq&) const = default;
};
struct Sync {
  std::string id;
  std::vector<PartyTrack> queue;
  std::optional<uint64_t> index;
  double position = 0.0;
  bool playing = false;
  bool operator==(const Sync&) const = default;
};
struct Play {
  std::string id;
  uint64_t index = 0;
  double position = 0.0;
  bool operator==(const Play&) const = default;
};
struct Pause {
  std::string id;
  double position = 0.0;
  bool operator==(const Pause&) const = default;
};
struct Seek {
  std::string id;
  double position = 0.0;
  bool operator==(const Seek&) const = default;
};
struct Position {
  std::string id;
  double position = 0.0;
  bool operator==(const Position&) const = default;
};
struct End {
  std::string id;
  bool operator==(const End&) const = default;
};
}  // namespace party

using PartyMessage = std::variant<party::Create, party::Join, party::Leave, party::AddReq, party::Sync,
                                  party::Play, party::Pause, party::Seek, party::Position, party::End>;

// The message's id, whatever its kind.
const std::string& party_message_id(const PartyMessage& m);

// The compact JSON text: "t" first, then the fields in their declared order; a non-finite number as null.
std::string serialize_party_message(const PartyMessage& m);
// The room text: the marker immediately followed by the JSON text.
std::string party_room_text(const PartyMessage& m);

// Reads the text that follows the marker. None for anything but exactly one valid message object
// (surrounding white space allowed), within the limits above. Carries no reason: a rejected text is
// dropped without a trace.
std::optional<PartyMessage> deserialize_party_message(std::string_view text);

}  // namespace tb::app
