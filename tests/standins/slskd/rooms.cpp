// Chat rooms: the available list, joining and leaving, members, and messages (received ones become events).
#include "daemon.hpp"
#include "options.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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
                       {"isPrivate", r.value("private", false)},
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
    auto& existing = st_.rooms[*name];
    if (existing.joined) return send_empty(res, 200);  // already joined: 200 and nothing else
    auto joined = st_.join_room(*name);
    if (!joined) return send_text(res, 403, "The server refused to let you join " + *name);
    return send_json(res, 201, *joined);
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
    st_.network_send("leave", s[2]);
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
      st_.network_send("message", s[2], *text);
      return send_empty(res, 201);
    }
  }
  send_empty(res, 404);
}

std::optional<json> State::join_room(const std::string& name) {
  const json& refused = sc("rooms_refused");
  if (refused.is_array())
    for (const auto& r : refused)
      if (r == name) return std::nullopt;
  auto& room = rooms[name];
  if (room.joined) return room_json(name, room);
  room.joined = true;
  network_send("join", name);
  const json& av = sc("rooms");
  if (av.is_array())
    for (const auto& r : av)
      if (r.value("name", "") == name) room.users = r.value("users", std::vector<std::string>{});
  if (std::find(room.users.begin(), room.users.end(), opts.username) == room.users.end())
    room.users.push_back(opts.username);
  return room_json(name, room);
}

void State::tick_rooms() {
  const bool in = logged_in();
  if (in && !rooms_logged_in_)
    for (const auto& name : opts.rooms) (void)join_room(name);
  rooms_logged_in_ = in;
  network_receive();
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

namespace {

std::filesystem::path network_log(const json& scenario) {
  const json* dir = at(scenario, {"network", "dir"});
  if (!dir || !dir->is_string() || dir->get<std::string>().empty()) return {};
  return std::filesystem::path(dir->get<std::string>()) / "rooms.jsonl";
}

}  // namespace

// Several stand-ins share one chat network through a log of lines in the scenario's `network.dir`, one
// JSON object per line ({kind: "join"|"leave"|"message", room, username, message}): each appends what
// its user does, and reads what the others appended since it started, as the server would relay it.
void State::network_send(const std::string& kind, const std::string& room, const std::string& text) {
  const auto path = network_log(scenario);
  if (path.empty()) return;
  std::string line =
      json{{"kind", kind}, {"room", room}, {"username", opts.username}, {"message", text}}.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One line at a time under the log's lock: two stand-ins never interleave their lines.
  if (flock(fd, LOCK_EX) == 0) {
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    flock(fd, LOCK_UN);
  }
  ::close(fd);
}

void State::network_receive() {
  const auto path = network_log(scenario);
  if (path.empty()) return;
  std::error_code ec;
  const auto size = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  if (ec) return;
  // Only what others do from now on reaches this user, as on the real network.
  if (!network_read_) network_read_ = size;
  if (size <= *network_read_) return;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(*network_read_));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written: read it whole at the next tick
    *network_read_ += line.size() + 1;
    json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string user = m.value("username", ""), room = m.value("room", ""), kind = m.value("kind", "");
    if (user.empty() || user == opts.username || !logged_in()) continue;
    auto it = rooms.find(room);
    if (it == rooms.end() || !it->second.joined) continue;
    auto& users = it->second.users;
    if (kind == "message") {
      receive_room_message(room, user, m.value("message", ""));
      dirty = true;
    } else if (kind == "join" && std::find(users.begin(), users.end(), user) == users.end()) {
      users.push_back(user);
    } else if (kind == "leave") {
      std::erase(users, user);
    }
  }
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
