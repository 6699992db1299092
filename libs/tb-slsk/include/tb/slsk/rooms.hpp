// Chat rooms through the daemon: the server's room directory, the rooms joined, and one room's users.
// Joining, leaving and posting are in calls.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/client.hpp"

namespace tb::slsk {

// One entry of the room directory.
struct RoomInfo {
  std::string name;
  uint32_t user_count = 0;    // "userCount"
  bool is_private = false;    // "isPrivate"
  bool is_owned = false;      // "isOwned"
  bool is_moderated = false;  // "isModerated"
};

// The reply form: "name", "user_count", "is_private", "isOwned", "isModerated", in that order.
Json to_json(const RoomInfo& r);

// An object read by the daemon's keys (exact; others skipped; "name" required; a present key must hold
// its type, null included), or an array read by position in that order (one to five values).
Result<RoomInfo> room_info_from_json(const Json& j);

// GET /api/v0/rooms/available; any entry that breaks the rules fails the whole list with Api
// "malformed rooms list: <reader's message>".
Result<std::vector<RoomInfo>> list_available_rooms(const SlskdClient& c);
// GET /api/v0/rooms/joined: the array as given, object keys sorted at every depth; not an array fails with
// Api "malformed joined rooms: <reader's message>".
Result<Json> list_joined_rooms(const SlskdClient& c);
// GET /api/v0/rooms/joined/{room}/users: the value as given, object keys sorted at every depth.
Result<Json> list_room_users(const SlskdClient& c, const std::string& room);

// The value with every object's keys in ascending byte order, at every depth.
Json with_sorted_keys(const Json& j);

}  // namespace tb::slsk
