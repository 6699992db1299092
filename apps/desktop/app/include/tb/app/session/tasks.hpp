// The background tasks every daemon session runs after its monitor: the chat event poller, the wishlist,
// then the login watcher (only with rooms to join: the auto-join list as it stands at the start, then the
// rooms joined by hand before it).
#pragma once

namespace tb::app {

struct AppState;

// Adds those tasks to every later session; run once (the set-up's step, and the tests' worlds that want
// a session's whole set of tasks).
void install_session_tasks(AppState& st);

}  // namespace tb::app
