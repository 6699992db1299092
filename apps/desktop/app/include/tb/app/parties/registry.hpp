// The application's record of listening parties by room: the parties this user hosts, follows, or sees
// in a joined room. It lives in memory only, behind the `parties` lock of AppState.
//
// A room names at most one party and a party's state is kept only while a room names it, so what
// strangers post can never grow the record beyond one party per joined room.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tb/app/parties/wire.hpp"
#include "tb/base/json.hpp"

namespace tb::app {

// One party as this user knows it. `following` is this user's own choice (party_join): only a followed
// party's host moves the player.
struct PartyState {
  std::string id;
  std::string host;
  std::vector<std::string> members;  // who joined while this user hosts; each name once
  std::vector<PartyTrack> queue;
  std::optional<uint64_t> index;  // the current entry; none before the first play
  double position = 0.0;          // seconds, as last set by a command or message
  bool playing = false;
  bool is_host = false;
  bool following = false;
};

// id, host, members, queue, index, position, playing, is_host, following.
Json to_json(const PartyState& s);

// The party registered for a room.
struct RoomParty {
  std::string party_id;  // empty: the user joined before any party of the room was known
  bool is_host = false;
  bool following = false;  // the user joined this room's party
  // The host's "sync" throttle: when the last one went out, and whether one is waiting to go.
  int64_t last_sync_ms = 0;
  bool sync_pending = false;
  // The track a host's own play command started: the player's change to it is that command's, which has
  // told the room already.
  std::optional<int64_t> started_track{};
};

struct PartyRegistry {
  uint32_t sync_ticks = 0;                    // player-monitor passes, wrapping
  std::map<std::string, RoomParty> rooms;     // room name -> its party
  std::map<std::string, PartyState> parties;  // party id -> its state (only ids a room names)
  // Times (Unix ms) of the add requests accepted from each sender in the last minute.
  std::map<std::string, std::deque<int64_t>> add_requests;
};

// The party://update payload, keys sorted at every level: {"room", "state"} with the state or null.
Json party_update_json(const std::string& room, const PartyState* state);

// 32 lower-case hexadecimal digits: 16 random bytes mixed with the clock.
std::string new_party_id();
// The same from given bytes and clock (random source failures leave the bytes zero).
std::string party_id_from(const uint8_t (&bytes)[16], uint64_t nanos);

}  // namespace tb::app
