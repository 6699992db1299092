#include "state.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace standin {

std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string new_guid() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) std::abort();
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool is_guid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

const json kNull;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The folder and leaf of a peer's path ("Music\Artist\Album\01.flac" → "Album", "01.flac").
std::pair<std::string, std::string> split_remote(const std::string& p) {
  auto cut = p.find_last_of("\\/");
  std::string leaf = cut == std::string::npos ? p : p.substr(cut + 1);
  std::string dir = cut == std::string::npos ? "" : p.substr(0, cut);
  auto cut2 = dir.find_last_of("\\/");
  return {cut2 == std::string::npos ? dir : dir.substr(cut2 + 1), leaf};
}

}  // namespace

State::State(Options o, json s) : opts(std::move(o)), scenario(std::move(s)) {
  if (!scenario.is_object()) scenario = json::object();
}

const json& State::sc(const char* key) const {
  auto it = scenario.find(key);
  return it == scenario.end() ? kNull : *it;
}

const json& State::peer(const std::string& name) const {
  const json& peers = sc("peers");
  if (!peers.is_object()) return kNull;
  auto it = peers.find(name);
  return it == peers.end() ? kNull : *it;
}

bool State::peer_online(const std::string& name) const {
  const json& p = peer(name);
  return p.is_object() && p.value("online", true);
}

bool State::logged_in() const {
  if (!opts.credentials_ok) return false;
  const json& l = sc("login");
  if (l.is_object()) {
    if (l.value("never", false)) return false;
    if (ms_since(started) < l.value("delay_ms", 0)) return false;
  }
  return true;
}

int State::tick_ms() const {
  return sc("tick_ms").is_number() ? sc("tick_ms").get<int>() : 50;
}

void State::add_event(const std::string& type, const json& data) {
  events.push_back({new_guid(), now_iso(), type, data.dump()});
  dirty = true;
}

json State::message_json(const Message& msg) const {
  return {{"timestamp", msg.timestamp}, {"id", msg.id},           {"username", msg.username},
          {"direction", msg.direction}, {"message", msg.message}, {"isAcknowledged", msg.acknowledged},
          {"wasReplayed", msg.replayed}};
}

void State::receive_room_message(const std::string& room, const std::string& user, const std::string& text) {
  json m = {{"timestamp", now_iso()}, {"username", user}, {"message", text}, {"roomName", room}};
  rooms[room].messages.push_back(m);
  json ev = m;
  ev["direction"] = "Out";  // the daemon never sets it for rooms
  add_event("RoomMessageReceived", {{"version", 0}, {"message", ev}});
}

void State::receive_private_message(const std::string& user, const std::string& text) {
  Message msg{next_message_id++, now_iso(), user, "In", text};
  conversations[user].push_back(msg);
  add_event("PrivateMessageReceived", {{"version", 0}, {"message", message_json(msg)}});
}

json State::response_for(const std::string& name, const std::string& query) const {
  const json& p = peer(name);
  std::vector<std::string> words;
  std::string w;
  for (char c : lower(query) + " ") {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  json files = json::array();
  for (const auto& f : p.value("files", json::array())) {
    std::string fn = lower(f.value("filename", ""));
    bool all = !words.empty();
    for (const auto& word : words)
      if (fn.find(word) == std::string::npos) all = false;
    if (!all) continue;
    json out = {{"filename", f.value("filename", "")}, {"size", f.value("size", 0)}, {"code", 1}};
    auto dot = out["filename"].get<std::string>().find_last_of('.');
    out["extension"] = dot == std::string::npos ? "" : out["filename"].get<std::string>().substr(dot + 1);
    for (const char* k : {"bitRate", "bitDepth", "sampleRate", "length", "isVariableBitRate"})
      if (f.contains(k) && !f[k].is_null()) out[k] = f[k];
    out["isLocked"] = false;
    files.push_back(out);
  }
  if (files.empty()) return nullptr;
  return {{"username", name},
          {"token", 0},
          {"fileCount", files.size()},
          {"files", files},
          {"lockedFileCount", 0},
          {"lockedFiles", json::array()},
          {"hasFreeUploadSlot", p.value("free_slot", true)},
          {"uploadSpeed", p.value("upload_speed", 1000)},
          {"queueLength", p.value("queue_length", 0)}};
}

void State::tick_search(Search& s) {
  const json& cfg = sc("search");
  auto opt = [&](const char* k, long d) {
    return cfg.is_object() && cfg.contains(k) ? cfg[k].get<long>() : d;
  };
  if (s.ended_at) return;
  if (s.completed_at) {
    // The background task saves the responses and the end time only after the final state.
    if (ms_since(*s.completed_at) >= opt("end_gap_ms", 100)) {
      s.saved_responses = json::array();
      for (const auto& r : s.gathered)
        if (static_cast<int>(s.saved_responses.size()) < s.response_limit) s.saved_responses.push_back(r);
      if (!(cfg.is_object() && cfg.value("omit_ended_at", false))) s.ended_at = now_iso();
    }
    return;
  }
  if (s.state == "Queued") {
    if (running_searches() >= 2) return;
    s.state = "InProgress";
    s.started = Clock::now();
  }
  const long elapsed = ms_since(s.started);
  if (!s.cancel && sc("peers").is_object()) {
    for (const auto& [name, p] : sc("peers").items()) {
      if (s.answered.count(name) || !peer_online(name)) continue;
      if (elapsed < p.value("respond_after_ms", 0)) continue;
      s.answered.insert(name);
      json r = response_for(name, s.text);
      if (!r.is_null()) {
        r["token"] = s.token;
        s.gathered.push_back(std::move(r));
      }
    }
  }
  if (cfg.is_object() && cfg.contains("extra_responses") && !s.answered.count("\x01extra")) {
    s.answered.insert("\x01extra");
    for (const auto& r : cfg["extra_responses"]) s.gathered.push_back(r);
  }
  std::string final;
  if (s.cancel)
    final = "Completed, Cancelled";
  else if (static_cast<int>(s.gathered.size()) >= s.response_limit)
    final = "Completed, ResponseLimitReached";
  else if (!(cfg.is_object() && cfg.value("never_end", false)) && elapsed >= opt("duration_ms", 300))
    final = cfg.is_object() && cfg.contains("final_state") ? cfg["final_state"].get<std::string>()
                                                           : "Completed, TimedOut";
  if (final.empty()) return;
  s.state = final;
  s.completed_at = Clock::now();
}

void State::write_download(const Transfer& t) {
  auto [dir, leaf] = split_remote(t.filename);
  fs::path folder = fs::path(opts.downloads) / dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path target = folder / leaf;
  const json& p = peer(t.username);
  std::string local;
  for (const auto& f : p.value("files", json::array()))
    if (f.value("filename", "") == t.filename) local = f.value("local", "");
  if (!local.empty()) {
    fs::copy_file(local, target, fs::copy_options::overwrite_existing, ec);
  } else {
    std::ofstream(target, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(target, t.size, ec);
  }
  add_event("DownloadFileComplete", {{"version", 0},
                                     {"localFilename", target.string()},
                                     {"remoteFilename", t.filename},
                                     {"transfer", transfer_json(t)}});
}

void State::tick_transfer(Transfer& t) {
  if (t.state.rfind("Completed", 0) == 0) return;
  dirty = true;
  if (t.cancel) {
    t.state = "Completed, Cancelled";
    t.ended_at = now_iso();
    t.place_in_queue.reset();
    return;
  }
  const json& p = peer(t.username);
  const std::string mode = p.is_object() ? p.value("transfer", "complete") : "complete";
  ++t.ticks;
  if (t.state == "Requested") {
    t.state = "Queued, Remotely";
    t.enqueued_at = now_iso();
    t.place_in_queue = p.is_object() ? p.value("place_in_queue", 0) : 0;
    return;
  }
  if (t.state == "Queued, Remotely") {
    if (mode == "stall") return;
    if (mode == "reject") {
      t.state = "Completed, Rejected";
      t.exception = "File not shared.";
      t.ended_at = now_iso();
      t.place_in_queue.reset();
      return;
    }
    t.state = "Initializing";
    t.place_in_queue.reset();
    return;
  }
  if (t.state == "Initializing") {
    t.state = "InProgress";
    t.started_at = now_iso();
    return;
  }
  if (t.state == "InProgress") {
    std::uint64_t step = p.is_object() && p.contains("speed") ? p["speed"].get<std::uint64_t>()
                                                              : std::max<std::uint64_t>(t.size / 4, 1);
    if (mode == "hold") step = 0;
    t.bytes = std::min(t.size, t.bytes + step);
    t.average_speed = static_cast<double>(step) * 1000.0 / tick_ms();
    if (mode == "error" && t.bytes * 2 >= t.size) {
      t.state = "Completed, Errored";
      t.exception = "Transfer failed: Remote connection closed";
      t.ended_at = now_iso();
      return;
    }
    if (t.bytes >= t.size) {
      t.state = "Completed, Succeeded";
      t.ended_at = now_iso();
      write_download(t);
    }
  }
}

int State::running_searches() const {
  int n = 0;
  for (const auto* m : {&searches, &deleted})
    for (const auto& [id, s] : *m)
      if (s.state == "InProgress") ++n;
  return n;
}

namespace {

json opt_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}
std::optional<std::string> text_opt(const json& j, const char* k) {
  if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
  return j[k].get<std::string>();
}

}  // namespace

void State::save() {
  json t = json::array(), c = json::object(), e = json::array();
  for (const auto& x : transfers)
    t.push_back({{"id", x.id},
                 {"username", x.username},
                 {"direction", x.direction},
                 {"filename", x.filename},
                 {"size", x.size},
                 {"bytes", x.bytes},
                 {"state", x.state},
                 {"requestedAt", x.requested_at},
                 {"enqueuedAt", opt_text(x.enqueued_at)},
                 {"startedAt", opt_text(x.started_at)},
                 {"endedAt", opt_text(x.ended_at)},
                 {"exception", opt_text(x.exception)},
                 {"removed", x.removed}});
  for (const auto& [u, msgs] : conversations) {
    json list = json::array();
    for (const auto& m : msgs)
      list.push_back({{"id", m.id},
                      {"timestamp", m.timestamp},
                      {"username", m.username},
                      {"direction", m.direction},
                      {"message", m.message},
                      {"acknowledged", m.acknowledged}});
    c[u] = list;
  }
  for (const auto& ev : events)
    e.push_back({{"id", ev.id}, {"timestamp", ev.timestamp}, {"type", ev.type}, {"data", ev.data}});
  const fs::path file = fs::path(opts.app_dir) / "data" / "standin.json";
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json{{"transfers", t}, {"conversations", c}, {"events", e}, {"nextMessageId", next_message_id}}
               .dump();
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  dirty = false;
}

void State::load() {
  std::ifstream in(fs::path(opts.app_dir) / "data" / "standin.json", std::ios::binary);
  if (!in) return;
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  for (const auto& x : j.value("transfers", json::array())) {
    Transfer t;
    t.id = x.value("id", "");
    t.username = x.value("username", "");
    t.direction = x.value("direction", "Download");
    t.filename = x.value("filename", "");
    t.size = x.value("size", std::uint64_t{0});
    t.bytes = x.value("bytes", std::uint64_t{0});
    t.state = x.value("state", "Requested");
    t.requested_at = x.value("requestedAt", "");
    t.enqueued_at = text_opt(x, "enqueuedAt");
    t.started_at = text_opt(x, "startedAt");
    t.ended_at = text_opt(x, "endedAt");
    t.exception = text_opt(x, "exception");
    t.removed = x.value("removed", false);
    // What was under way when the daemon stopped did not finish.
    if (t.state.rfind("Completed", 0) != 0) {
      t.state = "Completed, Errored";
      t.exception = "The application shut down";
    }
    transfers.push_back(std::move(t));
  }
  const json convs = j.value("conversations", json::object());
  for (const auto& [u, list] : convs.items())
    for (const auto& m : list)
      conversations[u].push_back({m.value("id", 0), m.value("timestamp", ""), m.value("username", ""),
                                  m.value("direction", "In"), m.value("message", ""),
                                  m.value("acknowledged", false)});
  for (const auto& ev : j.value("events", json::array()))
    events.push_back(
        {ev.value("id", ""), ev.value("timestamp", ""), ev.value("type", ""), ev.value("data", "")});
  next_message_id = j.value("nextMessageId", 1);
}

void State::tick() {
  // At each login the server sends every private message not yet acknowledged once more.
  const bool in = logged_in();
  if (in && !was_logged_in_)
    for (auto& [u, msgs] : conversations)
      for (auto& msg : msgs)
        if (msg.direction == "In" && !msg.acknowledged) {
          msg.replayed = true;
          add_event("PrivateMessageReceived", {{"version", 0}, {"message", message_json(msg)}});
        }
  was_logged_in_ = in;
  for (auto& [id, s] : searches) tick_search(s);
  for (auto it = deleted.begin(); it != deleted.end();) {
    tick_search(it->second);
    it = it->second.completed_at ? deleted.erase(it) : std::next(it);
  }
  for (auto& t : transfers) tick_transfer(t);
  // Scripted messages from other users, due once their time has come (room ones once the room is joined).
  const json& rm = sc("room_messages");
  const json& pm = sc("private_messages");
  const long elapsed = ms_since(started);
  if (rm.is_array())
    for (size_t i = 0; i < rm.size(); ++i) {
      const std::string room = rm[i].value("room", "");
      if (delivered_.count(i) || elapsed < rm[i].value("after_ms", 0) || !rooms[room].joined) continue;
      delivered_.insert(i);
      receive_room_message(room, rm[i].value("username", ""), rm[i].value("message", ""));
    }
  if (pm.is_array())
    for (size_t i = 0; i < pm.size(); ++i) {
      if (delivered_.count(100000 + i) || elapsed < pm[i].value("after_ms", 0) || !logged_in()) continue;
      delivered_.insert(100000 + i);
      receive_private_message(pm[i].value("username", ""), pm[i].value("message", ""));
    }
  if (dirty) save();
}

json State::search_json(const Search& s, bool include_responses) const {
  int files = 0;
  for (const auto& r : s.gathered) files += r.value("fileCount", 0);
  json j = {{"id", s.id},
            {"searchText", s.text},
            {"token", s.token},
            {"state", s.state},
            {"isComplete", s.state.find("Completed") != std::string::npos},
            {"startedAt", s.started_at}};
  if (s.ended_at) j["endedAt"] = *s.ended_at;  // null members are left out
  j["responseCount"] = s.gathered.size();
  j["fileCount"] = files;
  j["lockedFileCount"] = 0;
  j["responses"] = include_responses ? s.saved_responses : json::array();
  return j;
}

json State::transfer_json(const Transfer& t) const {
  json j = {
      {"id", t.id},     {"username", t.username}, {"direction", t.direction},     {"filename", t.filename},
      {"size", t.size}, {"state", t.state},       {"requestedAt", t.requested_at}};
  if (t.enqueued_at) j["enqueuedAt"] = *t.enqueued_at;
  if (t.started_at) j["startedAt"] = *t.started_at;
  if (t.ended_at) j["endedAt"] = *t.ended_at;
  j["bytesTransferred"] = t.bytes;
  j["averageSpeed"] = t.average_speed;
  if (t.place_in_queue) j["placeInQueue"] = *t.place_in_queue;
  if (t.exception) j["exception"] = *t.exception;
  j["attempts"] = 1;
  j["removed"] = t.removed;
  j["bytesRemaining"] = t.size - t.bytes;
  j["percentComplete"] = t.size ? 100.0 * static_cast<double>(t.bytes) / static_cast<double>(t.size) : 0.0;
  return j;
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
