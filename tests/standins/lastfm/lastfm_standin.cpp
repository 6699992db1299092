// A Last.fm API stand-in on 127.0.0.1 for the tests. It answers auth.getMobileSession,
// track.updateNowPlaying and track.scrobble like the service: the signature is recomputed with the
// shared secret (error 13 when it differs), the API key checked (error 10), the auth token checked
// against the configured user and password (error 4), the session key checked (error 9). It records every
// raw body, and a control path scripts its failures.
//
//   lastfm-standin --api-key K --secret S --user U --password P --session-key SK
// prints "PORT <n>" on standard output once it listens.
//
// Control (same port):
//   POST /__test/mode   body: normal | html503 | empty500 | array | empty204 | delay:<ms> | revoked |
//                             ignored:<code> | no_session | session_no_key | endless | oversized |
//                             trickle | silent (the request is read and never answered)
//   GET  /__test/bodies  the raw bodies received, as a JSON array of texts
//   GET  /__test/held    the client ports of the requests held unanswered (silent), as a JSON array
//   POST /__test/clear   forgets the bodies
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tbtest/hostile_answer.hpp"
#include "tbtest/md5_hex.hpp"

namespace {

using tbtest::md5_hex;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      m[form_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return m;
}

struct Config {
  std::string api_key = "key", secret = "secret", user = "user", password = "password", session_key = "sk";
};

std::mutex mu;
std::string mode = "normal";
std::vector<std::string> bodies;
std::vector<int> held;           // client ports of the requests the silent mode holds
std::atomic<bool> never{false};  // the hostile streams run until their client leaves

void error_answer(httplib::Response& res, int code, const std::string& message) {
  res.status = code == 9 || code == 4 || code == 13 ? 403 : 400;
  res.set_content(nlohmann::json{{"error", code}, {"message", message}}.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--api-key") cfg.api_key = v;
    if (k == "--secret") cfg.secret = v;
    if (k == "--user") cfg.user = v;
    if (k == "--password") cfg.password = v;
    if (k == "--session-key") cfg.session_key = v;
  }

  httplib::Server srv;
  srv.Post("/__test/mode", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    mode = req.body;
    res.status = 204;
  });
  srv.Get("/__test/bodies", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    res.set_content(nlohmann::json(bodies).dump(), "application/json");
  });
  srv.Get("/__test/held", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    res.set_content(nlohmann::json(held).dump(), "application/json");
  });
  srv.Post("/__test/clear", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    bodies.clear();
    res.status = 204;
  });
  srv.Post("/2.0/", [&cfg](const httplib::Request& req, httplib::Response& res) {
    std::string m;
    {
      std::lock_guard<std::mutex> g(mu);
      bodies.push_back(req.body);
      m = mode;
      if (m == "silent") held.push_back(req.remote_port);
    }
    // Read and never answered: the stand-in ends by SIGKILL.
    while (m == "silent") std::this_thread::sleep_for(std::chrono::hours(1));
    if (m.rfind("delay:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(m.substr(6))));
      m = "normal";
    }
    if (tbtest::Hostile kind; tbtest::hostile_kind(m, kind)) return tbtest::hostile_answer(kind, res, never);
    if (m == "html503") {
      res.status = 503;
      res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
      return;
    }
    if (m == "empty500") {
      res.status = 500;
      res.set_content("{}", "application/json");
      return;
    }
    if (m == "array") {
      res.set_content("[]", "application/json");
      return;
    }
    if (m == "empty204") {
      res.status = 204;
      return;
    }
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
      return error_answer(res, 6, "Invalid parameters - expected a form body");
    auto p = parse_form(req.body);
    if (p.count("password")) return error_answer(res, 6, "the password must never be sent");
    auto sig_it = p.find("api_sig");
    if (sig_it == p.end() || p["format"] != "json") return error_answer(res, 6, "Invalid parameters");
    std::string text;
    for (const auto& [k, v] : p)
      if (k != "api_sig" && k != "format") text += k + v;
    if (md5_hex(text + cfg.secret) != sig_it->second)
      return error_answer(res, 13, "Invalid method signature supplied");
    if (p["api_key"] != cfg.api_key)
      return error_answer(res, 10, "Invalid API key - You must be granted a valid key by last.fm");
    const std::string& method = p["method"];
    if (method == "auth.getMobileSession") {
      if (p["username"] != cfg.user || p["authToken"] != md5_hex(cfg.user + md5_hex(cfg.password)))
        return error_answer(res, 4,
                            "Authentication Failed - You do not have permissions to access the service");
      if (m == "no_session") return res.set_content(R"({"ok":true})", "application/json");
      if (m == "session_no_key")
        return res.set_content(nlohmann::json{{"session", {{"name", cfg.user}, {"key", 42}}}}.dump(),
                               "application/json");
      res.set_content(
          nlohmann::json{{"session", {{"name", cfg.user}, {"key", cfg.session_key}, {"subscriber", 0}}}}
              .dump(),
          "application/json");
      return;
    }
    if (method != "track.updateNowPlaying" && method != "track.scrobble")
      return error_answer(res, 3, "Invalid Method - No method with that name in this package");
    if (m == "revoked" || p["sk"] != cfg.session_key)
      return error_answer(res, 9, "Invalid session key - Please re-authenticate");
    if (method == "track.updateNowPlaying") {
      res.set_content(nlohmann::json{{"nowplaying", {{"track", {{"#text", p["track"]}}}}}}.dump(),
                      "application/json");
      return;
    }
    std::string code = m.rfind("ignored:", 0) == 0 ? m.substr(8) : "0";
    nlohmann::json one = {{"track", {{"#text", p["track"]}}},
                          {"ignoredMessage", {{"code", code}, {"#text", code == "0" ? "" : "ignored"}}}};
    res.set_content(
        nlohmann::json{{"scrobbles", {{"scrobble", one}, {"@attr", {{"accepted", code == "0" ? 1 : 0}}}}}}
            .dump(),
        "application/json");
  });

  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "lastfm-standin: cannot bind\n");
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
  return 0;
}
