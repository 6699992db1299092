/*
 * Drives the audio engine from a play queue and reports what happens as events. A start goes
 * through play_index, which opens the entry, applies its gain and the equaliser, plays it and only
 * then announces it; a failed start ends in enter_stopped instead. The index functions move
 * `current` but start nothing, so their result has to be passed on to play_index. controller_tick
 * is the periodic entry: it lets controller_advance replace a finished track, has ended streams
 * released and sends the position.
 */
#include "tb/player/controller.hpp"

#include <cmath>
#include <limits>

#include "strf.hpp"
#include "tb/base/log.hpp"

namespace tb::player {

namespace {
constexpr std::string_view kLogTarget = "tb_player::controller";

// One generator per thread, seeded on its first use there, so drawing needs no lock and
// seed_shuffle_for_thread affects the calling thread's picks alone.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}
}  // namespace

void seed_shuffle_for_thread(uint64_t seed) {
  rng().seed(seed);
}

Json player_event_payload(const PlayerEvent& e) {
  Json j = Json::object();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, PlayerEvent::StateChanged>) {
          j["kind"] = "state_changed";
          j["state"] = std::string(to_string(ev.state));
        } else if constexpr (std::is_same_v<T, PlayerEvent::TrackChanged>) {
          j["kind"] = "track_changed";
          j["index"] = ev.index;
          j["track"] = write_queue_track(ev.track);
        } else if constexpr (std::is_same_v<T, PlayerEvent::Position>) {
          j["kind"] = "position";
          j["secs"] = json::f64(ev.secs);
          j["duration_secs"] = json::f64(ev.duration_secs);
        } else {
          // Takes whatever alternative is left, so a new event type without its own branch above
          // would go out as queue_ended.
          j["kind"] = "queue_ended";
        }
      },
      e.v);
  return j;
}

void PlayerEventChannel::send(PlayerEvent e) {
  std::lock_guard lk(mu_);
  // Once the receiver has closed, events are dropped, so the queue cannot grow with nobody
  // draining it.
  if (!closed_) q_.push_back(std::move(e));
}

std::vector<PlayerEvent> PlayerEventChannel::drain() {
  std::lock_guard lk(mu_);
  std::vector<PlayerEvent> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  return out;
}

void PlayerEventChannel::close_receiver() {
  std::lock_guard lk(mu_);
  closed_ = true;
  q_.clear();
}

float replaygain_factor(const PlayerController& c, const QueueTrack& t) noexcept {
  if (!c.replaygain_enabled) return 1.0f;
  // The track gain wins over the album gain; with neither, 0 dB is used and the preamp still
  // applies. For example -8 dB with a +2 dB preamp gives 10^(-6/20), about 0.50.
  double g = t.rg_track_gain ? *t.rg_track_gain : t.rg_album_gain ? *t.rg_album_gain : 0.0;
  return static_cast<float>(std::pow(10.0, (g + c.preamp_db) / 20.0));
}

namespace {
// The one way into "stopped" with the page told. A start that failed has already stopped the engine: it
// says so once this way too, or the player would read "playing" with nothing to advance.
void enter_stopped(PlayerController& c) {
  c.playback = PlaybackState::Stopped;
  c.send({PlayerEvent::StateChanged{PlaybackState::Stopped}});
}
}  // namespace

Status play_index(PlayerController& c, size_t i) {
  if (i >= c.queue.size()) return make_error(strf("no track at index {}", i));
  // Set before the open, so after a failed start `current` still names the entry that failed and a
  // later next or previous steps from there.
  c.current = i;
  QueueTrack entry = clone_queue_track(c.queue[i]);
  if (auto st = c.engine.open(entry.path); !st) {
    enter_stopped(c);
    return st;
  }
  c.engine.set_gain(replaygain_factor(c, entry));
  if (c.eq_gains) c.engine.set_eq(c.eq_gains);
  const auto& loaded = c.engine.loaded();
  // The length the file states comes first, then the queue entry's, then 0 for unknown.
  c.duration_secs = loaded && loaded->duration ? *loaded->duration : entry.duration ? *entry.duration : 0.0;
  if (auto st = c.engine.play(); !st) {
    enter_stopped(c);
    return st;
  }
  c.playback = PlaybackState::Playing;
  c.send({PlayerEvent::TrackChanged{std::move(entry), i}});
  c.send({PlayerEvent::StateChanged{PlaybackState::Playing}});
  return {};
}

void controller_stop(PlayerController& c) {
  if (c.engine.state() != EngineState::Stopped) c.engine.stop();
  enter_stopped(c);
}

void controller_pause(PlayerController& c) {
  if (!c.playing()) return;
  if (c.engine.state() == EngineState::Playing) (void)c.engine.pause();
  c.playback = PlaybackState::Paused;
  c.send({PlayerEvent::StateChanged{PlaybackState::Paused}});
}

Status controller_resume(PlayerController& c) {
  TB_TRY(c.engine.play());
  c.playback = PlaybackState::Playing;
  c.send({PlayerEvent::StateChanged{PlaybackState::Playing}});
  return {};
}

// Selects the first entry without starting it, and sends no event even when this stops a playing
// track.
void controller_set_queue(PlayerController& c, std::vector<QueueTrack> entries) {
  if (c.engine.state() != EngineState::Stopped) c.engine.stop();
  c.playback = PlaybackState::Stopped;
  c.current.reset();
  c.last_shuffled.reset();
  c.queue = std::move(entries);
  if (!c.queue.empty()) c.current = 0;
}

void controller_set_eq(PlayerController& c, std::optional<std::vector<float>> gains) {
  // The copy kept here is what play_index hands to the engine again for each later track.
  c.eq_gains = gains;
  c.engine.set_eq(std::move(gains));
}

void queue_remove_at(PlayerController& c, size_t i) {
  const size_t n = c.queue.size();
  if (i >= n) return;
  c.queue.erase(c.queue.begin() + static_cast<std::ptrdiff_t>(i));
  if (!c.current) {
    c.last_shuffled.reset();
    return;
  }
  size_t cur = *c.current;
  if (i < cur) {
    c.current = cur - 1;
  } else if (i == cur) {
    if (n == 1) {
      c.current.reset();
      c.last_shuffled.reset();
    } else {
      // `n` is the count before the erase, so n - 2 is the last index left. Removing entry 2 of 3
      // while it is current gives min(2, 1) = 1; removing an earlier one selects the entry that
      // followed it.
      c.current = std::min(i, n - 2);
    }
  }
}

std::optional<size_t> random_queue_index(PlayerController& c) {
  const size_t n = c.queue.size();
  if (n == 0) return std::nullopt;
  if (c.repeat == RepeatMode::One) return c.current;
  std::optional<size_t> avoid = c.last_shuffled ? c.last_shuffled : c.current;
  std::uniform_int_distribution<size_t> dist(0, n - 1);
  size_t d = dist(rng());
  // Redraws until the pick differs from the previous one. With a single entry no other index
  // exists and the loop would not end, hence the n > 1 test.
  if (n > 1 && avoid)
    while (d == *avoid) d = dist(rng());
  c.current = d;
  c.last_shuffled = d;
  return d;
}

std::optional<size_t> next_queue_index(PlayerController& c) {
  const size_t n = c.queue.size();
  if (n == 0) {
    c.current.reset();
    return std::nullopt;
  }
  std::optional<size_t> next;
  switch (c.repeat) {
    case RepeatMode::Off:
      if (c.current && *c.current + 1 < n) next = *c.current + 1;
      break;
    case RepeatMode::All:
      next = c.current ? (*c.current + 1) % n : 0;
      break;
    case RepeatMode::One:
      next = c.current;
      break;
  }
  // Stored even when empty: with repeat off, stepping past the last entry clears `current`,
  // whereas previous_queue_index stays on entry 0 at the other end.
  c.current = next;
  return next;
}

std::optional<size_t> previous_queue_index(PlayerController& c) {
  const size_t n = c.queue.size();
  if (n == 0) {
    c.current.reset();
    return std::nullopt;
  }
  std::optional<size_t> prev;
  switch (c.repeat) {
    case RepeatMode::Off:
      if (c.current) prev = *c.current > 0 ? *c.current - 1 : 0;
      break;
    case RepeatMode::All:
      // Adding n first keeps the unsigned subtraction from wrapping below zero: with n = 3, entry
      // 0 goes to (0 + 3 - 1) % 3 = 2.
      prev = c.current ? (*c.current + n - 1) % n : 0;
      break;
    case RepeatMode::One:
      prev = c.current;
      break;
  }
  if (prev) c.current = prev;
  return prev;
}

Status queue_move(PlayerController& c, size_t from, size_t to) {
  if (from >= c.queue.size() || to >= c.queue.size()) return make_error("queue index out of range");
  if (from == to) return {};
  QueueTrack moved = std::move(c.queue[from]);
  c.queue.erase(c.queue.begin() + static_cast<std::ptrdiff_t>(from));
  c.queue.insert(c.queue.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  // Keeps `current` on the same track. `to` is the moved entry's final index: moving 1 to 3 shifts
  // a current 2 down to 1, and moving 3 to 1 shifts a current 1 up to 2.
  if (c.current) {
    const size_t cur = *c.current;
    if (cur == from)
      c.current = to;
    else if (from < cur && cur <= to)
      c.current = cur - 1;
    else if (to <= cur && cur < from)
      c.current = cur + 1;
  }
  return {};
}

// Returns true whenever a finished track was dealt with, even if the next one failed to start or
// the queue ended.
bool controller_advance(PlayerController& c) {
  if (!c.playing() || !c.engine.is_finished()) return false;
  c.engine.end_track();  // what the device still holds plays out while the next track starts
  auto next = c.shuffle ? random_queue_index(c) : next_queue_index(c);
  if (next) {
    // A failed start has already stopped the player and reported it.
    if (!play_index(c, *next)) tb::log::warn(kLogTarget, strf("auto-advance failed for index {}", *next));
  } else {
    controller_stop(c);
    c.send({PlayerEvent::QueueEnded{}});
  }
  return true;
}

std::optional<std::chrono::milliseconds> controller_time_to_end(PlayerController& c) {
  if (!c.playing()) return std::nullopt;
  return c.engine.time_to_end();
}

void controller_tick(PlayerController& c) {
  controller_advance(c);
  c.engine.release_ended_streams();
  if (c.playback != PlaybackState::Stopped) {
    if (c.position_ticks < std::numeric_limits<uint32_t>::max()) ++c.position_ticks;
    // Every second tick outside the stopped state sends a position, paused ticks included.
    if (c.position_ticks >= 2) {
      c.position_ticks = 0;
      c.send({PlayerEvent::Position{c.engine.position(), c.duration_secs}});
    }
  }
}

}  // namespace tb::player
