// The Last.fm status: the answer of lastfm_status and the payload of lastfm://status.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

struct AppState;

struct LastfmStatus {
  bool configured = false;              // the settings hold both an API key and an API secret (any text)
  bool connected = false;               // a session is stored
  std::optional<std::string> username;  // the session's, else the settings', else none
  // Why the session's last scrobble failed; none while the last one went through.
  std::optional<std::string> scrobble_error;
};
Json to_json(const LastfmStatus& s);

// Takes the Last.fm session lock, then the settings lock inside it.
LastfmStatus lastfm_status_snapshot(AppState& st);
// Pushes lastfm://status with the status as its payload.
Status emit_lastfm_status(shell::App& app, const LastfmStatus& s);

// Builds the session from the settings when the API key, the secret, the session key and the user name
// are all present (empty counts as present), stores it (or none), and pushes lastfm://status only when
// one was stored (through the state's `wiring.emit`). Run once at set-up, after the state is registered
// and its hooks are filled.
void restore_lastfm_session(AppState& st);

}  // namespace tb::app
