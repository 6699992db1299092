// How subsystems reach one another: through the hooks of `Wiring`, one member of AppState. The subsystem
// that provides a call fills its hook in its set-up step (setup_app); a caller calls the hook and nothing
// happens while it is empty (that subsystem is not in the program yet, or a test left it out). Tests fill
// the hooks they watch with recorders.
//
// A hook is called from any thread, possibly with the caller's state locks held (the monitor calls the
// scrobble hook under the player lock): its body must not block, and takes a state lock only where the lock
// order allows it inside the caller's (the monitor's Last.fm steps take the session lock inside the player
// lock); a request's hook takes none. Work that waits on the network goes onto the runtime (`app.spawn`,
// the handle captured when the hook is filled). The exit step alone blocks: it is called once, at exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/player/queue.hpp"

namespace tb::app {

template <typename Sig>
class Hook;

// One call slot. Filling and calling are safe from any thread at any time; a call runs the body that was
// in place when it began.
template <typename... A>
class Hook<void(A...)> {
 public:
  using Fn = std::function<void(A...)>;

  void set(Fn fn) {
    auto p = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard lk(mu_);
    fn_ = std::move(p);
  }
  explicit operator bool() const {
    std::lock_guard lk(mu_);
    return fn_ != nullptr;
  }
  void operator()(A... a) const {
    std::shared_ptr<const Fn> f;
    {
      std::lock_guard lk(mu_);
      f = fn_;
    }
    if (f) (*f)(std::forward<A>(a)...);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

struct LastfmCredentials {
  std::string api_key;
  std::string api_secret;
  std::string session_key;
};

struct Wiring {
  // The page: pushes a named event to every window (filled by setup_app with the shell's push). For code
  // that holds only the state (the monitor tick, the scan thread); with the handle, `emit(app, …)`.
  Hook<void(std::string_view name, const Json& payload)> emit;

  // soulseek: posts `text` to each room (the monitor's automatic "[now playing]" post).
  Hook<void(std::vector<std::string> rooms, std::string text)> room_share;
  // lastfm: the monitor's step for every track change, after now_playing is stored (opens the scrobble
  // window, hands the now-playing notice on).
  Hook<void(const player::QueueTrack& track)> lastfm_track_change;
  // lastfm: the monitor's step on every round, under the player lock (counts the time played, hands the
  // scrobble on once it is due).
  Hook<void(double position_secs, double duration_secs)> lastfm_tick;
  // lastfm: the now-playing notice for a track that has just started.
  Hook<void(std::string artist, std::string title, std::string album, uint64_t duration_secs,
            LastfmCredentials creds)>
      lastfm_now_playing;
  // lastfm: the scrobble of `entry`, started at Unix second `started_at`.
  Hook<void(player::QueueTrack entry, int64_t started_at, LastfmCredentials creds)> lastfm_scrobble;
  // parties: a room message that carries the party marker, handed on by the chat intake as received.
  Hook<void(std::string room, std::string sender, std::string text)> parties_message;
  // parties: a hosted party's position broadcast.
  Hook<void(std::string room, std::string party_id, double secs)> party_position;
  // parties: the player's queue has run out (the monitor's event pump, no lock held).
  Hook<void()> party_queue_ended;
  // parties: the player's current track changed, whatever changed it (the monitor's event pump, no lock
  // held): a hosted party tells its room.
  Hook<void(int64_t track_id)> party_track_changed;

  // session: the exit step (shutdown_on_exit): ends a start under way, stops the stored daemon and
  // pushes the offline status. Blocks while the daemon stops.
  Hook<void()> session_shutdown;
};

}  // namespace tb::app
