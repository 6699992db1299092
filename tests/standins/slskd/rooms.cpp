// Chat rooms: the available list, joining and leaving, members, and messages (received ones become events).
#include "daemon.hpp"

#include <algorithm>

namespace standin {

void Daemon::rooms(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
  const std::string& m = req.method;
  if (s.size() == 2 && s[1] == "available" && m == "GET") {
    json out = json::array();
    const json& av = st_.sc("rooms");
    if (av.is_array())
      for (const auto& r : av)
        out.push_back({{"name", r.value("name", "")},
                       {"userCount", r.value("users", json::array()).size()},
                       {"isPrivate", false},
                       {"isOwned", false},
                       {"isModerated", false}});
    return send_json(res, 200, out);
  }
  if (s.size() < 2 || s[1] != "joined") return send_empty(res, 404);
  if (s.size() == 2 && m == "GET") {
    json names = json::array();
    for (const auto& [n, r] : st_.rooms)
      if (r.joined) names.push_back(n);
    return send_json(res, 200, names);
  }
  if (s.size() == 2 && m == "POST") {
    auto name = json_string_body(req);
    if (!name || name->empty()) return send_text(res, 400, "A room name is required");
    if (!st_.logged_in()) return send_json(res, 500, "The server connection must be connected and logged in");
    const json& refused = st_.sc("rooms_refused");
    if (refused.is_array())
      for (const auto& r : refused)
        if (r == *name) return send_text(res, 403, "The server refused to let you join " + *name);
    auto& room = st_.rooms[*name];
    if (room.joined) return send_empty(res, 200);  // already joined: 200 and nothing else
    room.joined = true;
    const json& av = st_.sc("rooms");
    if (av.is_array())
      for (const auto& r : av)
        if (r.value("name", "") == *name) room.users = r.value("users", std::vector<std::string>{});
    if (std::find(room.users.begin(), room.users.end(), st_.opts.username) == room.users.end())
      room.users.push_back(st_.opts.username);
    return send_json(res, 201, st_.room_json(*name, room));
  }
  auto it = st_.rooms.find(s[2]);
  const bool joined = it != st_.rooms.end() && it->second.joined;
  if (s.size() == 3 && m == "GET") {
    if (!joined) return send_empty(res, 404);
    return send_json(res, 200, st_.room_json(s[2], it->second));
  }
  if (s.size() == 3 && m == "DELETE") {
    if (!joined) return send_empty(res, 404);
    it->second.joined = false;
    return send_empty(res, 204);
  }
  if (s.size() == 4 && s[3] == "users" && m == "GET") {
    if (!joined) return send_empty(res, 404);
    return send_json(res, 200, st_.room_json(s[2], it->second)["users"]);
  }
  if (s.size() == 4 && s[3] == "messages") {
    if (m == "GET") {
      if (!joined) return send_empty(res, 404);
      return send_json(res, 200, it->second.messages);
    }
    if (m == "POST") {
      auto text = json_string_body(req);
      if (!text) return send_text(res, 400, "A message is required");
      if (!joined || text->empty()) return send_empty(res, 404);
      const std::string at = standin::now_iso();
      it->second.messages.push_back({{"timestamp", at},
                                     {"username", st_.opts.username},
                                     {"message", *text},
                                     {"roomName", s[2]},
                                     {"self", true}});
      // The server relays a room's messages to every member, the sender included: the daemon reports the
      // user's own post as a received message too.
      st_.add_event("RoomMessageReceived", {{"version", 0},
                                            {"message",
                                             {{"timestamp", at},
                                              {"username", st_.opts.username},
                                              {"message", *text},
                                              {"roomName", s[2]},
                                              {"direction", "Out"}}}});
      return send_empty(res, 201);
    }
  }
  send_empty(res, 404);
}

bool State::receive_room_message(const std::string& room, const std::string& user, const std::string& text) {
  // The server relays a room's messages only to its members; one who speaks is in the room.
  auto it = rooms.find(room);
  if (it == rooms.end() || !it->second.joined) return false;
  if (std::find(it->second.users.begin(), it->second.users.end(), user) == it->second.users.end())
    it->second.users.push_back(user);
  json m = {{"timestamp", now_iso()}, {"username", user}, {"message", text}, {"roomName", room}};
  it->second.messages.push_back(m);
  json ev = m;
  ev["direction"] = "Out";  // the daemon never sets it for rooms
  add_event("RoomMessageReceived", {{"version", 0}, {"message", ev}});
  return true;
}

json State::room_json(const std::string& name, const Room& r) const {
  json users = json::array();
  for (const auto& u : r.users)
    users.push_back({{"username", u},
                     {"status", "Online"},
                     {"averageSpeed", 0},
                     {"uploadCount", 0},
                     {"fileCount", 0},
                     {"directoryCount", 0}});
  return {{"name", name}, {"isPrivate", false}, {"users", users}, {"messages", r.messages}};
}

}  // namespace standin
