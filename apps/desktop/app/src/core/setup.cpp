// The set-up hook: runs once on the main thread when the shell is ready, before any command is delivered.
#include <cstdlib>

#include "tb/app/lastfm_status.hpp"
#include "tb/app/run.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kTarget = "tambrel_lib";

// The hook's error carries the outermost context text alone; the whole chain goes to the log.
Error setup_error(const Error& e) {
  log::error(kTarget, "setup failed", {{"error", e.full()}});
  return Error(e.message());
}

// Tests hold a stand-in daemon process in the state (TAMBREL_TEST_SIDECAR names its program) so that
// the exit path can be exercised without the Soulseek subsystem.
void start_test_sidecar(AppState& st) {
  const char* prog = std::getenv("TAMBREL_TEST_SIDECAR");
  if (!prog || !*prog) return;
  auto child = process::Child::spawn({prog});
  if (!child) {
    log::warn(kTarget, "test sidecar failed to start", {{"error", child.error().full()}});
    return;
  }
  *st.sidecar.lock() = SidecarHandle{std::move(child).value()};
}

}  // namespace

Status setup_app(shell::App& app) {
  // 1. Settings: defaults when the file is missing.
  auto cfg = config::load_config(config::config_path());
  if (!cfg) return setup_error(cfg.error());

  // 2. Library database: folder, file, pragmas, migrations.
  auto conn = db::open_database((config::app_data_dir() / "library.db").string());
  if (!conn) return setup_error(conn.error());

  // 3. Player: the controller and its event channel (player subsystem).
  PlayerController player{};

  // 4-5. Build the state and register it; nothing that looks it up starts before this.
  auto st = std::make_shared<AppState>(std::move(cfg).value(), std::move(conn).value(), std::move(player));
  app.manage(st);

  // 6. Player monitor thread (player subsystem): started here, after registration.
  // 7. Saved sound settings: ReplayGain switch, preamp, equaliser (player subsystem).
  // 8. Library watcher over the music folders (library scanning): restart_library_watcher(app).

  // 9. Last.fm session.
  restore_lastfm_session(app, *st);

  start_test_sidecar(*st);
  return {};
}

}  // namespace tb::app
