// The full Soulseek status ("slsk://status"): whether the daemon program is installed, whether a daemon
// runs, its connection and login, the configured user name, the server address and the daemon version.
#pragma once

#include <optional>
#include <string>

#include "tb/base/json.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState;

struct SlskStatus {
  bool binary_installed = false;
  bool running = false;
  bool connected = false;
  bool logged_in = false;
  std::optional<std::string> username;
  std::optional<std::string> soulseek_address;
  std::optional<std::string> state;
  std::optional<std::string> version;
};

// Whether <app data>/bin/slskd exists (a file or a folder).
bool slskd_binary_installed();
// The keys in the record's order.
Json serialize_slsk_status(const SlskStatus& s);
// Gathers the status (asking the stored daemon for its server state and version, without any lock
// held), pushes it and answers it. Failures leave their fields null or false.
Json refresh_slsk_status(shell::App& app);
Json refresh_slsk_status(AppState& st);

// The short note of a start and of the stop: {"connected","logged_in","message"?,"running"}, sorted.
Json slsk_status_note(const std::optional<std::string>& message);

}  // namespace tb::app
