// A real library and a stand-in daemon (tests/standins/slskd) whose client is stored in the state as the
// running daemon of session 1, with the download folder the daemon writes into. Unlike DaemonFixture,
// the daemon starts only when a test calls start(), with the peers and scenario that test needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "tb/app/state.hpp"

namespace tbtest {

using standin_testing::json;

class SlskFixture : public ::testing::Test {
 protected:
  // Starts the stand-in with these peers ({name: {files: [...]}}) and stores its client.
  void start(json peers = json::object(), json more = json::object()) {
    standin_testing::Config c;
    c.scenario = more;
    c.scenario["peers"] = std::move(peers);
    c.scenario["tick_ms"] = 10;
    daemon = std::make_unique<standin_testing::Standin>(c);
    ASSERT_TRUE(daemon->ready()) << daemon->output();
    ASSERT_TRUE(eventually([&] {
      return daemon->call_json("GET", "/api/v0/server").value("state", "").find("LoggedIn") !=
             std::string::npos;
    }));
    lib.state().config.lock()->download_dir = daemon->dir() / "downloads";
    store(1);
  }
  void store(uint64_t session) { store_running_daemon(lib.state(), *daemon, session); }
  // Records every pushed event.
  void record_events() {
    lib.state().wiring.emit.set([this](std::string_view name, const tb::Json& payload) {
      std::lock_guard lk(events_mu);
      events.emplace_back(std::string(name), payload);
    });
  }
  std::vector<std::pair<std::string, tb::Json>> events_named(const std::string& name) {
    std::lock_guard lk(events_mu);
    std::vector<std::pair<std::string, tb::Json>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  // Rows of a query as text columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto conn = lib.state().db.lock();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return out;
    while (*st->step()) {
      std::string line;
      for (int i = 0; i < st->row().column_count(); ++i) {
        if (i) line += "|";
        const auto& r = st->row();
        line += r.type(i) == tb::db::ValueType::Null ? std::string("NULL") : std::string(r.get_text(i));
      }
      out.push_back(line);
    }
    return out;
  }
  // Waits (20 ms steps, at most `limit`) until `pred` holds.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  Library lib;
  std::unique_ptr<standin_testing::Standin> daemon;
  std::mutex events_mu;
  std::vector<std::pair<std::string, tb::Json>> events;
};

// A peer offering these files ({filename, size, bitRate?, length?}) that completes its downloads.
inline json peer_with(json files) {
  return json{{"files", std::move(files)}, {"transfer", "complete"}};
}

}  // namespace tbtest
