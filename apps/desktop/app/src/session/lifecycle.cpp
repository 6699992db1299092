// The daemon session's start, restart and stop.
#include "tb/app/session/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "tb/app/command.hpp"
#include "tb/app/events.hpp"
#include "tb/app/session/auto_organize.hpp"
#include "tb/app/session/folders.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/app/session/monitor.hpp"
#include "tb/app/session/status.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/daemon_config.hpp"
#include "tb/slsk/daemon_install.hpp"
#include "tb/slsk/daemon_process.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";

void push(AppState& st, std::string_view name, const Json& payload) {
  st.wiring.emit(name, payload);
}

void wake_tasks(AppState& st) {
  std::lock_guard lk(st.soulseek.session.wake_mu);
  st.soulseek.session.wake.notify_all();
}

// Takes the stored handle out (its tasks see the slot empty) and stops its daemon.
void end_stored_session(AppState& st) {
  std::optional<SidecarHandle> h = st.sidecar.take();
  wake_tasks(st);
  if (h) (void)slsk::sidecar_stop(h->child);
}

bool blank(const std::optional<std::string>& s) {
  return !s || s->empty();
}

void start_session_tasks(shell::App& app, AppState& st, uint64_t session) {
  std::vector<SessionTask> tasks;
  tasks.push_back(
      {"slskd monitor", "tb-slsk-monitor", [](shell::App& a, uint64_t n) { sidecar_monitor_task(a, n); }});
  {
    std::lock_guard lk(st.soulseek.session.tasks_mu);
    for (const auto& t : st.soulseek.session.tasks) tasks.push_back(t);
  }
  for (auto& t : tasks) {
    auto r = start_thread({.what = t.what, .os_name = t.os_name},
                          [&app, session, body = t.body] { body(app, session); });
    if (!r) log::error(kLogTarget, "session task did not start", {{"error", r.error().full()}});
  }
}

// Counts a start from before it waits for the lock until it ends, so a restart asked for meanwhile
// knows a daemon is on its way.
struct Starting {
  std::atomic<int>& n;
  explicit Starting(std::atomic<int>& c) : n(c) { ++n; }
  ~Starting() { --n; }
};

Status start_locked(shell::App& app, AppState& st, uint32_t restart_count, uint64_t session) {
  SessionControl& sc = st.soulseek.session;
  auto stopped = [&] { return sc.stopped_through.load() >= session; };
  end_stored_session(st);
  if (stopped()) return Error(std::string(kSlskdStartStopped));

  const AppConfig cfg = st.config.copy();
  const slsk::SlskdConfigInput in = daemon_input(cfg);
  if (blank(in.username) || blank(in.password)) return Error(std::string(kSlskdCredentialsMissing));
  // What the daemon would refuse (it exits at once) or never log in with, before anything is written.
  TB_TRY(slsk::check_slskd_input(in));
  TB_TRY(check_download_folder(cfg.download_dir, cfg.music_folders));
  // A link made since the shares were set may lead a share into the program's own files.
  const slsk::KeptOut kept = kept_out(cfg);
  TB_TRY(slsk::check_shares_keep_out(in.share_folders, kept));

  push(st, event::kSlskStatus, slsk_status_note("fetching slskd"));
  const auto app_dir = config::app_data_dir();
  TB_TRY_ASSIGN(std::filesystem::path program, slsk::ensure_slskd_installed(app_dir));
  TB_TRY_ASSIGN(slsk::SlskdYaml y, slsk::build_slskd_yaml(in));
  for (auto& x : slsk::share_exclusions(in.share_folders, kept)) y.shares.push_back(std::move(x));
  y.share_filters = slsk::hidden_share_filters(in.share_folders);
  TB_TRY_ASSIGN(std::string text, slsk::slskd_yaml_to_string(y));
  TB_TRY(slsk::write_slskd_yaml(in.data_dir, text));
  if (stopped()) return Error(std::string(kSlskdStartStopped));

  auto spawned = slsk::spawn_slskd(program, in.data_dir, y);
  if (!spawned) {
    if (stopped()) return Error(std::string(kSlskdStartStopped));  // the stop has said offline
    Error e = spawned.error();
    // The daemon ends every failed start with exit code 0; only its own words tell that another
    // instance holds its lock, and every other reason keeps its text.
    const auto& f = spawned.failure();
    if (f.exit_code && *f.exit_code == 0 && e.full().find("already running") != std::string::npos)
      e = Error(std::string(kSlskdAnotherInstance));
    push(st, event::kSlskStatus, slsk_status_note("failed to start slskd: " + e.full()));
    return e;
  }
  slsk::RunningSlskd run = std::move(spawned).value();
  TB_TRY_ASSIGN(std::string key, slsk::slskd_api_key(run.config, "tambrel"));
  slsk::SlskdClient client = slsk::SlskdClient::for_port(run.config.web.port, std::move(key));

  std::optional<SidecarHandle> replaced;
  {
    auto slot = st.sidecar.lock();
    if (stopped()) {
      slot.unlock();
      (void)slsk::sidecar_stop(run.child);
      return Error(std::string(kSlskdStartStopped));
    }
    replaced = std::exchange(
        *slot, SidecarHandle{std::move(run.child), std::move(run.config), std::move(run.data_dir),
                             std::move(client), restart_count, session});
  }
  if (replaced) (void)slsk::sidecar_stop(replaced->child);

  start_session_tasks(app, st, session);
  (void)refresh_slsk_status(app);
  return {};
}

}  // namespace

slsk::SlskdConfigInput daemon_input(const config::AppConfig& cfg) {
  slsk::SlskdConfigInput in;
  in.data_dir = cfg.slskd.data_dir;
  in.username = cfg.soulseek.username;
  in.password = cfg.soulseek.password;
  in.download_dir = cfg.download_dir;
  in.incomplete_dir = cfg.incomplete_dir;
  if (!cfg.soulseek.sharing_paused) in.share_folders = cfg.soulseek.share_folders;
  in.upload_slots = cfg.soulseek.upload_slots;
  in.download_slots = cfg.soulseek.download_slots;
  in.upload_speed_limit_kbps = cfg.soulseek.upload_speed_limit_kbps;
  in.download_speed_limit_kbps = cfg.soulseek.download_speed_limit_kbps;
  return in;
}

// The application data folder holds the settings, the library and, by default, the daemon's data folder
// with slskd.yml (the Soulseek password, the API key); the download folder inside it is the user's.
// The keyring's files (they hold the Soulseek password) and the session's runtime folder (the bus, the
// keyring's sockets) are never shared either, wherever a share reaches them.
slsk::KeptOut kept_out(const config::AppConfig& cfg) {
  const std::filesystem::path data = config::app_data_dir();
  std::vector<std::filesystem::path> kept{data, cfg.slskd.data_dir};
  std::vector<std::filesystem::path> session{data.parent_path() / "keyrings"};
  if (const char* home = std::getenv("HOME"); home && *home)
    session.push_back(std::filesystem::path(home) / ".local/share/keyrings");
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) session.emplace_back(run);
  for (auto& f : session) {
    std::error_code ec;
    if (std::filesystem::is_directory(f, ec) && std::find(kept.begin(), kept.end(), f) == kept.end())
      kept.push_back(std::move(f));
  }
  return slsk::KeptOut(kept, cfg.download_dir);
}

Status start_sidecar_counting(shell::App& app, uint32_t restart_count) {
  auto st = try_state(app);
  if (!st) return Error("the application state is not ready");
  SessionControl& sc = st->soulseek.session;
  Starting counted(sc.starting);
  // Numbered before it waits its turn, so a stop meanwhile ends it too.
  const uint64_t session = ++sc.last_session;
  std::lock_guard lk(sc.start_mu);
  return start_locked(app, *st, restart_count, session);
}

Status start_sidecar(shell::App& app) {
  return start_sidecar_counting(app, 0);
}

Status restart_sidecar_if_running(shell::App& app) {
  auto st = try_state(app);
  if (!st) return {};
  const bool stored = st->sidecar.lock()->has_value();
  if (!stored && st->soulseek.session.starting.load() == 0) return {};
  return start_sidecar(app);
}

Status save_settings_and_restart(shell::App& app, std::string_view command,
                                 const std::function<void(config::AppConfig&)>& change,
                                 const std::function<Status(const config::AppConfig&)>& check) {
  TB_TRY_ASSIGN(auto st, require_state(app, command));
  config::AppConfig before, after;
  {
    auto cfg = st->config.lock();
    before = *cfg;
    config::AppConfig next = *cfg;
    change(next);
    if (check) TB_TRY(check(next));
    // Live only once saved: a save that fails leaves the settings as the file holds them.
    if (auto saved = config::save_config(next, config::config_path()); !saved)
      return std::move(saved).error();
    *cfg = std::move(next);
    after = *cfg;
  }
  Status restarted = restart_sidecar_if_running(app);
  // A stop meanwhile, or credentials taken away (the user's way to leave the network), are no failure
  // of the new settings: they stay.
  if (restarted || restarted.error().message() == kSlskdStartStopped ||
      restarted.error().message() == kSlskdCredentialsMissing)
    return restarted;

  // The daemon did not start with the new settings: the previous ones come back, in the file too, and
  // the daemon starts with them again, so a refused value never keeps it down. Settings that another
  // command changed meanwhile are left to that command's own restart.
  Error failed = std::move(restarted).error();
  // Its causes reach the log once, with the command's answer.
  log::warn(kLogTarget, "the daemon did not start with the changed settings; putting the previous ones back",
            {{"command", std::string(command)}});
  {
    auto cfg = st->config.lock();
    if (*cfg != after) return failed;
    *cfg = before;
    if (auto saved = config::save_config(*cfg, config::config_path()); !saved) {
      *cfg = after;  // the file still holds the new settings: the live ones say what the next start reads
      return failed;
    }
  }
  std::string text = failed.message() + "; the previous settings were put back";
  if (Status again = start_sidecar(app); !again) {
    text += ", and the daemon did not start with them either";
    if (again.error().message() != failed.message()) text += ": " + again.error().message();
  }
  return std::move(failed).context(std::move(text));
}

void stop_sidecar(shell::App& app) {
  if (auto st = try_state(app)) {
    SessionControl& sc = st->soulseek.session;
    // Ends the session that is starting (it stops its daemon instead of storing it), then waits for
    // that start so nothing it does comes after this stop.
    sc.stopped_through.store(sc.last_session.load());
    std::lock_guard lk(sc.start_mu);
    end_stored_session(*st);
    forget_joined_rooms(*st);  // the user left the network, and every room with it
    push(*st, event::kSlskStatus, slsk_status_note(std::nullopt));
    return;
  }
  (void)emit(app, event::kSlskStatus, slsk_status_note(std::nullopt));
}

bool give_up_session(shell::App& app, uint64_t session,
                     const std::function<std::string(std::optional<int> ended)>& reason) {
  auto st = try_state(app);
  if (!st) return false;
  std::optional<SidecarHandle> h;
  {
    auto slot = st->sidecar.lock();
    if (!slot->has_value() || (*slot)->session != session) return false;
    h = std::exchange(*slot, std::nullopt);
  }
  wake_tasks(*st);
  // A daemon that exited refuses connections a moment before it can be reaped: a short grace lets its
  // exit status tell the reason.
  std::optional<int> ended;
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (h->child.valid() && !h->child.try_reap() && std::chrono::steady_clock::now() < grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!h->child.valid()) ended = h->child.exit_status();
  const std::string why = reason(ended);
  (void)slsk::sidecar_stop(h->child);
  push(*st, event::kSlskStatus, slsk_status_note(why));
  return true;
}

void install_session_shutdown(shell::App& app, AppState& st) {
  st.wiring.session_shutdown.set([&app] { stop_sidecar(app); });
}

bool session_current(AppState& st, uint64_t session) {
  auto slot = st.sidecar.lock();
  return slot->has_value() && (*slot)->session == session;
}

bool session_sleep(AppState& st, uint64_t session, std::chrono::milliseconds d) {
  SessionControl& sc = st.soulseek.session;
  std::unique_lock lk(sc.wake_mu);
  sc.wake.wait_for(lk, d, [&] { return !session_current(st, session); });
  lk.unlock();
  return session_current(st, session);
}

void add_session_task(AppState& st, SessionTask task) {
  std::lock_guard lk(st.soulseek.session.tasks_mu);
  st.soulseek.session.tasks.push_back(std::move(task));
}

}  // namespace tb::app
