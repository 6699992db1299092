/*
 * Registers the session's background tasks: the chat event poller, the wishlist task and the login
 * watcher.
 */
#include "tb/app/session/tasks.hpp"

#include "tb/app/session/event_stream.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/app/session/wishlist_task.hpp"
#include "tb/app/state.hpp"

namespace tb::app {

void install_session_tasks(AppState& st) {
  add_session_task(st, {"chat event poller", "tb-slsk-events",
                        [](shell::App& a, uint64_t n) { event_stream_task(a, n); }});
  install_wishlist_task(st);
  // The rooms are gathered when the task runs, not at installation, so rooms noted in between are
  // included.
  add_session_task(st, {"login watcher", "tb-slsk-login", [](shell::App& a, uint64_t n) {
                          if (auto s = try_state(a)) login_watch_task(a, n, rooms_to_join(*s));
                        }});
}

}  // namespace tb::app
