// The Last.fm session kept in the application state while the user is connected to Last.fm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tb::app {

struct LastfmSession {
  std::optional<int64_t> current_track_id;  // the track now-playing was sent for
  std::optional<int64_t> started_at;        // Unix seconds when that track started
  std::string api_key;
  std::string api_secret;
  std::string session_key;
  std::string username;
  bool scrobbled = false;  // the current track has been scrobbled
  // The time actually played in the current window, in seconds: what the scrobble threshold is held
  // against, so that a seek towards the end scrobbles nothing nobody heard.
  double played_secs = 0;
  std::optional<double> last_position;  // the engine's position at the last round
  int64_t last_round_ms = 0;            // steady-clock milliseconds of the last round
  // Why the last scrobble failed, in plain words; none once one succeeds (and before any was sent).
  std::optional<std::string> scrobble_error;
};

}  // namespace tb::app
