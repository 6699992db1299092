// Room posts, the now-playing share and private messages: each is sent through the daemon first, and only
// what the daemon accepted is stored in the chat history and pushed to the page.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/player_monitor.hpp"
#include "tb/app/session/chat_intake.hpp"
#include "tb/app/soulseek/chat.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/conversations.hpp"

namespace tb::app {

namespace {

// Sends room posts and private messages through the daemon client, then records and announces
// them. Each send runs in a fixed order: check the input, get the client, send, store, push; a
// failure at one step ends the call, so a refused message leaves no trace in the history. Typed
// messages share one helper for the last two steps, while the now-playing share has its own, since
// it consults the history setting. The two conversation queries pass the daemon's answer on
// without touching the database. The command wrappers at the end only resolve the app state.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Stores the sent message and pushes it while the database lock is held; a failed store pushes nothing.
// The history keeps the user's own texts as it keeps received ones: cut at the limit, with the mark.
Status store_then_push(AppState& st, db::ChatMessage m) {
  m.text = marked_cut(m.text, kChatTextLimit);
  // Held through the push, so messages going through here are announced in the order of their row
  // ids.
  auto conn = st.db.lock();
  auto id = db::insert_chat_message(*conn, m);
  if (!id) return std::move(id).error();
  // The message arrives with id 0; the page must get the id of the stored row.
  m.id = *id;
  emit_chat_message(st, m);
  return {};
}

}  // namespace

Status chat_send_room_message(AppState& st, const std::string& room, const std::string& text) {
  // Checked before the client is fetched, so an empty or whitespace-only text gets this error even
  // when no daemon runs.
  if (blank(text)) return Error(std::string(kEmptyChatMessage));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  if (auto r = slsk::send_room_message(client, room, text); !r) return std::move(r).error();
  // The message is already out by now: an error from here means it was not stored, not that it was
  // not sent. A room post fills the room and leaves the peer empty.
  return store_then_push(st,
                         {0, "room", room, std::nullopt, std::string(kOwnSender), text, unix_seconds_now()});
}

Status chat_share_now_playing(AppState& st, const std::string& room) {
  // Copied out under the lock, so that the player's state is not held during the daemon call and a
  // track change cannot alter the text midway.
  std::optional<QueueTrack> track;
  {
    auto np = st.now_playing.lock();
    if (np->has_value()) track = player::clone_queue_track(**np);
  }
  if (!track) return Error("nothing is playing");
  const std::string text = room_share_text(*track);
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  if (auto r = slsk::send_room_message(client, room, text); !r) return std::move(r).error();
  db::ChatMessage m{0, "room", room, std::nullopt, std::string(kOwnSender), text, unix_seconds_now()};
  // The settings lock is a temporary that ends with this statement, before the database lock below
  // is taken. Keep it so: elsewhere settings are locked inside the database lock, and the reverse
  // nesting could deadlock.
  const bool keep = st.config.lock()->soulseek.keep_chat_history;
  // With history off the message is still pushed and needs an id without a row; a successful
  // insert replaces it with the row's.
  m.id = unstored_message_id();
  if (keep) {
    auto conn = st.db.lock();
    auto id = db::insert_chat_message(*conn, m);
    if (!id) return std::move(id).error();
    m.id = *id;
  }
  emit_chat_message(st, m);
  return {};
}

Status chat_send_private_message(AppState& st, const std::string& user, const std::string& text) {
  if (blank(text)) return Error(std::string(kEmptyChatMessage));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  if (auto r = slsk::send_private_message(client, user, text); !r) return std::move(r).error();
  // The mirror of a room post: no room, and the recipient as peer, which is the column the private
  // history and the peer list select on.
  return store_then_push(
      st, {0, "private_out", std::nullopt, user, std::string(kOwnSender), text, unix_seconds_now()});
}

Result<Json> chat_list_conversations(AppState& st) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  auto list = slsk::list_conversations(client);
  if (!list) return std::move(list).error();
  return std::move(list).value();
}

Result<Json> chat_conversation_messages(AppState& st, const std::string& user) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  auto list = slsk::conversation_messages(client, user);
  if (!list) return std::move(list).error();
  return json::array_of(*list);
}

namespace {

Status slsk_send_room_message(shell::App& app, std::string name, std::string text) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_send_room_message"));
  return chat_send_room_message(*st, name, text);
}
Status slsk_share_now_playing(shell::App& app, std::string room) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_share_now_playing"));
  return chat_share_now_playing(*st, room);
}
Status slsk_send_pm(shell::App& app, std::string username, std::string text) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_send_pm"));
  return chat_send_private_message(*st, username, text);
}
Result<Json> slsk_list_conversations(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_list_conversations"));
  return chat_list_conversations(*st);
}
Result<Json> slsk_conversation_messages(shell::App& app, std::string username) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_conversation_messages"));
  return chat_conversation_messages(*st, username);
}

}  // namespace

// The table is static because the returned span points into it. These commands run Async, unlike
// the Sync ones that only read or write the chat history.
std::span<const Command> soulseek_chat_messages_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_send_room_message>("slsk_send_room_message", Exec::Async, Owner::soulseek, Handle{},
                                      Text{"name"}, Text{"text"}),
      command<slsk_share_now_playing>("slsk_share_now_playing", Exec::Async, Owner::soulseek, Handle{},
                                      Text{"room"}),
      command<slsk_send_pm>("slsk_send_pm", Exec::Async, Owner::soulseek, Handle{}, Text{"username"},
                            Text{"text"}),
      command<slsk_list_conversations>("slsk_list_conversations", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_conversation_messages>("slsk_conversation_messages", Exec::Async, Owner::soulseek,
                                          Handle{}, Text{"username"}),
  };
  return k;
}

}  // namespace tb::app
