// The player monitor thread: every 250 ms it runs the player's own step under the player lock (auto-advance,
// position report), the scrobble check and the party broadcast, then, without that lock, pushes the
// controller's events to the page, doing the work of each track change first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

// One tick (steps in the order above). Takes the player lock itself. Its results go out through the
// state's hooks: `player://event` payloads through `emit`, the network work of other subsystems through
// `room_share`, `lastfm_now_playing`, `lastfm_scrobble` and `party_position`.
void monitor_tick(AppState& st, player::PlayerEventChannel& rx);

// Between two ticks: starts the next track once the playing one was heard to its end, and answers how
// long until the track now playing ends, when that is known. Takes the player lock itself; the events
// of a track it starts go out with the next tick.
std::optional<std::chrono::milliseconds> monitor_track_end(AppState& st);

// Opens the decoder library and the sound server's connection that the first play would otherwise wait
// for, when the library holds a track. Takes the db lock, then the player lock, each only for a read.
void prepare_player(AppState& st);

// The thread body: 300 ms (the start answers its first command meanwhile), prepare_player, then a tick
// every 250 ms for the life of the process, waking between two ticks when the playing track ends.
[[noreturn]] void player_monitor_loop(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx);

// min(max(d / 2, 30), 240) seconds.
double scrobble_threshold(double duration_secs) noexcept;
// "[now playing] …" for the automatic room post.
std::string room_share_text(const QueueTrack& t);

inline constexpr int64_t kRoomPostIntervalMs = 10'000;

}  // namespace tb::app
