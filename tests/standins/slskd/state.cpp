/*
 * Keeps the simulated daemon's state and moves it forward with time. The scenario JSON is read
 * through sc and peer, which give a JSON null for what is absent, so callers check the type before
 * using a value. The login state is worked out from the clock on each call, and follow_login turns
 * a change in it into events and message deliveries. tick advances searches, transfers, rooms and
 * scripted messages in a fixed order and saves if something changed. save and load carry
 * transfers, conversations, events and delivery marks over a restart; searches are not kept.
 */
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
  // Taken from the same instant as the seconds, so the two parts can't disagree around a full
  // second.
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
  // A short or failed read aborts, as the bytes would otherwise be uninitialised.
  if (getrandom(b, sizeof b, 0) != sizeof b) std::abort();
  // Sets the version 4 and variant bits of a random GUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // Room for 32 hex digits, 4 dashes and the closing null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Checks the 8-4-4-4-12 layout only. Upper and lower case both pass, and the version bits are not
// looked at.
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

long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

const std::string& daemon_version() {
  // Worked out on the first call and kept for the life of the process, so a later change to the
  // file next to the executable shows only after a restart. A missing or blank file gives the
  // default.
  static const std::string v = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::ifstream in(exe.parent_path() / "standin-version");
    std::string text;
    if (!ec && in) std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
      text.pop_back();
    return text.empty() ? std::string("0.26.0.0") : text;
  }();
  return v;
}

namespace {

// sc and peer return references, so "not there" needs an object that outlives the call.
const json kNull;

}  // namespace

State::State(Options o, json s) : opts(std::move(o)), scenario(std::move(s)) {
  // Anything but an object becomes an empty one, so that sc can look up keys and finds them all
  // absent.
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

// A peer the scenario doesn't list is offline; a listed one is online unless it says otherwise.
bool State::peer_online(const std::string& name) const {
  const json& p = peer(name);
  return p.is_object() && p.value("online", true);
}

bool State::instant() const {
  const json& i = sc("instant");
  return i.is_boolean() && i.get<bool>();
}

long State::login_delay_ms() const {
  const json& l = sc("login");
  // A delay given in the scenario wins over "instant", which only changes the default.
  if (l.is_object() && l.contains("delay_ms") && l["delay_ms"].is_number()) return l["delay_ms"].get<long>();
  return instant() ? 0 : 1500;
}

long State::move_delay_ms() const {
  const json& d = sc("downloads");
  if (d.is_object() && d.contains("move_delay_ms") && d["move_delay_ms"].is_number())
    return d["move_delay_ms"].get<long>();
  return instant() ? 0 : 400;
}

// Nothing stores the moment of login: it simply becomes true once the delay has passed since
// connecting_since. Resetting that time starts the wait again.
bool State::logged_in() const {
  if (!opts.credentials_ok || disconnected) return false;
  const json& l = sc("login");
  if (l.is_object() && l.value("never", false)) return false;
  return ms_since(connecting_since) >= login_delay_ms();
}

std::string State::server_state() const {
  if (!opts.credentials_ok || disconnected) return "Disconnected";
  if (logged_in()) return "Connected, LoggedIn";
  // The server connection takes about a third of the wait; the login the rest.
  const json& l = sc("login");
  const bool never = l.is_object() && l.value("never", false);
  // With the default delay of 1500 ms this says "Connecting" up to 499 ms (1497 < 1500) and
  // "LoggingIn" from 500 ms until the login at 1500. A login that never comes goes straight to
  // "LoggingIn" and stays there.
  if (!never && ms_since(connecting_since) * 3 < login_delay_ms()) return "Connecting";
  return "Connected, LoggingIn";
}

int State::tick_ms() const {
  return sc("tick_ms").is_number() ? sc("tick_ms").get<int>() : 50;
}

namespace {

json opt_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}
// The reverse of opt_text: a null, a missing key or a value of another type all come back as no
// value.
std::optional<std::string> text_opt(const json& j, const char* k) {
  if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
  return j[k].get<std::string>();
}

}  // namespace

// Writes the whole state each time. The caller must hold the mutex, as handle does, since this
// walks every list and clears `dirty`.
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
  // The text goes to a second file first and is then renamed over the real one, so a stop in the
  // middle of writing leaves the previous save whole. The inner block closes the stream before the
  // rename, which makes sure that everything is written out.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    json pending = json::array();
    for (const auto& [u, text] : pending_private) pending.push_back({{"username", u}, {"message", text}});
    out << json{{"transfers", t},
                {"conversations", c},
                {"events", e},
                {"nextMessageId", next_message_id},
                {"pendingPrivate", pending},
                {"delivered", delivered_}}
               .dump();
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  dirty = false;
}

// A file that is missing or can't be parsed leaves the state as it was, which is the normal case
// on a first start.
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
    // The type of the default decides the type that is read: a plain 0 would read the size as int,
    // which can't hold a file over 2147483647 bytes.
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
  // This has to be a named value, because items() only refers to it and a temporary would be gone
  // before the loop runs.
  const json convs = j.value("conversations", json::object());
  for (const auto& [u, list] : convs.items())
    for (const auto& m : list)
      conversations[u].push_back({m.value("id", 0), m.value("timestamp", ""), m.value("username", ""),
                                  m.value("direction", "In"), m.value("message", ""),
                                  m.value("acknowledged", false)});
  for (const auto& ev : j.value("events", json::array()))
    events.push_back(
        {ev.value("id", ""), ev.value("timestamp", ""), ev.value("type", ""), ev.value("data", "")});
  // Carries the numbering on, so new messages don't reuse the IDs of saved ones.
  next_message_id = j.value("nextMessageId", 1);
  for (const auto& p : j.value("pendingPrivate", json::array()))
    pending_private.emplace_back(p.value("username", ""), p.value("message", ""));
  // Without these marks, scripted messages would be delivered again after each restart.
  for (const auto& i : j.value("delivered", json::array()))
    if (i.is_number_unsigned()) delivered_.insert(i.get<size_t>());
}

// Acts only when the login state differs from the last one seen. Both handle and tick call it, and
// whichever comes first after a change reports it, so each change gives one event.
void State::follow_login() {
  const bool in = logged_in();
  if (in == was_logged_in_) return;
  was_logged_in_ = in;
  if (in) {
    // At each login the server sends every private message not yet acknowledged once more, then the
    // ones it held while the user was away.
    for (auto& [u, msgs] : conversations)
      for (auto& msg : msgs)
        if (msg.direction == "In" && !msg.acknowledged) {
          msg.replayed = true;
          add_event("PrivateMessageReceived", {{"version", 0}, {"message", message_json(msg)}});
        }
    // The held messages are taken out before the loop, so it doesn't walk pending_private itself
    // while receive_private_message runs. The clear is needed because a moved-from container isn't
    // guaranteed to be empty.
    auto held = std::move(pending_private);
    pending_private.clear();
    for (const auto& [u, text] : held) receive_private_message(u, text);
  }
  // The daemon reports each login and each loss of the server connection as an event.
  add_event(in ? "SoulseekClientConnected" : "SoulseekClientDisconnected", {{"version", 0}});
}

void State::tick() {
  follow_login();
  for (auto& [id, s] : searches) tick_search(s);
  for (auto it = deleted.begin(); it != deleted.end();) {
    tick_search(it->second);
    // A deleted search is dropped as soon as it completes, without waiting for its responses to be
    // saved, since no request can ask for them. erase returns the next position, which keeps the
    // loop valid.
    it = it->second.completed_at ? deleted.erase(it) : std::next(it);
  }
  // Counted afresh from the transfer states on each tick, before tick_transfer runs, so the number
  // can't drift from the list.
  busy_slots_ = 0;
  local_queue_blocked_ = false;
  for (const auto& t : transfers)
    if (t.direction == "Download" && (t.state == "Initializing" || t.state == "InProgress")) ++busy_slots_;
  tick_uploads();
  for (auto& t : transfers) tick_transfer(t);
  tick_moves();
  // Scripted messages from other users, due once their time has come (room ones once the room is joined).
  const json& rm = sc("room_messages");
  const json& pm = sc("private_messages");
  const long elapsed = ms_since(started);
  if (rm.is_array())
    for (size_t i = 0; i < rm.size(); ++i) {
      const std::string room = rm[i].value("room", "");
      // A message that is not due yet, or whose room is not joined, is left unmarked and tried
      // again on the next tick.
      if (delivered_.count(i) || elapsed < rm[i].value("after_ms", 0) || !rooms[room].joined) continue;
      delivered_.insert(i);
      dirty = true;
      receive_room_message(room, rm[i].value("username", ""), rm[i].value("message", ""));
    }
  tick_rooms();
  if (pm.is_array())
    for (size_t i = 0; i < pm.size(); ++i) {
      // Room and private messages share one set of marks, and the offset keeps them apart: room
      // message 2 is marked as 2, private message 2 as 100002. This holds while there are fewer
      // than 100000 room messages. Before the login a message waits and is not lost.
      if (delivered_.count(100000 + i) || elapsed < pm[i].value("after_ms", 0) || !logged_in()) continue;
      delivered_.insert(100000 + i);
      dirty = true;
      receive_private_message(pm[i].value("username", ""), pm[i].value("message", ""));
    }
  // Comes last, so all the changes of one tick go into a single write.
  if (dirty) save();
}

}  // namespace standin
