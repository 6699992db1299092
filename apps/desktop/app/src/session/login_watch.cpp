#include "tb/app/session/login_watch.hpp"

#include <thread>

#include "tb/app/events.hpp"
#include "tb/app/session/event_stream.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::chat";

bool logged_in(const Json& server) {
  if (!server.is_object()) return false;
  auto s = server.find("state");
  return s != server.end() && s->is_string() && s->get<std::string>().find("LoggedIn") != std::string::npos;
}

}  // namespace

void login_watch_task(shell::App& app, uint64_t session, std::vector<std::string> rooms) {
  if (auto st = try_state(app)) run_login_watch(*st, session, rooms);
}

void run_login_watch(AppState& st, uint64_t session, const std::vector<std::string>& rooms,
                     std::chrono::milliseconds interval) {
  for (int look = 0; look < kLoginLookLimit; ++look) {
    std::this_thread::sleep_for(interval);
    auto client = session_client(st, session);
    if (!client) return;
    auto server = slsk::get_server_state(*client);
    if (!server || !logged_in(*server)) continue;
    for (const std::string& room : rooms)
      if (slsk::join_room(*client, room)) log::info(kLogTarget, "auto-joined room " + room);
    st.wiring.emit(event::kChatRooms, Json(nullptr));
    return;
  }
}

}  // namespace tb::app
