// slskd-standin: a stand-in for the slskd 0.26.0 daemon, for tests. It takes the daemon's command line,
// reads slskd.yml, and serves the REST paths the program calls with the real daemon's shapes and quirks
// (null members left out, empty bodies, 204 for deletes, "Completed" saved before the responses, records
// kept until removed, 429 limits, version "0.26.0.0", start-up failures that exit 0 on stdout).
//
// Scripting: the environment variable TB_SLSKD_SCENARIO (JSON text, or the path of a JSON file) and the
// control paths under /__test/ on the same port; see README.md beside this file.
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "state.hpp"
#include "yaml.hpp"

namespace fs = std::filesystem;
using standin::json;
using standin::State;

namespace {

[[noreturn]] void startup_failure(const std::string& text) {
  // The real daemon logs every start-up failure to standard output and returns from Main: exit code 0.
  std::cout << text << std::endl;
  std::exit(0);
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const json* at(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string text_at(const json& j, std::initializer_list<const char*> keys) {
  const json* v = at(j, keys);
  return standin::yaml_unset(v) || !v->is_string() ? std::string() : v->get<std::string>();
}

bool absolute_clean(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  for (const auto& part : fs::path(p))
    if (part == "..") return false;
  return true;
}

// The daemon's validation of what the program writes, with its refusals (exit 0, text on stdout).
standin::Options read_options(const json& y, const std::string& app_dir, int port_arg, bool no_https_arg,
                              bool no_auth_arg) {
  standin::Options o;
  o.app_dir = app_dir;
  std::vector<std::string> errors;
  std::string port = text_at(y, {"web", "port"});
  o.port = port_arg ? port_arg : port.empty() ? 5030 : std::atoi(port.c_str());
  if (o.port <= 0 || o.port > 65535) errors.push_back("web.port: must be between 1 and 65535");
  std::string https = text_at(y, {"web", "https", "disabled"});
  if (!no_https_arg && https != "true" && https != "True")
    errors.push_back(
        "web.https.disabled: HTTPS would listen on [::]:5031 on every interface; the stand-in refuses it");
  o.auth_disabled = no_auth_arg || text_at(y, {"web", "authentication", "disabled"}) == "true";
  if (const json* keys = at(y, {"web", "authentication", "apikeys"}); keys && keys->is_object()) {
    for (const auto& [name, k] : keys->items()) {
      std::string key = text_at(k, {"key"});
      if (key.size() < 16 || key.size() > 255)
        errors.push_back("web.authentication.api_keys." + name + ".key: must be 16 to 255 characters");
      else if (o.api_key.empty())
        o.api_key = key;
    }
  }
  for (const char* which : {"upload", "download"}) {
    std::string slots = text_at(y, {"transfers", which, "slots"});
    if (!slots.empty() && std::atoi(slots.c_str()) < 1)
      errors.push_back(std::string("transfers.") + which + ".slots: must be at least 1");
    std::string limit = text_at(y, {"transfers", which, "speedlimit"});
    if (!limit.empty() && std::atoi(limit.c_str()) < 1)
      errors.push_back(std::string("transfers.") + which + ".speed_limit: must be at least 1");
  }
  for (const char* which : {"downloads", "incomplete"}) {
    std::string d = text_at(y, {"directories", which});
    if (d.empty()) d = (fs::path(app_dir) / which).string();
    if (!absolute_clean(d))
      errors.push_back(std::string("directories.") + which + ": must be an absolute path without '..'");
    else if (!fs::is_directory(d) && std::string(which) != "downloads" && std::string(which) != "incomplete")
      errors.push_back(std::string("directories.") + which + ": does not exist");
    (std::string(which) == "downloads" ? o.downloads : o.incomplete) = d;
  }
  std::set<std::string> aliases, paths;
  if (const json* shares = at(y, {"shares", "directories"}); shares && shares->is_array()) {
    for (const auto& s : *shares) {
      std::string p = s.is_string() ? s.get<std::string>() : "";
      std::string alias;
      if (!p.empty() && p[0] == '[' && p.find(']') != std::string::npos) {
        alias = p.substr(1, p.find(']') - 1);
        p = p.substr(p.find(']') + 1);
      }
      std::string bare = !p.empty() && p[0] == '!' ? p.substr(1) : p;
      if (!absolute_clean(bare)) {
        errors.push_back("shares.directories: '" + p + "' is not an absolute path");
        continue;
      }
      if (alias.empty()) alias = fs::path(bare).filename().string();
      if (!paths.insert(bare).second) continue;  // an exact duplicate is dropped silently
      if (p[0] != '!' && !aliases.insert(alias).second)
        errors.push_back("shares.directories: two shares with the alias '" + alias + "'");
      o.shares.push_back(p);
    }
  }
  o.username = text_at(y, {"soulseek", "username"});
  o.password = text_at(y, {"soulseek", "password"});
  o.credentials_ok = !o.username.empty() && !o.password.empty();
  if (!errors.empty()) {
    std::string text = "Invalid configuration:";
    for (const auto& e : errors) text += "\n  " + e;
    startup_failure(text);
  }
  return o;
}

// Path segments after the prefix, each decoded once from the raw target ('+' stays '+').
std::vector<std::string> segments(const std::string& raw_path) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i <= raw_path.size(); ++i) {
    if (i == raw_path.size() || raw_path[i] == '/') {
      if (!cur.empty()) out.push_back(httplib::detail::decode_url(cur, false));
      cur.clear();
    } else {
      cur += raw_path[i];
    }
  }
  return out;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_empty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void send_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool query_true(const httplib::Request& req, const char* key) {
  return req.has_param(key) && (req.get_param_value(key) == "true" || req.get_param_value(key) == "True");
}

class Daemon {
 public:
  explicit Daemon(State& s) : st_(s) {}

  httplib::Server::HandlerResponse handle(const httplib::Request& req, httplib::Response& res) {
    std::string raw = req.target.empty() ? req.path : req.target;
    std::string raw_path = raw.substr(0, raw.find('?'));
    auto seg = segments(raw_path);
    if (!seg.empty() && seg[0] == "__test") {
      control(req, res, seg);
      return httplib::Server::HandlerResponse::Handled;
    }
    {
      std::lock_guard lock(st_.m);
      st_.log.push_back({{"method", req.method},
                         {"path", raw_path},
                         {"target", raw},
                         {"body", req.body},
                         {"api_key", req.get_header_value("X-API-Key")},
                         {"content_type", req.get_header_value("Content-Type")},
                         {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       standin::Clock::now() - st_.started)
                                       .count()}});
    }
    if (fault(req, res, raw_path)) return httplib::Server::HandlerResponse::Handled;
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
    seg.erase(seg.begin(), seg.begin() + 2);
    route(req, res, seg);
    if (req.method != "GET") {
      // Written at once, as the daemon's databases are: a stop right after an answer loses nothing.
      std::lock_guard lock(st_.m);
      st_.save();
    }
    return httplib::Server::HandlerResponse::Handled;
  }

 private:
  // A scripted answer for a path: {"method","path" (exact, or a prefix ending in '*'),"status","body",
  // "content_type","hang","exit","times"}.
  bool fault(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    json f;
    {
      std::lock_guard lock(st_.m);
      json& faults = st_.scenario["faults"];
      if (!faults.is_array()) return false;
      for (auto& cand : faults) {
        std::string m = cand.value("method", "");
        std::string p = cand.value("path", "");
        bool match = p.size() && p.back() == '*' ? path.rfind(p.substr(0, p.size() - 1), 0) == 0 : path == p;
        if (!match || (!m.empty() && m != req.method)) continue;
        if (cand.contains("times")) {
          int left = cand["times"].get<int>();
          if (left <= 0) continue;
          cand["times"] = left - 1;
        }
        f = cand;
        break;
      }
    }
    if (f.is_null()) return false;
    if (f.value("exit", false)) std::_Exit(f.value("exit_code", 1));
    if (f.value("hang", false)) hang();
    if (f.value("delay_ms", 0) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(f["delay_ms"].get<int>()));
    if (!f.contains("status")) return false;  // a delay only: the normal answer follows
    res.status = f["status"].get<int>();
    std::string body = f.contains("body")
                           ? (f["body"].is_string() ? f["body"].get<std::string>() : f["body"].dump())
                           : std::string();
    res.set_content(body, f.value("content_type", "application/json; charset=utf-8"));
    return true;
  }

  void hang() {
    std::unique_lock lock(st_.m);
    st_.released.wait(lock, [&] { return st_.release_hangs; });
  }

  void health(httplib::Response& res) {
    json h;
    {
      std::lock_guard lock(st_.m);
      h = st_.sc("health");
    }
    if (h.is_object() && h.value("hang", false)) hang();
    if (h.is_object() && h.value("fail", false)) return send_text(res, 503, "Unhealthy");
    send_text(res, 200, "Healthy");
  }

  void control(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
    const std::string what = seg.size() > 1 ? seg[1] : "";
    json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    std::lock_guard lock(st_.m);
    if (what == "log" && req.method == "GET") return send_json(res, 200, st_.log);
    if (what == "log" && req.method == "DELETE") {
      st_.log = json::array();
      return send_empty(res, 204);
    }
    if (what == "scenario" && req.method == "GET") return send_json(res, 200, st_.scenario);
    if (body.is_discarded()) return send_text(res, 400, "body is not JSON");
    if (what == "scenario" && req.method == "POST") {
      for (auto& [k, v] : body.items()) st_.scenario[k] = v;
      return send_empty(res, 204);
    }
    if (what == "room-message" && req.method == "POST") {
      st_.receive_room_message(body.value("room", ""), body.value("username", ""), body.value("message", ""));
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
      for (const auto& [name, r] : st_.rooms)
        if (r.joined) joined.push_back(name);
      return send_json(
          res, 200,
          {{"searches", searches}, {"deleted", deleted}, {"transfers", transfers}, {"joined", joined}});
    }
    if (what == "exit" && req.method == "POST") std::_Exit(body.value("code", 1));
    send_empty(res, 404);
  }

  void route(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    const std::string top = s.empty() ? "" : s[0];
    std::unique_lock lock(st_.m);
    if (top == "application") {
      if (s.size() == 2 && s[1] == "version" && m == "GET") return send_json(res, 200, "0.26.0.0");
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
      if (m == "GET") {
        json host = json::array();
        for (const auto& p : st_.opts.shares) {
          bool excluded = !p.empty() && p[0] == '!';
          std::string local = excluded ? p.substr(1) : p;
          host.push_back({{"id", new_share_id(local)},
                          {"alias", fs::path(local).filename().string()},
                          {"isExcluded", excluded},
                          {"localPath", local},
                          {"raw", p},
                          {"remotePath", fs::path(local).filename().string()}});
        }
        return send_json(res, 200, {{"host", host}});
      }
      if (m == "PUT") return send_empty(res, 200);
      if (m == "DELETE") return send_empty(res, 204);
    } else if (top == "options" && s.size() == 1 && m == "GET") {
      return send_json(
          res, 200,
          {{"web", {{"port", st_.opts.port}}}, {"directories", {{"downloads", st_.opts.downloads}}}});
    }
    send_empty(res, 404);
  }

  static std::string new_share_id(const std::string& p) {
    return std::to_string(std::hash<std::string>()(p));
  }

  json application() {
    return {{"version",
             {{"full", "0.26.0.0"},
              {"current", "0.26.0.0"},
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

  json server() {
    if (!st_.opts.credentials_ok)
      return {{"state", "Disconnected"}, {"isConnected", false}, {"isConnecting", false},
              {"isLoggedIn", false},     {"isLoggingIn", false}, {"isTransitioning", false}};
    bool in = st_.logged_in();
    return {{"address", "vps.slsknet.org:2271"},
            {"ipEndPoint", "208.76.170.59:2271"},
            {"state", in ? "Connected, LoggedIn" : "Connected, LoggingIn"},
            {"isConnected", true},
            {"isConnecting", false},
            {"isLoggedIn", in},
            {"isLoggingIn", !in},
            {"isTransitioning", !in}};
  }

  void searches(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s,
                std::unique_lock<std::mutex>& lock) {
    const std::string& m = req.method;
    if (s.size() == 1 && m == "POST") {
      // One start at a time; a second one meanwhile is refused at once.
      if (st_.busy_search.exchange(true))
        return send_json(res, 429,
                         "Only one concurrent operation is permitted. Wait until the previous operation "
                         "completes and try again");
      struct Release {
        State& st;
        ~Release() { st.busy_search = false; }
      } release{st_};
      json b = json::parse(req.body, nullptr, false);
      if (!b.is_object()) return send_text(res, 400, "The request body is not a valid search request");
      std::string text = b.value("searchText", "");
      if (text.find_first_not_of(" \t") == std::string::npos)
        return send_text(res, 400, "Search text must not be null or empty");
      if (b.contains("responseLimit") &&
          (!b["responseLimit"].is_number_integer() || b["responseLimit"].get<std::int64_t>() > 2147483647 ||
           b["responseLimit"].get<std::int64_t>() < 0))
        return send_text(res, 400,
                         "The JSON value could not be converted to System.Int32. Path: $.responseLimit");
      if (!st_.logged_in())
        return send_text(res, 409, "The server connection must be connected and logged in");
      std::string id =
          b.contains("id") && b["id"].is_string() ? b["id"].get<std::string>() : standin::new_guid();
      if (!standin::is_guid(id)) return send_text(res, 400, "The value is not a valid GUID");
      if (st_.searches.count(id)) return send_text(res, 409, "A search with that ID already exists");
      int delay = st_.sc("search").is_object() ? st_.sc("search").value("post_delay_ms", 0) : 0;
      if (delay > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
      }
      standin::Search se;
      se.id = id;
      se.text = text;
      se.token = st_.next_token++;
      se.started_at = standin::now_iso();
      se.started = standin::Clock::now();
      if (b.contains("responseLimit")) se.response_limit = b["responseLimit"].get<int>();
      se.state = st_.running() >= 2 ? "Queued" : "InProgress";
      auto& stored = st_.searches[id] = std::move(se);
      return send_json(res, 200, st_.search_json(stored, false));
    }
    if (s.size() == 1 && m == "GET") {
      json all = json::array();
      for (const auto& [id, se] : st_.searches) {
        json j = st_.search_json(se, false);
        j.erase("responses");
        all.push_back(j);
      }
      return send_json(res, 200, all);
    }
    if (s.size() < 2) return send_empty(res, 404);
    auto it = st_.searches.find(s[1]);
    if (s.size() == 2 && m == "GET") {
      if (it == st_.searches.end()) return send_empty(res, 404);
      return send_json(res, 200, st_.search_json(it->second, query_true(req, "includeResponses")));
    }
    if (s.size() == 3 && s[2] == "responses" && m == "GET") {
      if (it == st_.searches.end()) return send_empty(res, 404);
      return send_json(res, 200, it->second.saved_responses);
    }
    if (s.size() == 2 && m == "PUT") {
      // Cancels the network search; it ends on the next tick.
      if (it == st_.searches.end()) return send_empty(res, 404);
      it->second.cancel = true;
      return send_empty(res, 200);
    }
    if (s.size() == 2 && m == "DELETE") {
      // Deletes the record only. A search still running goes on in the background and keeps its slot.
      if (it == st_.searches.end()) return send_empty(res, 404);
      if (!it->second.completed_at) st_.deleted[it->first] = it->second;
      st_.searches.erase(it);
      return send_empty(res, 204);
    }
    send_empty(res, 404);
  }

  json grouped(const std::string& direction, bool include_removed, const std::string& only_user) {
    json users = json::array();
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, json>> by_user;  // user → directory → files
    std::map<std::string, std::vector<std::string>> dir_order;
    for (const auto& t : st_.transfers) {
      if (t.direction != direction || (t.removed && !include_removed)) continue;
      if (!only_user.empty() && t.username != only_user) continue;
      if (!by_user.count(t.username)) order.push_back(t.username);
      auto cut = t.filename.find_last_of('\\');
      std::string dir = cut == std::string::npos ? "" : t.filename.substr(0, cut);
      auto& dirs = by_user[t.username];
      if (!dirs.count(dir)) dir_order[t.username].push_back(dir), dirs[dir] = json::array();
      dirs[dir].push_back(st_.transfer_json(t));
    }
    for (const auto& u : order) {
      json dirs = json::array();
      for (const auto& d : dir_order[u])
        dirs.push_back({{"directory", d}, {"fileCount", by_user[u][d].size()}, {"files", by_user[u][d]}});
      users.push_back({{"username", u}, {"directories", dirs}});
    }
    return users;
  }

  void transfers(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s,
                 std::unique_lock<std::mutex>& lock) {
    const std::string& m = req.method;
    const std::string dir = s[1] == "downloads" ? "Download" : s[1] == "uploads" ? "Upload" : "";
    if (dir.empty()) return send_empty(res, 404);
    if (s.size() == 2 && m == "GET")
      return send_json(res, 200, grouped(dir, query_true(req, "includeRemoved"), ""));
    if (s.size() == 4 && s[2] == "all" && s[3] == "completed" && m == "DELETE") {
      for (auto& t : st_.transfers)
        if (t.direction == dir && t.state.rfind("Completed", 0) == 0) t.removed = true;
      return send_empty(res, 204);
    }
    if (s.size() == 3 && m == "GET") {
      json g = grouped(dir, false, s[2]);
      if (g.empty()) return send_empty(res, 404);
      return send_json(res, 200, g[0]);
    }
    if (s.size() == 3 && m == "POST" && dir == "Download") return enqueue(req, res, s[2], lock);
    if (s.size() >= 4) {
      auto it = std::find_if(st_.transfers.begin(), st_.transfers.end(), [&](const standin::Transfer& t) {
        return t.direction == dir && t.username == s[2] && t.id == s[3];
      });
      if (m == "GET" && s.size() == 4) {
        if (it == st_.transfers.end()) return send_empty(res, 404);
        return send_json(res, 200, st_.transfer_json(*it));
      }
      if (m == "GET" && s.size() == 5 && s[4] == "position") {
        if (it == st_.transfers.end()) return send_empty(res, 404);
        return send_json(res, 200, it->place_in_queue.value_or(0));
      }
      if (m == "DELETE" && s.size() == 4) {
        if (!standin::is_guid(s[3])) return send_text(res, 400, "The value '" + s[3] + "' is not valid.");
        if (it != st_.transfers.end()) {
          // Cancelling is asynchronous; removing only takes an ended record off the list.
          if (it->state.rfind("Completed", 0) == 0) {
            if (query_true(req, "remove")) it->removed = true;
          } else {
            it->cancel = true;
          }
        }
        return send_empty(res, 204);
      }
    }
    send_empty(res, 404);
  }

  void enqueue(const httplib::Request& req, httplib::Response& res, const std::string& user,
               std::unique_lock<std::mutex>& lock) {
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_array()) return send_text(res, 400, "The request body is not a list of files");
    if (b.empty()) return send_text(res, 400, "At least one file is required");
    for (const auto& f : b) {
      if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string())
        return send_text(res, 400, "A file in the list is null or has no filename");
      std::string fn = f["filename"].get<std::string>();
      for (size_t a = 0, e; a <= fn.size(); a = e + 1) {
        e = fn.find_first_of("\\/", a);
        if (e == std::string::npos) e = fn.size();
        if (fn.substr(a, e - a) == "..") return send_text(res, 400, "Paths must not contain '..'");
      }
    }
    // At most two at a time; each waits for the peer's address and a connection first.
    if (st_.enqueues_in_flight.fetch_add(1) >= 2) {
      st_.enqueues_in_flight.fetch_sub(1);
      return send_json(res, 429, "Only two concurrent operations are permitted. Try again later");
    }
    struct Release {
      State& st;
      ~Release() { st.enqueues_in_flight.fetch_sub(1); }
    } release{st_};
    int delay = st_.peer(user).is_object() ? st_.peer(user).value("lookup_delay_ms", 0) : 0;
    if (delay > 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
    }
    if (!st_.peer_online(user))
      return send_json(res, 500, "Failed to retrieve address for user " + user + ": user is offline");
    std::set<std::string> seen;
    for (const auto& f : b)
      if (!seen.insert(f["filename"].get<std::string>()).second)
        return send_json(res, 500, "Duplicate files in the request: " + f["filename"].get<std::string>());
    json enqueued = json::array(), failed = json::array();
    for (const auto& f : b) {
      std::string fn = f["filename"].get<std::string>();
      bool active = false;
      for (auto& t : st_.transfers) {
        if (t.direction != "Download" || t.username != user || t.filename != fn || t.removed) continue;
        if (t.state.rfind("Completed", 0) == 0)
          t.removed = true;  // superseded by the new request
        else
          active = true;
      }
      if (active) {
        failed.push_back(json::object());  // a value tuple: serialised without its members
        continue;
      }
      standin::Transfer t;
      t.id = standin::new_guid();
      t.username = user;
      t.filename = fn;
      t.size = f.contains("size") && f["size"].is_number_unsigned() ? f["size"].get<std::uint64_t>() : 0;
      t.requested_at = standin::now_iso();
      st_.transfers.push_back(t);
      enqueued.push_back(st_.transfer_json(t));
    }
    send_json(res, 201, {{"enqueued", enqueued}, {"failed", failed}});
  }

  static std::optional<std::string> json_string_body(const httplib::Request& req) {
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_string()) return std::nullopt;
    return b.get<std::string>();
  }

  void rooms(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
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
      if (!st_.logged_in())
        return send_json(res, 500, "The server connection must be connected and logged in");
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
        it->second.messages.push_back({{"timestamp", standin::now_iso()},
                                       {"username", st_.opts.username},
                                       {"message", *text},
                                       {"roomName", s[2]},
                                       {"self", true}});
        return send_empty(res, 201);
      }
    }
    send_empty(res, 404);
  }

  void conversations(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    auto summary = [&](const std::string& u, const std::vector<standin::Message>& msgs, bool with_messages) {
      int unack = 0;
      json list = json::array();
      for (const auto& msg : msgs) {
        if (!msg.acknowledged && msg.direction == "In") ++unack;
        list.push_back(st_.message_json(msg));
      }
      json j = {{"username", u},
                {"isActive", true},
                {"unAcknowledgedMessageCount", unack},
                {"hasUnAcknowledgedMessages", unack > 0}};
      if (with_messages) j["messages"] = list;
      return j;
    };
    if (s.size() == 1 && m == "GET") {
      json out = json::array();
      for (const auto& [u, msgs] : st_.conversations) out.push_back(summary(u, msgs, false));
      return send_json(res, 200, out);
    }
    if (s.size() < 2) return send_empty(res, 404);
    const std::string& u = s[1];
    auto it = st_.conversations.find(u);
    if (s.size() == 2 && m == "GET") {
      if (it == st_.conversations.end()) return send_empty(res, 404);
      return send_json(res, 200, summary(u, it->second, query_true(req, "includeMessages")));
    }
    if (s.size() == 2 && m == "POST") {
      auto text = json_string_body(req);
      if (!text || text->empty()) return send_text(res, 400, "A message is required");
      st_.conversations[u].push_back({st_.next_message_id++, standin::now_iso(), u, "Out", *text, true});
      return send_empty(res, 201);
    }
    if (s.size() == 2 && (m == "PUT" || m == "DELETE")) {
      if (it == st_.conversations.end()) return send_empty(res, 404);
      for (auto& msg : it->second) msg.acknowledged = true;
      if (m == "DELETE") st_.conversations.erase(it);
      return send_empty(res, m == "PUT" ? 200 : 204);
    }
    if (s.size() == 3 && s[2] == "messages" && m == "GET") {
      if (it == st_.conversations.end()) return send_empty(res, 404);
      json out = json::array();
      const bool unack_only = query_true(req, "unAcknowledgedOnly");
      size_t from = it->second.size() > 100 ? it->second.size() - 100 : 0;
      for (size_t i = from; i < it->second.size(); ++i)
        if (!unack_only || !it->second[i].acknowledged) out.push_back(st_.message_json(it->second[i]));
      return send_json(res, 200, out);
    }
    if (s.size() == 3 && m == "PUT") {
      if (it == st_.conversations.end()) return send_empty(res, 404);
      for (auto& msg : it->second)
        if (std::to_string(msg.id) == s[2]) {
          msg.acknowledged = true;
          return send_empty(res, 200);
        }
      return send_empty(res, 404);
    }
    send_empty(res, 404);
  }

  void users(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
    const std::string& u = s[1];
    const std::string& what = s[2];
    const json& p = st_.peer(u);
    if (what == "status" && req.method == "GET")
      return send_json(res, 200,
                       {{"isPrivileged", false}, {"presence", st_.peer_online(u) ? "Online" : "Offline"}});
    if (!st_.peer_online(u)) return send_text(res, 404, "User " + u + " appears to be offline");
    if (what == "info" && req.method == "GET")
      return send_json(res, 200,
                       {{"description", p.value("description", "")},
                        {"hasFreeUploadSlot", p.value("free_slot", true)},
                        {"hasPicture", false},
                        {"queueLength", p.value("queue_length", 0)},
                        {"uploadSlots", p.value("upload_slots", 1)}});
    if (what == "endpoint" && req.method == "GET") return send_json(res, 200, "127.0.0.1:50300");
    if ((what == "browse" && req.method == "GET") || (what == "directory" && req.method == "POST")) {
      // A flat list of folders: `name` is the full remote path, each file only its leaf.
      std::string only;
      if (what == "directory") {
        json b = json::parse(req.body, nullptr, false);
        only = b.is_object() ? b.value("directory", "") : "";
      }
      std::vector<std::string> order;
      std::map<std::string, json> dirs;
      for (const auto& f : p.value("files", json::array())) {
        std::string fn = f.value("filename", "");
        auto cut = fn.find_last_of('\\');
        std::string dir = cut == std::string::npos ? "" : fn.substr(0, cut);
        if (!only.empty() && dir != only) continue;
        if (!dirs.count(dir)) order.push_back(dir), dirs[dir] = json::array();
        json file = {{"code", 1},
                     {"filename", cut == std::string::npos ? fn : fn.substr(cut + 1)},
                     {"size", f.value("size", 0)},
                     {"attributeCount", 0},
                     {"attributes", json::array()}};
        for (const char* k : {"bitRate", "bitDepth", "length", "sampleRate"})
          if (f.contains(k)) file[k] = f[k];
        dirs[dir].push_back(file);
      }
      json list = json::array();
      for (const auto& d : order)
        list.push_back({{"name", d}, {"fileCount", dirs[d].size()}, {"files", dirs[d]}});
      if (what == "directory") return send_json(res, 200, list);
      return send_json(res, 200,
                       {{"directories", list},
                        {"directoryCount", list.size()},
                        {"lockedDirectories", json::array()},
                        {"lockedDirectoryCount", 0}});
    }
    send_empty(res, 404);
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    long offset = req.has_param("offset") ? std::atol(req.get_param_value("offset").c_str()) : 0;
    long limit = req.has_param("limit") ? std::atol(req.get_param_value("limit").c_str()) : 100;
    if (offset < 0 || limit <= 0) return send_text(res, 400, "offset must be 0 or more and limit above 0");
    json out = json::array();
    const long n = static_cast<long>(st_.events.size());
    for (long i = n - 1 - offset; i >= 0 && static_cast<long>(out.size()) < limit; --i) {
      const auto& e = st_.events[static_cast<size_t>(i)];
      out.push_back({{"timestamp", e.timestamp}, {"type", e.type}, {"data", e.data}, {"id", e.id}});
    }
    res.set_header("X-Total-Count", std::to_string(n));
    send_json(res, 200, out);
  }

  State& st_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string config, app_dir;
  int port_arg = 0;
  bool no_https = false, no_auth = false, no_logo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) startup_failure("Required argument missing for option: " + a);
      return argv[++i];
    };
    if (a == "--config" || a == "-c")
      config = value();
    else if (a == "--app-dir" || a == "-a")
      app_dir = value();
    else if (a == "--http-port" || a == "-l")
      port_arg = std::atoi(value().c_str());
    else if (a == "--no-https")
      no_https = true;
    else if (a == "--no-auth" || a == "-X")
      no_auth = true;
    else if (a == "--no-logo" || a == "-n")
      no_logo = true;
    else if (a == "--no-version-check" || a == "--headless" || a == "-H" || a == "--volatile")
      continue;
    else if (a == "--version" || a == "-v") {
      std::cout << "0.26.0.0" << std::endl;
      return 0;
    } else
      startup_failure("Unrecognized command or argument '" + a + "'");
  }
  if (!no_logo) std::cout << "slskd 0.26.0.0 (stand-in)" << std::endl;

  json scenario = json::object();
  if (const char* sc = std::getenv("TB_SLSKD_SCENARIO"); sc && *sc) {
    std::string text = sc;
    if (text[0] != '{') {
      bool ok = false;
      text = read_file(sc, ok);
      if (!ok) startup_failure("Filesystem exception: cannot read the scenario " + std::string(sc));
    }
    scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object()) startup_failure("The scenario is not a JSON object");
  }
  if (const json* st = at(scenario, {"startup"}); st && st->is_object()) {
    if (st->contains("delay_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds((*st)["delay_ms"].get<int>()));
    if (st->contains("fail")) startup_failure((*st)["fail"].get<std::string>());
    if (st->contains("exit_code")) {
      std::cout << st->value("message", "Application terminated unexpectedly") << std::endl;
      return (*st)["exit_code"].get<int>();
    }
  }

  if (app_dir.empty()) app_dir = (fs::current_path() / "slskd-app").string();
  std::error_code ec;
  for (const char* sub : {"", "data", "logs", "downloads", "incomplete"})
    fs::create_directories(fs::path(app_dir) / sub, ec);
  if (ec) startup_failure("Filesystem exception: " + ec.message());

  json yaml = json::object();
  if (config.empty()) config = (fs::path(app_dir) / "slskd.yml").string();
  if (fs::exists(config)) {
    bool ok = false;
    std::string text = read_file(config, ok);
    if (!ok) startup_failure("Filesystem exception: cannot read " + config);
    std::string err;
    auto y = standin::parse_yaml(text, err);
    if (!y) startup_failure("Invalid configuration: " + config + ": " + err);
    yaml = std::move(*y);
  }
  standin::Options opts = read_options(yaml, app_dir, port_arg, no_https, no_auth);
  for (const auto& d : {opts.downloads, opts.incomplete})
    if (!fs::is_directory(d) && !fs::create_directories(d, ec))
      startup_failure("Invalid configuration:\n  directory " + d + " does not exist and cannot be created");

  // One instance per application folder (the real daemon holds one machine-wide).
  int lock_fd =
      ::open((fs::path(app_dir) / "data" / ".instance").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
    startup_failure("An instance of slskd is already running");

  State state(std::move(opts), std::move(scenario));
  state.load();
  Daemon daemon(state);
  httplib::Server srv;
  // Without httplib's SO_REUSEPORT: a port another process holds must fail the start, as it does for the
  // real daemon.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every path goes to one handler, which reads the raw target itself (segments decoded once).
  const auto all = [&](const httplib::Request& req, httplib::Response& res) { daemon.handle(req, res); };
  srv.Get(".*", all).Post(".*", all).Put(".*", all).Delete(".*", all).Patch(".*", all);
  if (!srv.bind_to_port("127.0.0.1", state.opts.port))
    startup_failure("Application terminated unexpectedly: Failed to bind to address http://127.0.0.1:" +
                    std::to_string(state.opts.port) + ": address already in use");
  std::cout << "Now listening on: http://127.0.0.1:" << state.opts.port << std::endl;

  std::thread ticker([&] {
    const auto t0 = standin::Clock::now();
    for (;;) {
      int tick;
      {
        std::lock_guard lock(state.m);
        state.tick();
        tick = state.tick_ms();
        const json& ex = state.sc("exit_after_ms");
        if (ex.is_number() && standin::Clock::now() - t0 >= std::chrono::milliseconds(ex.get<int>())) {
          std::cout << "Application terminated unexpectedly" << std::endl;
          std::_Exit(state.sc("exit_code").is_number() ? state.sc("exit_code").get<int>() : 1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(tick));
    }
  });
  ticker.detach();
  srv.listen_after_bind();
  return 0;
}
