// A library state with a stand-in daemon stored as the running one (session number and client as a daemon
// start would store them), the page's pushes and the party hand-offs recorded, and the settings file in a
// private data folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.hpp"
#include "pushed_event.hpp"
#include "tb/app/sidecar.hpp"
#include "tb/app/state.hpp"
#include "testing/standin.hpp"

namespace tbtest {

class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = lib.dir() / "data";
    std::filesystem::create_directories(data_);
    const char* old = std::getenv("XDG_DATA_HOME");
    old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    st().config.lock()->soulseek.username = "me";
    st().wiring.emit.set([this](std::string_view name, const tb::Json& payload) {
      std::lock_guard lk(m_);
      pushed_.push_back({std::string(name), payload});
      cv_.notify_all();
    });
    st().wiring.parties_message.set([this](std::string room, std::string sender, std::string text) {
      std::lock_guard lk(m_);
      parties_.push_back({room, sender, text});
    });
  }
  void TearDown() override {
    stop_daemon();
    if (old_xdg_)
      setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }

  tb::app::AppState& st() { return lib.state(); }

  // Stores `d` as the running daemon of session `session`.
  void store_daemon(const standin_testing::Standin& d, uint64_t session) {
    tb::app::SidecarHandle h;
    h.client = tb::slsk::SlskdClient::for_port(d.port(), d.api_key());
    h.session = session;
    *st().sidecar.lock() = std::move(h);
  }
  void stop_daemon() { st().sidecar.lock()->reset(); }

  std::vector<Pushed> pushed(std::string_view name) {
    std::lock_guard lk(m_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_)
      if (p.name == name) out.push_back(p);
    return out;
  }
  // Waits (at most `limit`) until `n` events of that name were pushed.
  bool wait_pushed(std::string_view name, size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& p : pushed_) k += p.name == name;
      return k >= n;
    });
  }
  std::vector<std::vector<std::string>> parties() {
    std::lock_guard lk(m_);
    return parties_;
  }
  // The texts of the pushed chat messages, in push order.
  std::vector<std::string> pushed_texts() {
    std::vector<std::string> out;
    for (const auto& p : pushed("chat://message")) out.push_back(p.payload["text"]);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto conn = st().db.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) return "<" + stmt.error().full() + ">";
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    return std::string(stmt->row().get_text(0));
  }

  Library lib;
  std::filesystem::path data_;

 private:
  std::optional<std::string> old_xdg_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Pushed> pushed_;
  std::vector<std::vector<std::string>> parties_;
};

}  // namespace tbtest
