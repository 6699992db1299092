// The scenario's control paths under /__test/ (never logged, no key) and the scripted faults and hangs.
#include "daemon.hpp"

namespace standin {

// Finds the first scripted fault that fits the request and plays it; true means res already holds
// the scripted answer, false that normal handling goes on. The lock covers only the search and the
// countdown: the exit, hang and delay that follow work on a copy, and hang() locks the same mutex
// itself.
bool Daemon::fault(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  json f;
  {
    std::lock_guard lock(st_.m);
    json& faults = st_.scenario["faults"];
    if (!faults.is_array()) return false;
    for (auto& cand : faults) {
      std::string m = cand.value("method", "");
      std::string p = cand.value("path", "");
      // A path ending in '*' is a prefix: "/api/v0/rooms*" fits "/api/v0/rooms/joined". Without
      // the star the whole path must be equal. An empty method fits every method.
      bool match = p.size() && p.back() == '*' ? path.rfind(p.substr(0, p.size() - 1), 0) == 0 : path == p;
      if (!match || (!m.empty() && m != req.method)) continue;
      if (cand.contains("times")) {
        int left = cand["times"].get<int>();
        if (left <= 0) continue;
        // Counts down in the scenario itself, so "times": 2 serves two requests and then lets
        // later entries have their turn; without "times" a fault does not run out.
        cand["times"] = left - 1;
      }
      f = cand;
      break;
    }
  }
  if (f.is_null()) return false;
  if (f.value("exit", false)) std::_Exit(f.value("exit_code", 1));
  // A released hang does not end the request: it goes on to the delay and the status below.
  if (f.value("hang", false)) hang();
  if (f.value("delay_ms", 0) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(f["delay_ms"].get<int>()));
  if (!f.contains("status")) return false;  // a delay only: the normal answer follows
  res.status = f["status"].get<int>();
  // A string body goes out as it stands, so a script can send broken JSON; another value is sent
  // as its JSON text.
  std::string body = f.contains("body")
                         ? (f["body"].is_string() ? f["body"].get<std::string>() : f["body"].dump())
                         : std::string();
  res.set_content(body, f.value("content_type", "application/json; charset=utf-8"));
  return true;
}

void Daemon::hang() {
  std::unique_lock lock(st_.m);
  // wait() gives up the mutex while it blocks, so other requests and the ticker keep running.
  st_.released.wait(lock, [&] { return st_.release_hangs; });
}

void Daemon::control(const httplib::Request& req, httplib::Response& res,
                     const std::vector<std::string>& seg) {
  const std::string what = seg.size() > 1 ? seg[1] : "";
  // Parsing without exceptions leaves a discarded value on bad text, refused only after the routes
  // that need no body.
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  std::lock_guard lock(st_.m);
  if (what == "log" && req.method == "GET") return send_json(res, 200, st_.log);
  if (what == "log" && req.method == "DELETE") {
    st_.log = json::array();
    return send_empty(res, 204);
  }
  if (what == "scenario" && req.method == "GET") return send_json(res, 200, st_.scenario);
  if (what == "shared-files" && req.method == "GET") return send_json(res, 200, shared_files());
  if (body.is_discarded()) return send_text(res, 400, "body is not JSON");
  if (what == "scenario" && req.method == "POST") {
    // Merges top-level keys only: posting "faults" replaces that whole list, with its countdowns,
    // and leaves the other keys as they were.
    for (auto& [k, v] : body.items()) st_.scenario[k] = v;
    return send_empty(res, 204);
  }
  if (what == "room-message" && req.method == "POST") {
    if (!st_.receive_room_message(body.value("room", ""), body.value("username", ""),
                                  body.value("message", "")))
      return send_text(res, 409, "the room is not joined");
    st_.save();
    return send_empty(res, 204);
  }
  if (what == "private-message" && req.method == "POST") {
    st_.receive_private_message(body.value("username", ""), body.value("message", ""));
    st_.save();
    return send_empty(res, 204);
  }
  if (what == "state" && req.method == "GET") {
    json searches = json::array(), transfers = json::array();
    for (const auto& [id, s] : st_.searches) {
      json j = st_.search_json(s, false);
      j["cancelRequested"] = s.cancel;
      j["gathered"] = s.gathered.size();
      searches.push_back(j);
    }
    json deleted = json::array();
    for (const auto& [id, s] : st_.deleted) {
      json j = st_.search_json(s, false);
      j["cancelRequested"] = s.cancel;
      deleted.push_back(j);
    }
    for (const auto& t : st_.transfers) transfers.push_back(st_.transfer_json(t));
    json joined = json::array();
    // A room that was left stays in the map with joined false.
    for (const auto& [name, r] : st_.rooms)
      if (r.joined) joined.push_back(name);
    json out{{"searches", searches},
             {"deleted", deleted},
             {"transfers", transfers},
             {"joined", joined},
             {"server", st_.server_state()}};
    // The moment of the login on the monotonic clock, which every process of the machine shares, so a
    // test can measure from it.
    if (st_.logged_in())
      out["logged_in_at_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              (st_.connecting_since + std::chrono::milliseconds(st_.login_delay_ms())).time_since_epoch())
              .count();
    return send_json(res, 200, out);
  }
  if (what == "cancel" && req.method == "POST") {
    // A transfer cancelled from the daemon's own web interface: it ends "Completed, Cancelled".
    bool found = false;
    // Flags each unfinished transfer of that user and file. States that begin with "Completed" are
    // passed over, and with none flagged the answer is 404.
    for (auto& t : st_.transfers)
      if (t.username == body.value("username", "") && t.filename == body.value("filename", "") &&
          t.state.rfind("Completed", 0) != 0)
        t.cancel = found = true;
    return send_empty(res, found ? 204 : 404);
  }
  if (what == "exit" && req.method == "POST") std::_Exit(body.value("code", 1));
  if (what == "server" && req.method == "POST") {
    // Drops or restores the server connection; the ticker reports the change as the daemon does.
    const bool was = st_.disconnected;
    st_.disconnected = !body.value("connected", true);
    // Only a real change from dropped to connected restarts the login delay; a repeated
    // "connected": true keeps the login time.
    if (was && !st_.disconnected) st_.connecting_since = Clock::now();  // connects and logs in anew
    return send_empty(res, 204);
  }
  send_empty(res, 404);
}

}  // namespace standin
