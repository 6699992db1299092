// The Last.fm commands: API credentials, login, logout and status.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/lastfm/lastfm.hpp"
#include "tb/app/lastfm/status.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"

namespace tb::app {

namespace {

// Stored exactly as received: an empty key still counts as configured. The live settings take the pair
// only once it is saved: a secret the keyring refused must not be reported as configured and used.
Status lastfm_set_api_credentials(AppState& st, std::string api_key, std::string api_secret) {
  // Held from the copy through the save to the final assignment, so a change made elsewhere under
  // this lock cannot be overwritten by an older copy.
  auto cfg = st.config.lock();
  config::AppConfig next = *cfg;
  next.lastfm.api_key = std::move(api_key);
  next.lastfm.api_secret = std::move(api_secret);
  TB_TRY(config::save_config(next, config::config_path()));
  *cfg = std::move(next);
  return {};
}

// The password only feeds the token; it is never sent, stored or logged.
Status login(shell::App* app, AppState& st, const std::string& username, const std::string& password) {
  // A copy, so the settings are not locked while the request waits for the network. The same copy
  // later fills the session, which therefore keeps the credentials the key was obtained with.
  config::LastfmConfig lf = st.config.lock()->lastfm;
  if (!lf.api_key) return Error("set your last.fm API key in Settings first");
  if (!lf.api_secret) return Error("set your last.fm API secret in Settings first");

  LastfmParams p{{"method", "auth.getMobileSession"},
                 {"username", username},
                 {"authToken", lastfm_auth_token(username, password)},
                 {"api_key", *lf.api_key}};
  lastfm_sign_in_place(p, *lf.api_secret);
  auto answer = lastfm_request(p);
  if (!answer) return std::move(answer).error();
  const Json& v = *answer;
  // Presence is tested before each lookup because operator[] on a const Json is undefined for an
  // absent key.
  if (!v.is_object() || !v.contains("session")) return Error("last.fm returned no session");
  const Json& s = v["session"];
  if (!s.is_object() || !s.contains("key") || !s["key"].is_string())
    return Error("last.fm returned no session key");
  std::string key = s["key"].get<std::string>();

  {
    // Settings come before the live session: if the save fails, login returns here and the session
    // in use stays as it was.
    auto cfg = st.config.lock();
    auto saved = config::save_changed(
        *cfg,
        [&](config::AppConfig& c) {
          c.lastfm.username = username;
          c.lastfm.session_key = key;
        },
        config::config_path());
    if (!saved) return std::move(saved).error().context("saving last.fm session");
  }
  // A new object rather than an update of the old one, so no listening record or scrobble failure
  // is carried over.
  LastfmSession session;
  session.api_key = *lf.api_key;
  session.api_secret = *lf.api_secret;
  session.session_key = key;
  session.username = username;
  *st.lastfm.lock() = std::move(session);
  // Without an app there is nobody to notify. A failed event is ignored, since the login itself
  // has already succeeded.
  if (app) (void)emit_lastfm_status(*app, lastfm_status_snapshot(st));
  return {};
}

// The answer carries the whole chain: the login's causes are what the user needs to see.
Status lastfm_login(shell::App& app, std::string username, std::string password) {
  auto st = require_state(app, "lastfm_login");
  if (!st) return std::move(st).error();
  auto r = login(&app, **st, username, password);
  if (!r) return Error(r.error().full());
  return {};
}

// Clears the saved key first and the live session second, so a failed save reports an error and
// leaves the user connected. The API credentials and the username stay: the user can log in again
// without entering the credentials, and the status still shows the name while disconnected.
Status lastfm_logout(shell::App& app) {
  auto stp = require_state(app, "lastfm_logout");
  if (!stp) return std::move(stp).error();
  AppState& st = **stp;
  {
    auto cfg = st.config.lock();
    auto saved = config::save_changed(
        *cfg, [](config::AppConfig& c) { c.lastfm.session_key.reset(); }, config::config_path());
    if (!saved)
      return Error("clearing last.fm session: " + saved.error().full()).explain(saved.error().explanation());
  }
  *st.lastfm.lock() = std::nullopt;
  (void)emit_lastfm_status(app, lastfm_status_snapshot(st));
  return {};
}

// Answers from the state held in memory, without asking the service.
Result<Json> lastfm_status(shell::App& app) {
  auto st = require_state(app, "lastfm_status");
  if (!st) return std::move(st).error();
  return to_json(lastfm_status_snapshot(**st));
}

}  // namespace

// The table is static because the returned span only points at it. Argument entries follow the
// order of the function's parameters. Login is the one marked Async, and also the only one that
// waits for a network answer.
std::span<const Command> lastfm_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<lastfm_login>("lastfm_login", Exec::Async, Owner::lastfm, Handle{}, Text{"username"},
                            Text{"password"}),
      command<lastfm_logout>("lastfm_logout", Exec::Sync, Owner::lastfm, Handle{}),
      command<lastfm_set_api_credentials>("lastfm_set_api_credentials", Exec::Sync, Owner::lastfm, State{},
                                          Text{"apiKey"}, Text{"apiSecret"}),
      command<lastfm_status>("lastfm_status", Exec::Sync, Owner::lastfm, Handle{}),
  };
  return k;
}

}  // namespace tb::app
