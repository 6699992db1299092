// The full Soulseek status and the short note of a start and a stop.
#include "tb/app/session/status.hpp"

#include <sys/stat.h>

#include "tb/app/events.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

bool slskd_binary_installed() {
  struct stat sb {};
  return ::stat((config::app_data_dir() / "bin" / "slskd").c_str(), &sb) == 0;
}

Json serialize_slsk_status(const SlskStatus& s) {
  Json j = Json::object();
  j["binary_installed"] = s.binary_installed;
  j["running"] = s.running;
  j["connected"] = s.connected;
  j["logged_in"] = s.logged_in;
  j["username"] = json::opt(s.username);
  j["soulseek_address"] = json::opt(s.soulseek_address);
  j["state"] = json::opt(s.state);
  j["version"] = json::opt(s.version);
  return j;
}

// `message` is left out when there is none, whereas the full status keeps its optional keys in
// place.
Json slsk_status_note(const std::optional<std::string>& message) {
  Json j = Json::object();  // keys in sorted order
  j["connected"] = false;
  j["logged_in"] = false;
  if (message) j["message"] = *message;
  j["running"] = false;
  return j;
}

namespace {

// Works without a state too: a null `st` still reports whether the binary is there, with `running`
// false and no username.
Json gather_status(AppState* st) {
  SlskStatus s;
  std::optional<slsk::SlskdClient> client;
  if (st) {
    // The slot is locked just long enough to copy the client, so the requests below do not hold up
    // others that need the slot.
    auto slot = st->sidecar.lock();
    if (slot->has_value()) client = (*slot)->client;
  }
  s.binary_installed = slskd_binary_installed();
  if (st) s.username = st->config.lock()->soulseek.username;
  // This says that the slot holds a session, not that the daemon answers: if the state request
  // fails, `running` stays true while `connected` and `logged_in` are false.
  s.running = client.has_value();
  if (client) {
    if (auto r = slsk::get_server_state(*client); r && r->is_object()) {
      if (auto it = r->find("address"); it != r->end() && it->is_string()) s.soulseek_address = *it;
      if (auto it = r->find("state"); it != r->end() && it->is_string()) s.state = *it;
    }
    // The search is case-sensitive, so "Disconnected" does not count as connected, while
    // "Connected, LoggedIn" sets both flags.
    s.connected = s.state && s.state->find("Connected") != std::string::npos;
    s.logged_in = s.state && s.state->find("LoggedIn") != std::string::npos;
    if (auto v = slsk::get_slskd_version(*client); v) s.version = *v;
  }
  return serialize_slsk_status(s);
}

}  // namespace

Json refresh_slsk_status(AppState& st) {
  Json j = gather_status(&st);
  st.wiring.emit(event::kSlskStatus, j);
  return j;
}

// Without a state there is no wiring to emit through, so the event goes out through the app
// handle.
Json refresh_slsk_status(shell::App& app) {
  if (auto st = try_state(app)) return refresh_slsk_status(*st);
  Json j = gather_status(nullptr);
  (void)emit(app, event::kSlskStatus, j);
  return j;
}

}  // namespace tb::app
