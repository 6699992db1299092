// Now-playing updates and scrobbles: the monitor's two steps and the tasks they start.
#include <chrono>
#include <cmath>
#include <limits>

#include "tb/app/events.hpp"
#include "tb/app/lastfm/lastfm.hpp"
#include "tb/app/lastfm/status.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::lastfm";
// The one service error that ends the session: the tasks drop the stored key on it and keep the
// key on every other failure.
constexpr int64_t kInvalidSessionKey = 9;

// Wall-clock time, because the service is told when the track started. A clock set before 1970
// gives 0 rather than a negative timestamp.
int64_t unix_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : s;
}

// A monotonic clock, so changing the system time cannot stretch or shrink a round. Its origin is
// arbitrary: only the difference between two readings means anything.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole seconds towards zero; 0 for absent, negative or NaN; saturated at the largest u64.
uint64_t whole_secs(const std::optional<double>& d) {
  // Written as !(x > 0) rather than x <= 0, because comparisons with NaN are false and NaN must
  // end up here too.
  if (!d || !(*d > 0)) return 0;
  // As a double this literal is 2^64, the first value a u64 cannot hold, and casting it would be
  // undefined. Below it the fraction is cut: 215.9 gives 215.
  if (*d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::trunc(*d));
}

// Accepted unless scrobbles.scrobble.ignoredMessage.code is present and is anything but the text "0".
bool scrobble_accepted(const Json& v) {
  if (!v.is_object()) return true;
  auto s = v.find("scrobbles");
  if (s == v.end() || !s->is_object()) return true;
  auto one = s->find("scrobble");
  if (one == s->end() || !one->is_object()) return true;
  auto ig = one->find("ignoredMessage");
  if (ig == one->end() || !ig->is_object()) return true;
  auto code = ig->find("code");
  if (code == ig->end()) return true;
  // The type is tested first because get<std::string> throws on a value that is not a string.
  return code->is_string() && code->get<std::string>() == "0";
}

}  // namespace

// Starts a new listening record for the track and hands a now-playing request to the hook. Without
// a session nothing happens. The credentials are copied under the lock and the hook is called
// after its release, so the request does not depend on the session still being there.
void lastfm_on_track_change(AppState& st, const QueueTrack& t) {
  const int64_t now = unix_secs();
  LastfmCredentials creds;
  {
    auto lf = st.lastfm.lock();
    if (!*lf) return;
    LastfmSession& s = **lf;
    s.current_track_id = t.id;
    // Also opens the gate for ticks: lastfm_on_tick_at returns early while no start time is set.
    s.started_at = now;
    s.scrobbled = false;
    s.played_secs = 0;
    // With no earlier position, the first tick only sets the baseline and adds no time. That is
    // why the zero in last_round_ms is never used to measure a round.
    s.last_position.reset();
    s.last_round_ms = 0;
    creds = LastfmCredentials{s.api_key, s.api_secret, s.session_key};
  }
  st.wiring.lastfm_now_playing(t.artist.value_or(""), t.title.value_or(""), t.album.value_or(""),
                               whole_secs(t.duration), std::move(creds));
}

void lastfm_on_tick(AppState& st, double position, double duration) {
  lastfm_on_tick_at(st, position, duration, steady_ms());
}

// Adds up the time really listened to and hands over one scrobble once it reaches the threshold.
// The caller supplies the time in milliseconds; successive calls must use the same clock, since
// only differences count.
void lastfm_on_tick_at(AppState& st, double position, double duration, int64_t now) {
  LastfmCredentials creds;
  int64_t started = 0;
  {
    auto lf = st.lastfm.lock();
    if (!*lf || (*lf)->scrobbled || !(*lf)->started_at) return;
    LastfmSession& s = **lf;
    if (s.last_position && std::isfinite(position)) {
      // Forward progress counts only up to the wall time since the last round (plus a little for the
      // rounds' own jitter); a seek forward or back adds nothing.
      const double advanced = position - *s.last_position;
      // With rounds 500 ms apart the limit is 0.55 s: moving from 10.0 to 10.5 adds 0.5, while a
      // jump from 10 to 60 adds no more than 0.55.
      const double wall = static_cast<double>(now - s.last_round_ms) / 1000.0 + 0.05;
      if (advanced > 0) s.played_secs += std::min(advanced, wall);
    }
    // A position that is not finite leaves the old baseline in place, while the round time still
    // moves on. The next valid tick is therefore limited to the time since the latest round, not
    // since the last valid position.
    if (std::isfinite(position)) s.last_position = position;
    s.last_round_ms = now;
    if (s.played_secs < scrobble_threshold(duration)) return;
    s.scrobbled = true;  // before anything is sent: a window yields one scrobble at most
    creds = LastfmCredentials{s.api_key, s.api_secret, s.session_key};
    // Dereferencing is fine here: started_at was checked above under this same lock.
    started = *s.started_at;
  }
  // Read once the session lock is released, so the two locks are not held together. If nothing is
  // playing, no request goes out.
  std::optional<QueueTrack> entry = st.now_playing.copy();
  if (entry) st.wiring.lastfm_scrobble(std::move(*entry), started, std::move(creds));
}

// Returns a failure to its caller without logging it, unlike scrobble_task. A track of unknown
// length arrives here with a duration of 0.
Status now_playing_task(const std::string& artist, const std::string& title, const std::string& album,
                        uint64_t duration_secs, const LastfmCredentials& creds) {
  LastfmParams p{{"method", "track.updateNowPlaying"},
                 {"artist", artist},
                 {"track", title},
                 {"album", album},
                 {"duration", std::to_string(duration_secs)},
                 {"api_key", creds.api_key},
                 {"sk", creds.session_key}};
  // Signing comes last because the signature covers what the map holds at that moment; a parameter
  // added afterwards would not be covered.
  lastfm_sign_in_place(p, creds.api_secret);
  auto r = lastfm_request(p);
  if (!r) return std::move(r).error();
  return {};
}

// The timestamp is the moment the track started, not the moment the threshold was reached. An
// answer saying the scrobble was ignored still returns success; the difference shows only in the
// log field.
Status scrobble_task(const QueueTrack& entry, int64_t timestamp, const LastfmCredentials& creds) {
  LastfmParams p{{"method", "track.scrobble"},
                 {"artist", entry.artist.value_or("")},
                 {"track", entry.title.value_or("")},
                 {"album", entry.album.value_or("")},
                 {"timestamp", std::to_string(timestamp)},
                 {"api_key", creds.api_key},
                 {"sk", creds.session_key}};
  lastfm_sign_in_place(p, creds.api_secret);
  auto r = lastfm_request(p);
  if (!r) {
    log::warn(kLogTarget, "last.fm scrobble failed: " + r.error().full());
    return std::move(r).error();
  }
  log::info(kLogTarget, "last.fm scrobble for " + entry.title.value_or(""),
            {{"scrobble_accepted", scrobble_accepted(*r) ? "true" : "false"}});
  return {};
}

// Forgets a key the service has refused, in the live session and in the settings. Each place is
// compared with the refused key, so a login completed while the request was under way keeps its
// new key. The two locks are taken one after the other, not nested.
void lastfm_drop_revoked_session(AppState& st, const std::string& session_key) {
  bool dropped = false;
  {
    auto lf = st.lastfm.lock();
    if (*lf && (*lf)->session_key == session_key) {
      *lf = std::nullopt;
      dropped = true;
    }
  }
  {
    auto cfg = st.config.lock();
    if (cfg->lastfm.session_key && *cfg->lastfm.session_key == session_key) {
      cfg->lastfm.session_key.reset();
      dropped = true;
      // The key is already gone from the settings in memory, so a failed save is logged and the
      // disconnect goes on.
      if (auto saved = config::save_config(*cfg, config::config_path()); !saved)
        log::warn(kLogTarget, "clearing revoked last.fm session failed: " + saved.error().full());
    }
  }
  // Neither place held the key, for instance because an earlier failure with the same key has
  // already cleared it; no second event is sent.
  if (!dropped) return;
  log::warn(kLogTarget, "last.fm refused the session key (error 9); disconnected");
  // Outside both blocks, because the snapshot takes the same two locks.
  st.wiring.emit(event::kLastfmStatus, to_json(lastfm_status_snapshot(st)));
}

// Chooses the wording by the outermost message. "last.fm error 9: Invalid session key" becomes
// "Last.fm refused it (error 9: Invalid session key)": substr(8) drops the leading "last.fm ".
std::string scrobble_failure_text(const Error& e) {
  const std::string& outer = e.message();
  if (outer == "last.fm request failed") return "Last.fm could not be reached";
  if (outer == "invalid last.fm response") return "Last.fm did not answer properly";
  // The service's own words (cut and escaped when the answer was read).
  if (outer.starts_with("last.fm error ")) return "Last.fm refused it (" + outer.substr(8) + ")";
  return outer;
}

// Stores the outcome of the last scrobble in the session it was sent for. A success leaves the
// text empty and so clears an earlier failure. The event is sent only when the record changes, so
// repeated identical failures stay quiet.
void note_scrobble_result(AppState& st, const std::string& session_key, const Status& r) {
  std::optional<std::string> now;
  if (!r) now = scrobble_failure_text(r.error());
  {
    auto lf = st.lastfm.lock();
    // A session that ended or changed meanwhile keeps its own record.
    if (!*lf || (*lf)->session_key != session_key || (*lf)->scrobble_error == now) return;
    (*lf)->scrobble_error = now;
  }
  st.wiring.emit(event::kLastfmStatus, to_json(lastfm_status_snapshot(st)));
}

void install_lastfm_steps(AppState& st) {
  // The state owns its hooks, so the steps may hold it by reference.
  st.wiring.lastfm_track_change.set([&st](const QueueTrack& t) { lastfm_on_track_change(st, t); });
  st.wiring.lastfm_tick.set(
      [&st](double position, double duration) { lastfm_on_tick(st, position, duration); });
}

// Joins the monitor's steps to the network: the steps call the two hooks set here, and each hook
// spawns a task that sends the request and handles its failure.
void install_lastfm_tasks(shell::App& app, AppState& st) {
  install_lastfm_steps(st);
  auto on_failure = [&app](const Status& r, const LastfmCredentials& creds) {
    // lastfm_error_code gives 0 for an error that is not the service's own, so an unreachable
    // network does not disconnect the user.
    if (r || lastfm_error_code(r.error()) != kInvalidSessionKey) return;
    if (auto st = try_state(app)) lastfm_drop_revoked_session(*st, creds.session_key);
  };
  // The hooks are called by the monitor thread: each moves its request onto the runtime at once.
  st.wiring.lastfm_now_playing.set([&app, on_failure](std::string artist, std::string title,
                                                      std::string album, uint64_t dur,
                                                      LastfmCredentials creds) {
    // The arguments are captured by copy because the hook's parameters are gone by the time the
    // task may run.
    app.spawn([=] { on_failure(now_playing_task(artist, title, album, dur, creds), creds); });
  });
  st.wiring.lastfm_scrobble.set(
      [&app, on_failure](QueueTrack entry, int64_t started_at, LastfmCredentials creds) {
        app.spawn([=, &app] {
          const Status r = scrobble_task(entry, started_at, creds);
          if (auto st = try_state(app)) note_scrobble_result(*st, creds.session_key, r);
          // Must follow note_scrobble_result: once the session is dropped, that function would
          // find no matching key and would record nothing.
          on_failure(r, creds);
        });
      });
}

}  // namespace tb::app
