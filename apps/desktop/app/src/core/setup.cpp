// The set-up hook: runs once on the main thread when the shell is ready, before any command is delivered.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tb/app/events.hpp"
#include "tb/app/instance_lock.hpp"
#include "tb/app/lastfm/lastfm.hpp"
#include "tb/app/lastfm/status.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/parties/parties.hpp"
#include "tb/app/player.hpp"
#include "tb/app/player_monitor.hpp"
#include "tb/app/run.hpp"
#include "tb/app/session/chat_intake.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/transfers.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib";

// The hook's error carries the outermost context text alone, with the cause in plain words where one is
// known (the shell shows both); the whole chain goes to the log.
Error setup_error(const Error& e) {
  log::error(kLogTarget, "setup failed", {{"error", e.full()}});
  return Error(e.message()).explain(e.explanation());
}

// Without its monitor the player would never advance or report: a thread that cannot start ends the program.
void start_player_monitor(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx) {
  auto r =
      start_thread({.what = "player monitor"}, [&app, rx = std::move(rx)] { player_monitor_loop(app, rx); });
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    std::abort();
  }
}

}  // namespace

Status setup_app(shell::App& app) {
  // One program per data folder, before anything reads or recovers what is kept there.
  if (auto locked = hold_instance_lock(config::app_data_dir()); !locked) return setup_error(locked.error());

  // 1. Settings: defaults when the file is missing.
  auto cfg = config::load_config(config::config_path());
  if (!cfg) return setup_error(cfg.error());

  // 2. Library database: folder, file, pragmas, migrations.
  auto conn = db::open_database((config::app_data_dir() / "library.db").string());
  if (!conn) return setup_error(conn.error());
  // A damaged file is found before anything reads or writes it: a scan would keep writing into it and
  // the views would fail one by one with no word of the cause.
  if (auto checked = db::check_library_file(*conn); !checked) return setup_error(checked.error());
  // A removal the last run had under way when it ended is never finished: its mark would hide the
  // download from the history for good.
  if (auto r = db::drop_pending_transfer_removals(*conn); !r)
    log::error(kLogTarget, "dropping unfinished transfer removals failed", {{"error", r.error().full()}});

  // 3. Player: the controller and its event channel; stopped, empty queue, volume 1.0.
  auto player_events = std::make_shared<player::PlayerEventChannel>();
  PlayerController player(player_events, player::make_cubeb_device());

  // 4-5. Build the state, wire the page's push into it and register it; nothing that looks it up starts
  // before this. Each subsystem fills its own hooks of `st->wiring` in its step below.
  auto st = std::make_shared<AppState>(std::move(cfg).value(), std::move(conn).value(), std::move(player));
  st->wiring.emit.set([&app](std::string_view name, const Json& payload) { (void)emit(app, name, payload); });
  // Every settings save, by a command or a background task, tells every open page.
  config::on_config_saved([weak = std::weak_ptr<AppState>(st)] {
    if (auto s = weak.lock()) s->wiring.emit(event::kConfigChanged, Json(nullptr));
  });
  app.manage(st);
  // What a crash left of the program's own temporaries goes, by the exact names it gives them: the
  // settings' and the run file's in the data folder, and those the ledger names elsewhere (a tag write's
  // copy of an audio file, a backup's temporary).
  tb::fs::set_temp_ledger(config::app_data_dir() / "temporary-files");
  tb::fs::remove_noted_temps();
  tb::fs::remove_atomic_write_temps(config::app_data_dir(), {"config.toml", "organize-journal"});
  // An organiser run or a rename that a crash cut short is finished before anything can scan: a scan
  // would take the rows of the files it had moved.
  if (auto r = organizer::recover(*st); !r)
    log::error(kLogTarget, "organiser journal recovery failed", {{"error", r.error().full()}});

  // Last.fm fills its hooks before the monitor can call them.
  install_lastfm_tasks(app, *st);
  // The monitor's automatic now-playing posts to the auto-share rooms.
  install_room_share(app, *st);
  // Every daemon session's tasks after its monitor.
  install_session_tasks(*st);
  // Parties fill the monitor's position hook and the chat intake's hand-over.
  install_party_hooks(app, st);
  // The exit step stops the daemon of the session.
  install_session_shutdown(app, *st);
  // 6. Player monitor thread: started here, after registration; never joined.
  start_player_monitor(app, player_events);
  // 7. Saved sound settings: ReplayGain switch, preamp, equaliser.
  apply_saved_sound_settings(*st);
  // 8. Library watcher over the music folders; the scans it starts push their events through `emit`.
  restart_library_watcher(app);
  // A scan an earlier run left half-way is taken up again.
  resume_unfinished_scan(app);

  // 9. Last.fm session.
  restore_lastfm_session(*st);

  return {};
}

}  // namespace tb::app
