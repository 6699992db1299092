// A real library database with the daemon's stand-in stored as the running daemon, the way a daemon
// start leaves the state: the commands take its client through the one check.
#pragma once

#include <string>
#include <vector>

#include "../library_fixture.hpp"
#include "tb/app/sidecar.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/calls.hpp"
#include "testing/standin.hpp"

namespace tbtest {

using standin_testing::json;

// An outcome as the tests compare it: "<ok>", or the error's text.
template <typename R>
std::string shown(const R& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

inline tb::slsk::SlskdClient standin_client(const standin_testing::Standin& daemon) {
  return tb::slsk::SlskdClient::for_port(daemon.port(), daemon.api_key());
}

// The stand-in's client stored as the running daemon of `session`, as a daemon start stores its handle.
inline void store_running_daemon(tb::app::AppState& state, const standin_testing::Standin& daemon,
                                 uint64_t session = 0) {
  tb::app::SidecarHandle h;
  h.client = standin_client(daemon);
  h.session = session;
  *state.sidecar.lock() = std::move(h);
}

class DaemonFixture {
 public:
  explicit DaemonFixture(standin_testing::Config cfg = {}) : daemon(std::move(cfg)) {
    if (!daemon.ready()) throw std::runtime_error("stand-in did not start: " + daemon.output());
    connect();
  }

  Library lib;
  standin_testing::Standin daemon;

  tb::app::AppState& state() { return lib.state(); }
  tb::slsk::SlskdClient client() const { return standin_client(daemon); }
  void connect() { store_running_daemon(lib.state(), daemon); }
  void disconnect() { lib.state().sidecar.lock()->reset(); }

  // A history row as a download request writes it; answers its id.
  int64_t row(const std::string& user, const std::string& file, const std::string& state = "queued",
              uint64_t size = 100) {
    return row({.username = user, .filename = file, .size_bytes = size, .state = state});
  }
  // The row `r` as the monitor writes it; answers its id.
  int64_t row(const tb::db::TransferRecord& r) {
    auto conn = lib.state().db.lock();
    auto id = tb::db::upsert_transfer(*conn, r);
    if (!id) throw std::runtime_error(id.error().full());
    return *id;
  }
  std::vector<tb::db::TransferRecord> rows() {
    auto conn = lib.state().db.lock();
    auto r = tb::db::transfer_list_query(*conn);
    if (!r) throw std::runtime_error(r.error().full());
    return *r;
  }
  std::optional<tb::db::TransferRecord> row_of(const std::string& user, const std::string& file) {
    for (auto& r : rows())
      if (r.username == user && r.filename == file) return r;
    return std::nullopt;
  }

  // The daemon's downloads as it lists them (removed ones are not listed).
  std::vector<tb::slsk::Transfer> listed() const {
    auto l = tb::slsk::list_downloads(client());
    if (!l) throw std::runtime_error(l.error().message());
    return *l;
  }
  // Queues files at the daemon as a download request does.
  void enqueue(const std::string& user, const std::vector<std::string>& files, uint64_t size = 100) {
    tb::Json body = tb::Json::array();
    for (const auto& f : files) body.push_back({{"filename", f}, {"size", size}});
    auto out = daemon.call("POST", "/api/v0/transfers/downloads/" + tb::slsk::encode_path_segment(user),
                           body.dump());
    if (!out.ok() || out->status != 201) throw std::runtime_error("enqueue of " + user + " refused");
  }
  // Waits until the daemon lists `file` of `user` in a state holding `state`.
  bool wait_for(const std::string& user, const std::string& file, const std::string& state) const {
    return daemon.wait_state([&](const json& s) {
      for (const auto& t : s["transfers"])
        if (t["username"] == user && t["filename"] == file && !t["removed"].get<bool>() &&
            t["state"].get<std::string>().find(state) != std::string::npos)
          return true;
      return false;
    });
  }
  // The logged requests of one method whose path starts with `prefix`, by their raw targets.
  std::vector<std::string> targets(const std::string& method, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : daemon.requests(prefix))
      if (e["method"] == method) out.push_back(e["target"].get<std::string>());
    return out;
  }
};

}  // namespace tbtest
