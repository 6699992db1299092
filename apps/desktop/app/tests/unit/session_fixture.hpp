// A private application data folder with the daemon stand-in installed as bin/slskd, a real library
// database, an AppState around them and a shell App (serve front end on a free port) that the daemon
// session runs in. The pushed events are recorded; the stand-in's own control paths are reachable.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pushed_event.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/state.hpp"
#include "tb/base/http.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/client.hpp"
#include "tb/slsk/daemon_install.hpp"

namespace tbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for `pred` (checked every 20 ms) up to `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Threads of this process whose system name begins with `prefix`.
inline int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// How many of each daemon session task's threads run, as "monitor 1, events 1, wishlist 1, login 1".
inline std::string session_task_threads() {
  return "monitor " + std::to_string(threads_named("tb-slsk-monitor")) + ", events " +
         std::to_string(threads_named("tb-slsk-events")) + ", wishlist " +
         std::to_string(threads_named("tb-slsk-wish")) + ", login " +
         std::to_string(threads_named("tb-slsk-login"));
}

// Live (not zombie) child processes of this process named "slskd".
inline std::vector<pid_t> daemon_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (comm == "slskd" && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

inline void make_tone(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2'";
  for (const auto& [k, v] : tags) cmd += " -metadata '" + k + "=" + v + "'";
  cmd += " '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed for " + file.string());
}

inline std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SessionWorld {
 public:
  // `scenario` goes to every daemon this world starts (TB_SLSKD_SCENARIO); `edit` changes the settings.
  explicit SessionWorld(const tb::Json& scenario = tb::Json::object(),
                        const std::function<void(tb::app::AppConfig&)>& edit = {}) {
    std::string tmpl = (fs::temp_directory_path() / "tb-session-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_home_ = old;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    ::setenv("TB_SLSKD_SCENARIO", scenario.dump().c_str(), 1);
    const fs::path app_dir = dir_ / "Tambrel";
    fs::create_directories(app_dir / "bin");
    fs::copy_file(SLSKD_STANDIN, app_dir / "bin" / "slskd");
    std::ofstream(app_dir / "bin" / ".version") << tb::slsk::pinned_slskd().version << "\n";
    fs::create_directories(music());

    tb::app::AppConfig cfg;
    cfg.music_folders = {music()};
    cfg.download_dir = dir_ / "downloads";
    cfg.incomplete_dir = dir_ / "incomplete";
    cfg.slskd.data_dir = app_dir / "slskd";
    cfg.soulseek.username = "me";
    cfg.soulseek.password = "secret";
    if (edit) edit(cfg);
    auto conn = tb::db::open_database((app_dir / "library.db").string());
    if (!conn) throw std::runtime_error(conn.error().full());
    tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                     std::make_shared<tb::player::ManualOutput>());
    state_ = std::make_shared<tb::app::AppState>(std::move(cfg), std::move(*conn), std::move(player));
    state_->wiring.emit.set([this](std::string_view name, const tb::Json& payload) {
      std::lock_guard lk(mu_);
      pushed_.push_back({std::string(name), payload});
      cv_.notify_all();
    });
    tb::shell::Builder b;
    b.front_end(tb::shell::FrontEnd::Serve, {0, "session-test-token"});
    auto app = b.build(tb::shell::Context{});
    if (!app) throw std::runtime_error(app.error().full());
    app_ = std::move(*app);
    app_->manage(state_);
  }
  ~SessionWorld() {
    tb::app::stop_sidecar(*app_);
    // The session's threads end with it; give them their last look at the slot before the state goes.
    eventually([] { return threads_named("tb-slsk-") == 0 && threads_named("tb-organize") == 0; }, 10s);
    if (old_home_)
      ::setenv("XDG_DATA_HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TB_SLSKD_SCENARIO");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  tb::shell::App& app() { return *app_; }
  tb::app::AppState& st() { return *state_; }
  const fs::path& dir() const { return dir_; }
  fs::path music() const { return dir_ / "music"; }
  fs::path downloads() const { return dir_ / "downloads"; }

  std::vector<Pushed> pushed(const std::string& name = "") {
    std::lock_guard lk(mu_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_)
      if (name.empty() || p.name == name) out.push_back(p);
    return out;
  }
  // Waits until `n` events of that name have been pushed.
  bool wait_pushed(const std::string& name, size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& p : pushed_) k += p.name == name;
      return k >= n;
    });
  }

  // The stored daemon's client, when one is stored.
  std::optional<tb::slsk::SlskdClient> client() {
    auto slot = state_->sidecar.lock();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->client;
  }
  std::optional<uint64_t> session() {
    auto slot = state_->sidecar.lock();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->session;
  }
  // A request to the stored daemon (its API or its control paths), the answer's body as JSON.
  tb::Json daemon(const std::string& method, const std::string& path, const tb::Json& body = nullptr) {
    auto c = client();
    if (!c) return nullptr;
    tb::http::Request r;
    r.method = method;
    r.url = c->base_url + path;
    r.headers = {{"X-API-Key", c->api_key}, {"Content-Type", "application/json"}};
    if (!body.is_null()) r.body = body.dump();
    r.timeout = 10s;
    auto a = tb::http::send(r);
    if (!a.ok() || a->body.empty()) return nullptr;
    return tb::Json::parse(a->body, nullptr, false);
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_home_;
  std::shared_ptr<tb::app::AppState> state_;
  std::unique_ptr<tb::shell::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pushed> pushed_;
};

}  // namespace tbtest
