// For tests: runs slskd-standin as a child with a slskd.yml written for it, waits until it answers
// /health, and reads its request log and state through the control paths. Header-only; needs tb-base
// and the compile definition SLSKD_STANDIN (the executable's path).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tb/base/http.hpp"

namespace standin_testing {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Config {
  std::string api_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string username = "me";
  std::string password = "secret";
  bool https_disabled = true;
  std::vector<std::string> shares;
  std::vector<std::string> rooms;  // `rooms:`, joined by the daemon at each login
  std::string upload_slots = "1";
  std::string download_slots = "2";
  json scenario = json::object();
  std::vector<std::string> extra_args;
};

// The defaults, with `scenario` played.
inline Config with_scenario(json scenario) {
  Config c;
  c.scenario = std::move(scenario);
  return c;
}

// The configuration file as the program writes it (the keys the daemon reads).
inline std::string yaml_for(const Config& c, int port, const fs::path& dir) {
  std::string y;
  y += "web:\n  port: " + std::to_string(port) + "\n";
  if (c.https_disabled) y += "  https:\n    disabled: true\n";
  y += "  authentication:\n    api_keys:\n      tambrel:\n        key: " + c.api_key +
       "\n        role: readwrite\n        cidr: 127.0.0.1/32\n";
  y += "directories:\n  downloads: " + (dir / "downloads").string() +
       "\n  incomplete: " + (dir / "incomplete").string() + "\n";
  y += "shares:\n  directories:\n";
  for (const auto& s : c.shares) y += "  - " + s + "\n";
  y += "transfers:\n  upload:\n    slots: " + c.upload_slots +
       "\n  download:\n    slots: " + c.download_slots + "\n";
  y += "soulseek:\n  username: '" + c.username + "'\n  password: '" + c.password + "'\n";
  if (!c.rooms.empty()) {
    y += "rooms:\n";
    for (const auto& r : c.rooms) y += "- " + r + "\n";
  }
  return y;
}

class Standin {
 public:
  explicit Standin(Config c = {}) : cfg_(std::move(c)) {
    char tmpl[] = "/tmp/slskd-standin-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::create_directories(dir_ / "downloads");
    fs::create_directories(dir_ / "incomplete");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config();
      spawn();
      if (wait_ready()) return;
      if (!exited_ || output().find("address already in use") == std::string::npos) break;
    }
  }
  ~Standin() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& api_key() const { return cfg_.api_key; }
  const fs::path& dir() const { return dir_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string output() const { return read_all(dir_ / "stdout.txt"); }

  // One request with the API key (unless `key` says otherwise).
  tb::http::Outcome call(const std::string& method, const std::string& path,
                         std::optional<std::string> body = {}, std::optional<std::string> key = {}) const {
    tb::http::Request r;
    r.method = method;
    r.url = url(path);
    r.body = std::move(body);
    std::string k = key.value_or(cfg_.api_key);
    if (!k.empty()) r.headers.push_back({"X-API-Key", k});
    if (r.body) r.headers.push_back({"Content-Type", "application/json"});
    // Generous: a stand-in holding a message of many megabytes on a busy machine answers slowly.
    r.timeout = std::chrono::seconds(60);
    return http_.send(r);
  }
  json call_json(const std::string& method, const std::string& path,
                 std::optional<std::string> body = {}) const {
    auto out = call(method, path, std::move(body));
    if (!out.ok()) throw std::runtime_error(out.failure().message);
    return json::parse(out->body);
  }

  json log() const { return call_json("GET", "/__test/log"); }
  void clear_log() const { (void)call("DELETE", "/__test/log"); }
  json state() const { return call_json("GET", "/__test/state"); }
  void scenario(const json& patch) const { (void)call("POST", "/__test/scenario", patch.dump()); }
  // The logged requests to paths that start with `prefix` (the control paths are never logged).
  std::vector<json> requests(const std::string& prefix) const {
    std::vector<json> out;
    for (const auto& e : log())
      if (e["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  // Waits (polling every 20 ms, at most `limit`) until `pred` holds for the control state.
  template <typename Pred>
  bool wait_state(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the daemon reports its Soulseek login, as a client must before it searches (the
  // stand-in logs in a moment after it answers /health, as the real daemon does).
  bool wait_login(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_state([](const json& s) { return s.value("server", "") == "Connected, LoggedIn"; }, limit);
  }

  // Waits for the child's end; its exit code (-1 when killed by a signal).
  int wait_exit() {
    if (!exited_ && pid_ > 0) reap(0);
    return code_;
  }
  bool exited() {
    if (!exited_ && pid_ > 0) reap(WNOHANG);
    return exited_;
  }
  // Stops the daemon and starts it again on the same folders (what it keeps survives).
  bool restart() {
    stop();
    spawn();
    return wait_ready();
  }
  void stop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      reap(0);
    }
  }

 private:
  void write_config() {
    std::ofstream(dir_ / "slskd.yml") << yaml_for(cfg_, port_, dir_);
    std::ofstream(dir_ / "scenario.json") << cfg_.scenario.dump();
  }
  void spawn() {
    exited_ = false;
    ready_ = false;
    std::vector<std::string> args = {
        SLSKD_STANDIN,        "--config", (dir_ / "slskd.yml").string(), "--app-dir", (dir_ / "app").string(),
        "--no-version-check", "--no-logo"};
    args.insert(args.end(), cfg_.extra_args.begin(), cfg_.extra_args.end());
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    const std::string scen = (dir_ / "scenario.json").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that dies
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TB_SLSKD_SCENARIO", scen.c_str(), 1);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
  }
  bool wait_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    tb::http::Request r;
    r.url = url("/health");
    r.timeout = std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      if (exited()) return false;
      auto h = http_.send(r);
      if (h.ok()) {
        ready_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void reap(int flags) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, flags);
    if (r == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }

  Config cfg_;
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false, ready_ = false;
  int code_ = -1;
  tb::http::Client http_;
};

}  // namespace standin_testing
