// The rooms of a daemon session across the restarts the program makes itself: the daemon forgets the
// rooms joined through its interface, so the new session's login watcher joins them again.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/soulseek/chat.hpp"

using namespace tbtest;
using tb::Json;
namespace app = tb::app;

namespace {

bool joined(SessionWorld& w, const std::string& room) {
  const Json rooms = w.daemon("GET", "/api/v0/rooms/joined");
  return rooms.is_array() && std::find(rooms.begin(), rooms.end(), room) != rooms.end();
}

bool pushed_text(SessionWorld& w, const std::string& text) {
  for (const auto& p : w.pushed("chat://message"))
    if (p.payload.value("text", "") == text) return true;
  return false;
}

TEST(SessionRooms, ARoomJoinedByHandIsJoinedAgainAfterALimitsRestartAndItsMessagesArrive) {
  SessionWorld w(Json{{"login", {{"delay_ms", 1500}}},
                      {"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}, {{"name", "jazz"}}}}});
  app::install_session_tasks(w.st());
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  ASSERT_TRUE(eventually([&] { return app::chat_join_room(w.st(), "lobby").ok(); }));
  ASSERT_TRUE(app::chat_join_room(w.st(), "jazz").ok());
  ASSERT_TRUE(app::chat_leave_room(w.st(), "jazz").ok());  // left by hand: stays left
  const auto before = w.session();
  const size_t rooms_pushed = w.pushed("chat://rooms").size();

  const app::Command* limits = app::find_command("set_soulseek_limits");
  ASSERT_NE(limits, nullptr);
  auto r = app::run_command(*limits, app::Call{&w.app(), "set_soulseek_limits",
                                               Json{{"uploadSlots", 2},
                                                    {"downloadSlots", 3},
                                                    {"uploadSpeedLimitKbps", 100},
                                                    {"downloadSpeedLimitKbps", 1000}},
                                               false, nullptr});
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(w.session().has_value());
  ASSERT_NE(w.session(), before);

  // After the new daemon's login the room is joined again and the page is told.
  ASSERT_TRUE(eventually([&] { return joined(w, "lobby"); }, 30s));
  ASSERT_TRUE(w.wait_pushed("chat://rooms", rooms_pushed + 1));
  EXPECT_FALSE(joined(w, "jazz"));
  auto sent = app::chat_send_room_message(w.st(), "lobby", "back again");
  ASSERT_TRUE(sent.ok()) << sent.error().full();
  (void)w.daemon("POST", "/__test/room-message",
                 Json{{"room", "lobby"}, {"username", "ann"}, {"message", "welcome back"}});
  EXPECT_TRUE(eventually([&] { return pushed_text(w, "welcome back"); }));
  EXPECT_TRUE(pushed_text(w, "back again"));

  // A disconnect leaves the network and every room with it: the next connect joins none by itself.
  app::stop_sidecar(w.app());
  EXPECT_TRUE(app::rooms_to_join(w.st()).empty());
}

}  // namespace
