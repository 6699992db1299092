// Connect, status, disconnect and the Soulseek credentials: thin front ends over the daemon session.
// They work whether a daemon runs or not. The live status travels as "slsk://status" events; the
// answers of connect and status carry only what is known here.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/status.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"

namespace tb::app {

namespace {

// Whether a daemon is stored and who is configured: never connected nor logged in here.
Json local_status(AppState& st) {
  SlskStatus s;
  s.running = st.sidecar.lock()->has_value();
  s.username = st.config.lock()->soulseek.username;
  s.binary_installed = slskd_binary_installed();
  return serialize_slsk_status(s);
}

Result<Json> slsk_setup(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_setup"));
  if (auto started = start_sidecar(app); !started) return std::move(started).error();
  return local_status(*st);
}

Result<Json> slsk_status(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_status"));
  (void)refresh_slsk_status(app);  // the event leaves before the answer
  return local_status(*st);
}

void slsk_stop(shell::App& app) {
  stop_sidecar(app);
}

// The values are stored as given (an empty password too: the next start then refuses it). The password
// goes only into the settings' secret store and the daemon's configuration.
Status slsk_set_credentials(shell::App& app, std::string username, std::string password) {
  return save_settings_and_restart(app, "slsk_set_credentials", [&](AppConfig& c) {
    c.soulseek.username = std::move(username);
    c.soulseek.password = std::move(password);
  });
}

}  // namespace

std::span<const Command> soulseek_control_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_setup>("slsk_setup", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_status>("slsk_status", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_stop>("slsk_stop", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_set_credentials>("slsk_set_credentials", Exec::Async, Owner::soulseek, Handle{},
                                    Text{"username"}, Text{"password"}),
  };
  return k;
}

}  // namespace tb::app
