// The player monitor thread: every 250 ms it runs the player's own step under the player lock (auto-advance,
// position report), the scrobble check and the party broadcast, then, without that lock, pushes the
// controller's events to the page, doing the work of each track change first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct LastfmCredentials {
  std::string api_key;
  std::string api_secret;
  std::string session_key;
};

// Where a tick's results go: `player://event` payloads and the network tasks of other subsystems.
class MonitorSink {
 public:
  virtual ~MonitorSink() = default;
  virtual void push(const Json& payload) = 0;
  virtual void room_share(std::vector<std::string> rooms, std::string text) = 0;
  virtual void now_playing(std::string artist, std::string title, std::string album, uint64_t duration_secs,
                           LastfmCredentials creds) = 0;
  virtual void scrobble(QueueTrack entry, int64_t started_at, LastfmCredentials creds) = 0;
  virtual void party_position(std::string room, std::string party_id, double secs) = 0;
};

// The network tasks the monitor starts, installed at start-up by the subsystems that own them (Soulseek
// rooms, Last.fm, listening parties). Each runs as a task on the application's runtime; an unset one
// means that subsystem is not in the program and nothing is sent.
struct PlayerTasks {
  std::function<void(shell::App&, std::vector<std::string> rooms, std::string text)> room_share;
  std::function<void(std::string artist, std::string title, std::string album, uint64_t duration_secs,
                     LastfmCredentials creds)>
      now_playing;
  std::function<void(QueueTrack entry, int64_t started_at, LastfmCredentials creds)> scrobble;
  std::function<void(shell::App&, std::string room, std::string party_id, double secs)> party_position;
};
// Process-wide; set before the monitor thread starts.
PlayerTasks& player_tasks();

// One tick (steps in the order above). Takes the player lock itself.
void monitor_tick(AppState& st, player::PlayerEventChannel& rx, MonitorSink& sink);

// The thread body: 300 ms, then a tick every 250 ms for the life of the process.
[[noreturn]] void player_monitor_loop(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx);

// min(max(d / 2, 30), 240) seconds.
double scrobble_threshold(double duration_secs) noexcept;
// "[now playing] …" for the automatic room post.
std::string room_share_text(const QueueTrack& t);

inline constexpr int64_t kRoomPostIntervalMs = 10'000;

}  // namespace tb::app
