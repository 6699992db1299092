// The chat commands over the state: rooms (directory, joined, users, join, leave, auto-join list), room
// posts and the now-playing share, private messages, and the local chat history with the per-room
// auto-share switch. The command entries (src/soulseek/chat_*.cpp) look the state up and call these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

// A message that is empty or only white space: the daemon would refuse it, so it is refused here.
inline constexpr std::string_view kEmptyChatMessage = "cannot send an empty message";

// The sender stored for what the user posts from the chat page (room posts, the now-playing share and
// private messages): the page shows a message of this sender as the user's own. The automatic
// now-playing posts keep the Soulseek name.
inline constexpr std::string_view kOwnSender = "me";

// Rooms. Join and leave push "chat://rooms" after success only.
Result<Json> chat_rooms_available(AppState& st);
Result<Json> chat_rooms_joined(AppState& st);
Result<Json> chat_room_users(AppState& st, const std::string& room);
Status chat_join_room(AppState& st, const std::string& room);
Status chat_leave_room(AppState& st, const std::string& room);
// Saves the list; with a daemon stored, joins the rooms added, leaves the rooms taken off and pushes
// "chat://rooms". A failed save answers its outermost context alone.
Status chat_set_auto_join_rooms(AppState& st, std::vector<std::string> rooms);

// Posts. Each is sent first; only what the daemon accepted is stored and pushed.
Status chat_send_room_message(AppState& st, const std::string& room, const std::string& text);
Status chat_share_now_playing(AppState& st, const std::string& room);
Status chat_send_private_message(AppState& st, const std::string& user, const std::string& text);
Result<Json> chat_list_conversations(AppState& st);
Result<Json> chat_conversation_messages(AppState& st, const std::string& user);

// The local history (synchronous commands).
Result<Json> chat_history_room(AppState& st, std::string room, uint32_t limit);
Result<Json> chat_history_private(AppState& st, std::string peer, uint32_t limit);
Result<Json> chat_private_peers(AppState& st);
Result<bool> get_room_auto_share(AppState& st, std::string room);
Status set_room_auto_share(AppState& st, std::string room, bool enabled);
Result<uint64_t> purge_chat_history(AppState& st);

}  // namespace tb::app
