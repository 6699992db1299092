// One party member as a test sees it: a program's state around a real library database with real
// generated audio files, its player on the manual-clock output, its party://update pushes recorded, and
// the party runtime on threads the test joins before it ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tb/app/parties/parties.hpp"
#include "tb/app/player.hpp"
#include "tb/app/player_monitor.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/player/output.hpp"

namespace partytest {

namespace fs = std::filesystem;
using namespace tb;
using namespace tb::app;

// Runs party tasks on threads of its own; the destructor waits for every one, also those started by
// others while it waits.
class TestRuntime {
 public:
  ~TestRuntime() { join(); }
  PartyRuntime runtime() {
    PartyRuntime rt;
    rt.spawn = [this](std::function<void()> f) { add(std::move(f)); };
    rt.spawn_after = [this](std::chrono::milliseconds d, std::function<void()> f) {
      add([d, f = std::move(f)] {
        std::this_thread::sleep_for(d);
        f();
      });
    };
    return rt;
  }
  void join() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard lk(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

 private:
  void add(std::function<void()> f) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(f));
  }
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A 40-second tone, generated once per test run and copied for every track.
inline fs::path tone_file() {
  static const fs::path p = [] {
    char tmpl[] = "/tmp/tb-party-tone-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path f = dir / "tone.flac";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=40' -c:a flac '" + f.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return f;
  }();
  return p;
}

struct PlayerView {
  std::vector<int64_t> queue;
  std::optional<size_t> current;
  player::PlaybackState state = player::PlaybackState::Stopped;
  double position = 0.0;
  bool operator==(const PlayerView&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const PlayerView& v) {
  o << "{queue:";
  for (auto id : v.queue) o << id << ",";
  o << " current:" << (v.current ? std::to_string(*v.current) : "none")
    << " state:" << player::to_string(v.state) << " pos:" << v.position << "}";
  return o;
}

class Member {
 public:
  Member(TestRuntime& rt, std::optional<std::string> username) : rt_(&rt) {
    char tmpl[] = "/tmp/tb-party-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto conn = db::open_database((dir_ / "library.db").string());
    if (!conn) throw std::runtime_error(conn.error().full());
    AppConfig cfg;
    cfg.soulseek.username = std::move(username);
    state_ = std::make_shared<AppState>(std::move(cfg), std::move(*conn), PlayerController(events_, out_));
    ctx = PartyCtx{state_, rt.runtime()};
    state_->wiring.emit.set([this](std::string_view name, const Json& payload) {
      if (name != "party://update") return;
      std::lock_guard lk(mu_);
      updates_.push_back(payload);
    });
  }
  ~Member() {
    rt_->join();  // nothing of this member runs on after it
    state_->wiring.emit.set(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  AppState& st() { return *state_; }

  int64_t add(const std::string& title, std::optional<std::string> artist,
              std::optional<std::string> album = {}, uint64_t duration_ms = 40000) {
    db::NewTrack t;
    t.path = (dir_ / ("t" + std::to_string(++files_) + ".flac")).string();
    fs::copy_file(tone_file(), t.path);
    t.title = title;
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.duration_ms = duration_ms;
    t.format = "FLAC";
    auto conn = state_->db.lock();
    auto id = db::upsert_track(*conn, t);
    if (!id) throw std::runtime_error(id.error().full());
    return *id;
  }

  // A room message as the chat intake hands it over.
  void receive(const std::string& room, const std::string& sender, const std::string& text) {
    handle_party_message(ctx, room, sender, text);
  }
  void receive(const std::string& room, const std::string& sender, const PartyMessage& m) {
    receive(room, sender, party_room_text(m));
  }

  PlayerView player() {
    auto pl = state_->player.lock();
    PlayerView v;
    for (const auto& e : pl->queue) v.queue.push_back(e.id);
    v.current = pl->current;
    v.state = pl->state();
    v.position = pl->engine.position();
    return v;
  }
  // Plays these library tracks here, as the user would, and moves to `at` seconds.
  void play_own(std::vector<int64_t> ids, double at = 0.0) {
    ASSERT_TRUE(play_track_ids(*state_, ids, 0).ok());
    if (at > 0.0) seek_own(at);
  }
  void seek_own(double at) {
    auto pl = state_->player.lock();
    ASSERT_TRUE(pl->engine.seek(at).ok());
  }
  // The device plays what the current track has left, then the player monitor makes one round.
  void play_to_end() {
    {
      auto pl = state_->player.lock();
      for (int i = 0; i < 20000 && !pl->engine.is_finished(); ++i) {
        if (out_->advance(480) == 0) break;
        if (pl->engine.buffered() == 0 && !pl->engine.decode_done())
          std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    monitor_tick(*state_, *events_);
  }

  Json status(const std::string& room) { return party_status(*state_, room); }
  player::PlayerEventChannel& events() { return *events_; }
  std::vector<Json> updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  void clear_updates() {
    std::lock_guard lk(mu_);
    updates_.clear();
  }
  size_t registered_parties() { return state_->parties.lock()->parties.size(); }
  size_t registered_rooms() { return state_->parties.lock()->rooms.size(); }

  PartyCtx ctx;

 private:
  TestRuntime* rt_;
  fs::path dir_;
  std::shared_ptr<player::ManualOutput> out_ = std::make_shared<player::ManualOutput>();
  std::shared_ptr<player::PlayerEventChannel> events_ = std::make_shared<player::PlayerEventChannel>();
  std::shared_ptr<AppState> state_;
  int files_ = 0;
  std::mutex mu_;
  std::vector<Json> updates_;
};

}  // namespace partytest
