/*
 * Asks the daemon for its chat rooms and their users. Available rooms are read into RoomInfo
 * records, where one malformed room fails the whole list; joined rooms and room users stay JSON
 * and go through with_sorted_keys, so their key order does not depend on the daemon. A room may
 * come as an object or as an array of its fields, and both forms share read_room_field.
 */
#include "tb/slsk/rooms.hpp"

#include <map>

#include "client/json_read.hpp"

namespace tb::slsk {

using namespace detail;

// The keys differ from those room_info_from_json reads (user_count and is_private here, userCount
// and isPrivate there), so this output is not input for that function.
Json to_json(const RoomInfo& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["user_count"] = r.user_count;
  j["is_private"] = r.is_private;
  j["isOwned"] = r.is_owned;
  j["isModerated"] = r.is_moderated;
  return j;
}

namespace {

// The fields in the daemon's order, for both the keyed and the positional form.
Status read_room_field(RoomInfo& r, size_t i, const Json& v) {
  // `i` is an index into kRoomKeys, and both callers keep it below 5, so the default case stands
  // for 4.
  switch (i) {
    case 0: {
      TB_TRY_ASSIGN(r.name, read_string(v));
      return {};
    }
    case 1: {
      TB_TRY_ASSIGN(r.user_count, read_u32(v));
      return {};
    }
    case 2: {
      TB_TRY_ASSIGN(r.is_private, read_bool(v));
      return {};
    }
    case 3: {
      TB_TRY_ASSIGN(r.is_owned, read_bool(v));
      return {};
    }
    default: {
      TB_TRY_ASSIGN(r.is_moderated, read_bool(v));
      return {};
    }
  }
}

// The order must match the cases of read_room_field; the positional form relies on it as well.
constexpr const char* kRoomKeys[] = {"name", "userCount", "isPrivate", "isOwned", "isModerated"};

}  // namespace

Result<RoomInfo> room_info_from_json(const Json& j) {
  RoomInfo r;
  if (j.is_array()) {
    // One to five elements are accepted. Fields past the end of a shorter array keep the values
    // RoomInfo starts with.
    if (j.empty() || j.size() > 5)
      return Error("invalid length " + std::to_string(j.size()) +
                   ", expected struct RoomInfo with 5 elements");
    for (size_t i = 0; i < j.size(); ++i) TB_TRY(read_room_field(r, i, j[i]));
    return r;
  }
  if (!j.is_object()) return invalid_type(j, "struct RoomInfo");
  // The name is the one required member of the keyed form. Other members may be absent, and
  // unknown keys match nothing and are passed over.
  bool named = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (size_t i = 0; i < 5; ++i) {
      if (it.key() != kRoomKeys[i]) continue;
      TB_TRY(read_room_field(r, i, *it));
      named = named || i == 0;
    }
  }
  if (!named) return missing_field("name");
  return r;
}

Result<std::vector<RoomInfo>> list_available_rooms(const SlskdClient& c) {
  auto j = get_json(c, "/api/v0/rooms/available");
  if (!j) return std::move(j).error();
  if (!j->is_array()) return api_error("malformed rooms list: " + invalid_type(*j, "a sequence").message());
  std::vector<RoomInfo> out;
  out.reserve(j->size());
  for (const auto& el : *j) {
    auto r = room_info_from_json(el);
    if (!r) return api_error("malformed rooms list: " + r.error().message());
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<Json> list_joined_rooms(const SlskdClient& c) {
  auto j = get_json(c, "/api/v0/rooms/joined");
  if (!j) return std::move(j).error();
  if (!j->is_array()) return api_error("malformed joined rooms: " + invalid_type(*j, "a sequence").message());
  return with_sorted_keys(*j);
}

Result<Json> list_room_users(const SlskdClient& c, const std::string& room) {
  auto j = get_json(c, "/api/v0/rooms/joined/" + encode_path_segment(room) + "/users");
  if (!j) return std::move(j).error();
  return with_sorted_keys(*j);
}

// Rebuilds the value recursively with each object's keys in byte order, while arrays keep their
// order: {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}. The map holds pointers into `j`, so no
// member is copied just to be sorted.
Json with_sorted_keys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& el : j) out.push_back(with_sorted_keys(el));
    return out;
  }
  if (!j.is_object()) return j;
  std::map<std::string, const Json*> keys;  // byte order; a parsed object already holds each key once
  for (auto it = j.begin(); it != j.end(); ++it) keys[it.key()] = &*it;
  Json out = Json::object();
  for (const auto& [k, v] : keys) out[k] = with_sorted_keys(*v);
  return out;
}

}  // namespace tb::slsk
