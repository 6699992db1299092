// Last.fm: signed requests to the API 2.0, the login that turns a name and password into a session key,
// and the now-playing updates and scrobbles the player monitor drives. Knows nothing of the page; the
// requests run as tasks of the application's runtime, never under a lock of the state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tb/app/player_monitor.hpp"
#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

// Parameter names in ascending byte order (std::string compares as unsigned bytes); inserting a name
// again replaces its value.
using LastfmParams = std::map<std::string, std::string>;

// The 32 lower-case hex digits of MD5(name1 value1 name2 value2 ... secret), over the map as it is.
std::string lastfm_sign(const LastfmParams& params, std::string_view secret);

// The application/x-www-form-urlencoded serializer of the WHATWG URL standard, in the map's order.
std::string lastfm_form_body(const LastfmParams& params);

// Signs the map with the secret, then adds "api_sig" and "format" = "json" (neither is signed).
void lastfm_sign_in_place(LastfmParams& params, std::string_view secret);

// The API endpoint: TAMBREL_LASTFM_URL (scheme, host, port, optional prefix) or the public host, + "/2.0/".
std::string lastfm_endpoint();

// POSTs the map; connects within 10 s and finishes within 30 s. Fails with "last.fm request failed" over
// the transport's text, "invalid last.fm response" over the JSON reader's, or "last.fm error {code}:
// {message}" (no cause). Blocking: call from a runtime task, never with a state lock held. The body holds
// the session key and signature, so nothing of it is logged.
Result<Json> lastfm_request(const LastfmParams& params);

// The service's error code of a failed request (0 when the failure was not the service's own answer).
int64_t lastfm_error_code(const Error& e) noexcept;

// The token of auth.getMobileSession: md5(username + md5(password)), both lower-case hex.
std::string lastfm_auth_token(std::string_view username, std::string_view password);

// Step of the monitor for every track change (after now_playing is stored): opens the scrobble window
// and hands the now-playing update to the `lastfm_now_playing` hook. Takes the session lock only.
void lastfm_on_track_change(AppState& st, const QueueTrack& track);
// Step of the monitor on every round, whatever the playback state: counts the time actually played (a
// seek adds nothing: a round adds at most the wall time since the last round) and hands the scrobble to
// the `lastfm_scrobble` hook once that time reaches scrobble_threshold(duration). Takes the session lock,
// then, released first, the now_playing lock.
void lastfm_on_tick(AppState& st, double position_secs, double duration_secs);
// The same at a given steady-clock time in milliseconds (tests drive the clock).
void lastfm_on_tick_at(AppState& st, double position_secs, double duration_secs, int64_t steady_now_ms);

// The requests (blocking; run as runtime tasks). The scrobble logs its outcome under
// "tambrel_lib::lastfm"; both answer the request's error for the caller to act on error 9.
Status now_playing_task(const std::string& artist, const std::string& title, const std::string& album,
                        uint64_t duration_secs, const LastfmCredentials& creds);
Status scrobble_task(const QueueTrack& entry, int64_t timestamp, const LastfmCredentials& creds);

// A key the service refused with error 9 (invalid session key, e.g. the user revoked the application):
// the session using that key and the stored key are dropped and lastfm://status is pushed (through the
// state's `wiring.emit`), so the page stops saying "Connected". A session with another key is left alone.
void lastfm_drop_revoked_session(AppState& st, const std::string& session_key);
// Keeps why the session's last scrobble failed (or that it went through) and pushes lastfm://status
// when that changes.
void note_scrobble_result(AppState& st, const std::string& session_key, const Status& r);

// Fills the monitor's `lastfm_track_change` and `lastfm_tick` hooks with the two steps above.
void install_lastfm_steps(AppState& st);
// The steps (install_lastfm_steps), and the `lastfm_now_playing` and `lastfm_scrobble` hooks with the two
// requests, each run as a task of the runtime; run once at set-up, before the monitor starts.
void install_lastfm_tasks(shell::App& app, AppState& st);

}  // namespace tb::app
