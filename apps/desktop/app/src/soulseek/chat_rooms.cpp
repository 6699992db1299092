// Chat rooms: the directory, the rooms joined and their users, joining and leaving, and the list of rooms
// joined at every login.
#include <algorithm>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/app/soulseek/chat.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/rooms.hpp"

namespace tb::app {

namespace {

// Passes room requests to the daemon and keeps the app's own record of joined rooms in step.
// Joining and leaving follow one order: the daemon call, then the note, then the change event, so
// a refused call changes nothing here. The directory, joined-room and user queries relay the
// daemon's answer or its error. Replacing the auto-join list saves the settings first and then
// applies just the difference to a running daemon.
bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The payload is null: a listener learns that the rooms changed, not which one or how.
void push_rooms_changed(AppState& st) {
  st.wiring.emit(event::kChatRooms, Json(nullptr));
}

}  // namespace

Result<Json> chat_rooms_available(AppState& st) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  auto rooms = slsk::list_available_rooms(client);
  if (!rooms) return std::move(rooms).error();
  return json::array_of(*rooms);
}

Result<Json> chat_rooms_joined(AppState& st) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  auto rooms = slsk::list_joined_rooms(client);
  if (!rooms) return std::move(rooms).error();
  return std::move(rooms).value();
}

Result<Json> chat_room_users(AppState& st, const std::string& room) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  auto users = slsk::list_room_users(client, room);
  if (!users) return std::move(users).error();
  return std::move(users).value();
}

Status chat_join_room(AppState& st, const std::string& room) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  if (auto r = slsk::join_room(client, room); !r) return std::move(r).error();
  // Noted before the event goes out, so whoever reacts to the event finds the join already
  // recorded.
  note_room_joined(st, room);
  push_rooms_changed(st);
  return {};
}

Status chat_leave_room(AppState& st, const std::string& room) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  if (auto r = slsk::leave_room(client, room); !r) return std::move(r).error();
  note_room_left(st, room);
  push_rooms_changed(st);
  return {};
}

Status chat_set_auto_join_rooms(AppState& st, std::vector<std::string> rooms) {
  // Taken before the save overwrites the live list, and under the same lock, so no other change
  // can slip in between. The later loops need both lists, which is why the save copies `rooms`
  // instead of moving it.
  std::vector<std::string> previous;
  {
    auto cfg = st.config.lock();
    previous = cfg->soulseek.auto_join_rooms;
    // A save that fails leaves the live list as the file holds it.
    TB_TRY(config::save_changed(
        *cfg, [&](config::AppConfig& c) { c.soulseek.auto_join_rooms = rooms; }, config::config_path()));
  }
  // The client is copied out so that the daemon slot is not locked during the join and leave
  // calls, one per changed room.
  std::optional<slsk::SlskdClient> client;
  {
    auto slot = st.sidecar.lock();
    if (slot->has_value()) client = (*slot)->client;
  }
  // Without a daemon the saved list is all there is to do, and that counts as success.
  if (!client) return {};
  // With previous {A, B} and rooms {B, C}, C is joined, A is left and B is not touched. Names
  // compare exactly, case included. A failed join is ignored: the room stays in the saved list.
  for (const auto& room : rooms)
    if (!listed(previous, room)) (void)slsk::join_room(*client, room);
  // The leave is noted only if the daemon accepted it; after a failure the room still counts as
  // joined, though the list no longer names it.
  for (const auto& room : previous)
    if (!listed(rooms, room) && slsk::leave_room(*client, room)) note_room_left(st, room);
  // Sent once for the whole change, even when the two lists were equal or a daemon call failed.
  push_rooms_changed(st);
  return {};
}

namespace {

Result<Json> slsk_rooms_available(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_rooms_available"));
  return chat_rooms_available(*st);
}
Result<Json> slsk_rooms_joined(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_rooms_joined"));
  return chat_rooms_joined(*st);
}
Status slsk_join_room(shell::App& app, std::string name) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_join_room"));
  return chat_join_room(*st, name);
}
Status slsk_leave_room(shell::App& app, std::string name) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_leave_room"));
  return chat_leave_room(*st, name);
}
Result<Json> slsk_room_users(shell::App& app, std::string name) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_room_users"));
  return chat_room_users(*st, name);
}
Status set_auto_join_rooms(shell::App& app, std::vector<std::string> rooms) {
  TB_TRY_ASSIGN(auto st, require_state(app, "set_auto_join_rooms"));
  return chat_set_auto_join_rooms(*st, std::move(rooms));
}

}  // namespace

std::span<const Command> soulseek_chat_rooms_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_rooms_available>("slsk_rooms_available", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_rooms_joined>("slsk_rooms_joined", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_join_room>("slsk_join_room", Exec::Async, Owner::soulseek, Handle{}, Text{"name"}),
      command<slsk_leave_room>("slsk_leave_room", Exec::Async, Owner::soulseek, Handle{}, Text{"name"}),
      command<slsk_room_users>("slsk_room_users", Exec::Async, Owner::soulseek, Handle{}, Text{"name"}),
      command<set_auto_join_rooms>("set_auto_join_rooms", Exec::Async, Owner::soulseek, Handle{},
                                   TextList{"rooms"}),
  };
  return k;
}

}  // namespace tb::app
