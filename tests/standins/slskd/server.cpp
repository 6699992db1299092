// The daemon's front door: every request is logged, matched against the scripted faults, checked for the
// API key and routed by its first path segment to its topic; /health, /application, /server and /options.
#include "daemon.hpp"

namespace standin {

// Returning Handled keeps the library from doing its own routing. The order of the checks matters:
// test control comes before the log, and the log before the faults, so a request answered by a
// fault is still recorded.
httplib::Server::HandlerResponse Daemon::handle(const httplib::Request& req, httplib::Response& res) {
  std::string raw = req.target.empty() ? req.path : req.target;
  // Without a '?', find gives npos and substr keeps the whole text.
  std::string raw_path = raw.substr(0, raw.find('?'));
  auto seg = segments(raw_path);
  {
    // The lock gets its own short scope because route takes the same mutex again, and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard lock(st_.m);
    // Brings the login up to date before answering, even if the next tick is still to come.
    st_.follow_login();
  }
  // Test control needs no API key, stays out of the request log and can't be hit by a scripted
  // fault.
  if (!seg.empty() && seg[0] == "__test") {
    control(req, res, seg);
    return httplib::Server::HandlerResponse::Handled;
  }
  {
    std::lock_guard lock(st_.m);
    st_.log.push_back(
        {{"method", req.method},
         {"path", raw_path},
         {"target", raw},
         {"body", req.body},
         {"api_key", req.get_header_value("X-API-Key")},
         {"content_type", req.get_header_value("Content-Type")},
         {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(standin::Clock::now() - st_.started)
                       .count()}});
  }
  if (fault(req, res, raw_path)) return httplib::Server::HandlerResponse::Handled;
  // Health is answered before the key check, so it needs no key.
  if (seg.size() == 1 && seg[0] == "health" && req.method == "GET") {
    health(res);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v0") {
    send_empty(res, 404);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!st_.opts.auth_disabled && req.get_header_value("X-API-Key") != st_.opts.api_key) {
    send_empty(res, 401);
    return httplib::Server::HandlerResponse::Handled;
  }
  // Drops "api" and "v0", so /api/v0/searches/abc reaches route as "searches" and "abc".
  seg.erase(seg.begin(), seg.begin() + 2);
  route(req, res, seg);
  // route has given the mutex back by now, so it can be taken again for the save. A GET is not
  // followed by a save here.
  if (req.method != "GET") {
    // Written at once, as the daemon's databases are: a stop right after an answer loses nothing.
    std::lock_guard lock(st_.m);
    st_.save();
  }
  return httplib::Server::HandlerResponse::Handled;
}

// Holds the mutex for the whole answer, so handlers called from here must not lock it themselves.
// searches gets the lock by reference so that it can let go while it waits. A known topic with the
// wrong number of parts or method falls through to the 404.
void Daemon::route(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
  const std::string& m = req.method;
  const std::string top = s.empty() ? "" : s[0];
  std::unique_lock lock(st_.m);
  if (top == "application") {
    if (s.size() == 2 && s[1] == "version" && m == "GET") return send_json(res, 200, daemon_version());
    if (s.size() == 1 && m == "GET") return send_json(res, 200, application());
    if (s.size() == 1 && (m == "PUT" || m == "DELETE")) return send_empty(res, 403);  // JWT only
  } else if (top == "server" && s.size() == 1) {
    if (m == "GET") return send_json(res, 200, server());
    if (m == "PUT") return send_empty(res, 200);
    if (m == "DELETE") return send_empty(res, 204);
  } else if (top == "searches") {
    return searches(req, res, s, lock);
  } else if (top == "transfers" && s.size() >= 2) {
    return transfers(req, res, s, lock);
  } else if (top == "rooms") {
    return rooms(req, res, s);
  } else if (top == "conversations") {
    return conversations(req, res, s);
  } else if (top == "users" && s.size() == 3) {
    return users(req, res, s);
  } else if (top == "events" && s.size() == 1 && m == "GET") {
    return events(req, res);
  } else if (top == "shares" && s.size() == 1) {
    return shares(req, res);
  } else if (top == "options" && s.size() == 1 && m == "GET") {
    return send_json(
        res, 200, {{"web", {{"port", st_.opts.port}}}, {"directories", {{"downloads", st_.opts.downloads}}}});
  }
  send_empty(res, 404);
}

void Daemon::health(httplib::Response& res) {
  json h;
  long up_ms = 0;
  {
    // The settings are copied and the uptime taken under the lock, and the checks run after it is
    // released. That way hang() does not hold up the ticker or other requests.
    std::lock_guard lock(st_.m);
    h = st_.sc("health");
    up_ms = standin::ms_since(st_.started);
  }
  if (h.is_object() && h.value("hang", false)) hang();
  if (h.is_object() && h.value("fail", false)) return send_text(res, 503, "Unhealthy");
  // A daemon that turns unhealthy a while after each start.
  if (h.is_object() && h.contains("fail_after_ms") && up_ms >= h["fail_after_ms"].get<long>())
    return send_text(res, 503, "Unhealthy");
  send_text(res, 200, "Healthy");
}

json Daemon::application() {
  return {{"version",
           {{"full", daemon_version()},
            {"current", daemon_version()},
            {"isUpdateAvailable", false},
            {"isCanary", false},
            {"isDevelopment", false}}},
          {"pendingReconnect", false},
          {"pendingRestart", false},
          {"server", server()},
          {"user", {{"username", st_.opts.username}}},
          {"shares",
           {{"scanPending", false},
            {"scanning", false},
            {"ready", true},
            {"faulted", false},
            {"cancelled", false},
            {"scanProgress", 1},
            {"directories", 0},
            {"files", 0}}},
          {"rooms", json::array()},
          {"users", json::array()}};
}

json Daemon::server() {
  // The state is read once and all the flags come from that one text. It depends on the clock, so
  // asking again for each flag could give an answer that contradicts itself.
  const std::string state = st_.server_state();
  const bool in = state == "Connected, LoggedIn";
  // Tests for the prefix: "Connected, LoggingIn" counts as connected, while "Connecting" and
  // "Disconnected" do not.
  const bool connected = state.rfind("Connected", 0) == 0;
  json j = json::object();
  if (connected) {  // left out while not connected
    j["address"] = "vps.slsknet.org:2271";
    j["ipEndPoint"] = "208.76.170.59:2271";
  }
  j["state"] = state;
  j["isConnected"] = connected;
  j["isConnecting"] = state == "Connecting";
  j["isLoggedIn"] = in;
  j["isLoggingIn"] = state == "Connected, LoggingIn";
  j["isTransitioning"] = state == "Connecting" || state == "Connected, LoggingIn";
  return j;
}

}  // namespace standin
