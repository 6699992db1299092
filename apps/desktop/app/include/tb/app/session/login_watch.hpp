// The login watcher of a daemon session: it waits for the daemon's login to the Soulseek server (looks
// 250 ms apart for up to 2 minutes, the first 250 ms after it starts), pushes the full status at once so
// the page shows the connection within a moment of the login (the monitor reads it only now and then),
// then joins each room of `rooms` once, in order, and pushes "chat://rooms" when there were any.
//
// Started by every daemon start, with the rooms it has to join: the configured auto-join rooms, then the
// rooms the user had joined by hand before the start (`rooms_to_join`).
// It ends without pushing or joining once no daemon is stored, or one stored by another session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

inline constexpr std::chrono::milliseconds kLoginLookInterval{2000};
inline constexpr int kLoginLookLimit = 60;
// The watcher's own looks: often enough that the status follows the login within a second.
inline constexpr std::chrono::milliseconds kLoginWatchInterval{250};
inline constexpr int kLoginWatchLooks = 480;

void login_watch_task(shell::App& app, uint64_t session, std::vector<std::string> rooms);

// The user's own joins and leaves, kept for the next start (the session's `rooms_joined`).
void note_room_joined(AppState& st, const std::string& room);
void note_room_left(AppState& st, const std::string& room);
void forget_joined_rooms(AppState& st);
// The configured auto-join rooms, then each room joined by hand that they lack.
std::vector<std::string> rooms_to_join(AppState& st);

// The watcher over the state, with the wait between looks and their number (tests shorten them).
void run_login_watch(AppState& st, uint64_t session, const std::vector<std::string>& rooms,
                     std::chrono::milliseconds interval = kLoginWatchInterval, int looks = kLoginWatchLooks);

// The watcher's wait on its own, for every task that needs the login first (the daemon refuses a search
// until then): up to `looks` looks at the daemon's server state, each `interval` after the previous
// (the first `interval` after the call). True at the first that reports "LoggedIn"; false once the
// looks are spent or the session is over (its daemon stopped or another one stored).
bool await_daemon_login(AppState& st, uint64_t session,
                        std::chrono::milliseconds interval = kLoginLookInterval, int looks = kLoginLookLimit);
// Whether the daemon of `client` reports that it is logged in now (a failed request: no).
bool daemon_logged_in(const slsk::SlskdClient& client);

}  // namespace tb::app
