// The daemon session: the one start of the managed slskd daemon, its restart after a settings change,
// and the stop. Starts run one at a time (a second waits for the first, then replaces its daemon); each
// stored handle carries the number of the session that stored it, and the tasks that follow a session
// end once the stored handle is gone or carries another number. A stop ends the session that is
// starting: that start stops its new daemon instead of storing it.
//
// All of these block for as long as a daemon start or stop takes: call them from a task or an
// asynchronous command, never on the command thread or holding a member lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tb/app/session/control.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::shell {
class App;
}
namespace tb::config {
struct AppConfig;
}

namespace tb::app {

struct AppState;

// The text of a daemon that ended at once with exit code 0 during start-up (what the real daemon does
// when another instance holds its lock).
inline constexpr std::string_view kSlskdAnotherInstance =
    "slskd shut down immediately — another instance was likely still running.                      Retry in "
    "a moment; Tambrel cleans up stale instances automatically.";
inline constexpr std::string_view kSlskdCredentialsMissing =
    "enter your Soulseek credentials in Settings first";
// The answer of a start that a stop ended before it stored its daemon.
inline constexpr std::string_view kSlskdStartStopped = "the Soulseek connection was stopped while it started";

// Stops a stored daemon, checks the credentials and the folders, installs the daemon when missing,
// writes slskd.yml, starts the daemon and waits for its health, stores the handle, starts the session's
// tasks and pushes the first full status. Pushes "slsk://status" notes as it goes ("fetching slskd",
// "failed to start slskd: …").
Status start_sidecar(shell::App& app);
// The same with the count of automatic restarts in a row to store in the new handle (the monitor's).
Status start_sidecar_counting(shell::App& app, uint32_t restart_count);

// When a daemon is stored or a start is under way: a new start (its failure, causes kept). Nothing
// otherwise.
Status restart_sidecar_if_running(shell::App& app);

// What a daemon start takes from the settings (no shares while sharing is paused).
slsk::SlskdConfigInput daemon_input(const config::AppConfig& cfg);
// The program's own folders that no share may offer: the application data folder and the daemon's data
// folder, with the download folder open when it lies inside them.
slsk::KeptOut kept_out(const config::AppConfig& cfg);

// A settings command's body: `change` on the live settings and the save of the whole file under one
// hold of the settings lock, then restart_sidecar_if_running. A `check` that refuses the changed
// settings answers its error with nothing changed, saved or restarted. A failed save answers its
// outermost text and leaves the daemon alone (the live settings keep the change). A restart that fails
// (other than for missing credentials or a stop meanwhile) puts the previous settings back (live and in the
// file, unless another command changed them meanwhile), starts the daemon with them again and answers the
// failure's text with
// "; the previous settings were put back" (and why the second start failed, if it did).
Status save_settings_and_restart(shell::App& app, std::string_view command,
                                 const std::function<void(config::AppConfig&)>& change,
                                 const std::function<Status(const config::AppConfig&)>& check = {});

// The stop path (disconnect, exit): ends the session that is starting, waits for that start to end,
// takes the stored handle out, stops its daemon and pushes {"connected","logged_in","running"} all false.
void stop_sidecar(shell::App& app);

// The monitor's end of a daemon it gave up on: when `session` is still the stored one, takes its handle
// out (every task of the session ends), stops its daemon and pushes the offline note with the message
// `reason` gives, handed the daemon's wait status when it had ended by itself. Answers whether it was
// stored.
bool give_up_session(shell::App& app, uint64_t session,
                     const std::function<std::string(std::optional<int> ended)>& reason);

// Fills the state's `session_shutdown` hook (the exit step) with stop_sidecar; run once at set-up.
void install_session_shutdown(shell::App& app, AppState& st);

// Whether `session` is the stored daemon's session.
bool session_current(AppState& st, uint64_t session);
// Sleeps `d`, or less when the session ends meanwhile; answers session_current afterwards.
bool session_sleep(AppState& st, uint64_t session, std::chrono::milliseconds d);

// Adds a task to every later session, started after the monitor in the order added (the event poller,
// the wishlist, the login watcher add theirs in their set-up steps). Each runs on a thread of its own.
void add_session_task(AppState& st, SessionTask task);

}  // namespace tb::app
