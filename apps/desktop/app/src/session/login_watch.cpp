/*
 * Waits for a session's daemon to report a Soulseek login, then refreshes the status, joins the
 * given rooms and emits the chat rooms event. The rooms come from the configuration plus those
 * noted as joined, a list kept in the session control under `rooms_mu`. The wait ends early once
 * the session is no longer current.
 */
#include "tb/app/session/login_watch.hpp"

#include <algorithm>

#include "tb/app/events.hpp"
#include "tb/app/session/event_stream.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/status.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::chat";

// The state text is searched for the flag, not compared whole: "Connected, LoggedIn" passes, while
// "Connected" alone, a missing key or a non-string value gives false.
bool logged_in(const Json& server) {
  if (!server.is_object()) return false;
  auto s = server.find("state");
  return s != server.end() && s->is_string() && s->get<std::string>().find("LoggedIn") != std::string::npos;
}

}  // namespace

void note_room_joined(AppState& st, const std::string& room) {
  SessionControl& sc = st.soulseek.session;
  std::lock_guard lk(sc.rooms_mu);
  if (std::find(sc.rooms_joined.begin(), sc.rooms_joined.end(), room) == sc.rooms_joined.end())
    sc.rooms_joined.push_back(room);
}

void note_room_left(AppState& st, const std::string& room) {
  SessionControl& sc = st.soulseek.session;
  std::lock_guard lk(sc.rooms_mu);
  std::erase(sc.rooms_joined, room);
}

void forget_joined_rooms(AppState& st) {
  SessionControl& sc = st.soulseek.session;
  std::lock_guard lk(sc.rooms_mu);
  sc.rooms_joined.clear();
}

// Configured rooms come first, then noted ones not yet in the list: {a, b} with {b, c} gives {a,
// b, c}. The configuration lock ends with its own statement, so it is not held together with
// `rooms_mu`.
std::vector<std::string> rooms_to_join(AppState& st) {
  std::vector<std::string> rooms = st.config.lock()->soulseek.auto_join_rooms;
  SessionControl& sc = st.soulseek.session;
  std::lock_guard lk(sc.rooms_mu);
  for (const auto& r : sc.rooms_joined)
    if (std::find(rooms.begin(), rooms.end(), r) == rooms.end()) rooms.push_back(r);
  return rooms;
}

void login_watch_task(shell::App& app, uint64_t session, std::vector<std::string> rooms) {
  if (auto st = try_state(app)) run_login_watch(*st, session, rooms);
}

bool daemon_logged_in(const slsk::SlskdClient& client) {
  auto server = slsk::get_server_state(client);
  return server && logged_in(*server);
}

// Each look follows a sleep, so three looks at two seconds take at least six. False means either
// that the session ended or that the looks ran out.
bool await_daemon_login(AppState& st, uint64_t session, std::chrono::milliseconds interval, int looks) {
  for (int look = 0; look < looks; ++look) {
    if (!session_sleep(st, session, interval)) return false;
    auto client = session_client(st, session);
    if (!client) return false;
    if (daemon_logged_in(*client)) return true;
  }
  return false;
}

void run_login_watch(AppState& st, uint64_t session, const std::vector<std::string>& rooms,
                     std::chrono::milliseconds interval, int looks) {
  if (!await_daemon_login(st, session, interval, looks)) return;
  (void)refresh_slsk_status(st);
  if (rooms.empty()) return;
  // Fetched anew, because the session may have ended during the status refresh.
  auto client = session_client(st, session);
  if (!client) return;
  for (const std::string& room : rooms)
    if (slsk::join_room(*client, room)) log::info(kLogTarget, "auto-joined room " + room);
  st.wiring.emit(event::kChatRooms, Json(nullptr));
}

}  // namespace tb::app
