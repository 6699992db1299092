// PlayerController: the queue, the current entry, shuffle and repeat, the sound settings in force and the
// engine. It lives behind the application's `player` lock; every function here expects that lock held
// for the whole call. It reports through an unbounded event channel that the monitor thread drains.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/player/engine.hpp"
#include "tb/player/queue.hpp"

namespace tb::player {

struct PlayerEvent {
  struct StateChanged {
    PlaybackState state;
  };
  struct TrackChanged {
    QueueTrack track;
    size_t index;
  };
  struct Position {
    double secs;
    double duration_secs;
  };
  struct QueueEnded {};
  std::variant<StateChanged, TrackChanged, Position, QueueEnded> v;
};

// The `player://event` payload of an event.
Json player_event_payload(const PlayerEvent& e);

// Unbounded multi-producer channel; sending never blocks and is dropped once the receiver is gone.
class PlayerEventChannel {
 public:
  void send(PlayerEvent e);
  // Every message waiting, in order, without waiting for more.
  std::vector<PlayerEvent> drain();
  void close_receiver();

 private:
  std::mutex mu_;
  std::deque<PlayerEvent> q_;
  bool closed_ = false;
};

struct PlayerController {
  PlayerController(std::shared_ptr<PlayerEventChannel> events, std::shared_ptr<OutputDevice> device)
      : engine(std::move(device)), events(std::move(events)) {}

  std::optional<size_t> current;
  std::optional<size_t> last_shuffled;
  std::vector<QueueTrack> queue;
  bool shuffle = false;
  RepeatMode repeat = RepeatMode::Off;
  AudioEngine engine;
  std::shared_ptr<PlayerEventChannel> events;
  std::optional<std::vector<float>> eq_gains;
  double preamp_db = 0.0;
  double duration_secs = 0.0;
  uint32_t position_ticks = 2;
  bool replaygain_enabled = false;
  PlaybackState playback = PlaybackState::Stopped;

  PlaybackState state() const noexcept { return playback; }
  bool playing() const noexcept { return playback == PlaybackState::Playing; }
  void send(PlayerEvent e) {
    if (events) events->send(std::move(e));
  }
};

// The linear gain play_index gives the engine for an entry.
float replaygain_factor(const PlayerController& c, const QueueTrack& t) noexcept;

// Makes entry i current and starts it. Errors: "no track at index {}", or the engine's text.
Status play_index(PlayerController& c, size_t i);
void controller_stop(PlayerController& c);
void controller_pause(PlayerController& c);
// Resumes the paused stream of the current entry and reports "playing". Errors: the engine's text.
Status controller_resume(PlayerController& c);
void controller_set_queue(PlayerController& c, std::vector<QueueTrack> entries);
void controller_set_eq(PlayerController& c, std::optional<std::vector<float>> gains);
void queue_remove_at(PlayerController& c, size_t i);
std::optional<size_t> random_queue_index(PlayerController& c);
std::optional<size_t> next_queue_index(PlayerController& c);
// The entry "previous" goes to, made current: one back (staying on the first) with repeat off, one back
// around the end with repeat all, the same entry with repeat one; none when nothing is current (repeat
// off). An empty queue has no current entry.
std::optional<size_t> previous_queue_index(PlayerController& c);
// Moves entry `from` to position `to`; the current entry stays current wherever it moves to (found by
// position: several entries may be the same track, and every local file has id 0). Errors: "queue index
// out of range".
Status queue_move(PlayerController& c, size_t from, size_t to);
// The monitor's player step: auto-advance at the end of a track, then the position report.
void controller_tick(PlayerController& c);
// The first half of a tick: once the playing track was heard to its end, the next one starts (or the
// queue ends). True when it did.
bool controller_advance(PlayerController& c);
// How long until the playing track was heard to its end, once that is known (see
// AudioEngine::time_to_end): the monitor wakes then between two ticks, so the next track does not
// wait for the tick.
std::optional<std::chrono::milliseconds> controller_time_to_end(PlayerController& c);
// How long after that time the wake comes: the device's count of played frames can run a little ahead
// of what has been heard, and the next track would start over the last moments of this one (its stream
// plays them out: AudioEngine::end_track).
inline constexpr std::chrono::milliseconds kEndWakeMargin{30};
// The monitor's wait between two ticks, up to `next`: each time `track_end` (controller_advance, then
// controller_time_to_end, under the controller's lock) says the playing track ends before then, it
// sleeps until that end and asks again. The caller then sleeps until `next` itself.
template <typename TrackEnd>
void wake_at_track_ends(std::chrono::steady_clock::time_point next, TrackEnd&& track_end) {
  for (auto left = track_end(); left && std::chrono::steady_clock::now() + *left + kEndWakeMargin < next;
       left = track_end())
    std::this_thread::sleep_for(*left + kEndWakeMargin);
}

// Seeds the random generator of the calling thread (tests).
void seed_shuffle_for_thread(uint64_t seed);

}  // namespace tb::player
