/*
 * Combines the live Last.fm session and the saved settings into one status, and turns it into JSON
 * and an event. Each snapshot is read afresh under both locks, so its fields belong to the same
 * moment. Restoring fills the session from the settings first and announces the result afterwards.
 */
#include "tb/app/lastfm/status.hpp"

#include "tb/app/events.hpp"
#include "tb/app/state.hpp"

namespace tb::app {

Json to_json(const LastfmStatus& s) {
  Json j = Json::object();
  j["configured"] = s.configured;
  j["connected"] = s.connected;
  j["username"] = json::opt(s.username);
  // Only while the last scrobble failed: a status without it reads as before.
  if (s.scrobble_error) j["scrobble_error"] = *s.scrobble_error;
  return j;
}

LastfmStatus lastfm_status_snapshot(AppState& st) {
  LastfmStatus out;
  auto session = st.lastfm.lock();  // lastfm before config
  auto cfg = st.config.lock();
  // Presence alone counts, so an empty key is still configured.
  out.configured = cfg->lastfm.api_key.has_value() && cfg->lastfm.api_secret.has_value();
  out.connected = session->has_value();
  if (*session) {
    out.username = (*session)->username;
    out.scrobble_error = (*session)->scrobble_error;
  } else
    out.username = cfg->lastfm.username;
  return out;
}

Status emit_lastfm_status(shell::App& app, const LastfmStatus& s) {
  return emit(app, event::kLastfmStatus, to_json(s));
}

// Needs all four saved values; if one is absent, the live session is set to none and no event is
// sent.
void restore_lastfm_session(AppState& st) {
  config::AppConfig copy = st.config.copy();
  std::optional<LastfmSession> session;
  const auto& lf = copy.lastfm;
  if (lf.api_key && lf.api_secret && lf.session_key && lf.username) {
    LastfmSession s;
    s.api_key = *lf.api_key;
    s.api_secret = *lf.api_secret;
    s.session_key = *lf.session_key;
    s.username = *lf.username;
    session = std::move(s);
  }
  *st.lastfm.lock() = std::move(session);
  // This lock ends with the statement, which leaves it free for the snapshot to take.
  bool stored = st.lastfm.lock()->has_value();
  if (stored) st.wiring.emit(event::kLastfmStatus, to_json(lastfm_status_snapshot(st)));
}

}  // namespace tb::app
