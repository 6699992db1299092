// Chat from the daemon into the chat history and the live chat view: the intake of the event stream's
// room and private messages, the automatic now-playing room posts, and the one way a chat message is
// pushed to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tb/app/parties/wire.hpp"  // kPartyMarker: a room text that begins with it is a party message
#include "tb/app/state.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/slsk/client.hpp"
#include "tb/slsk/events.hpp"

namespace tb::app {

// What is kept of a peer's message: texts and names from the network are data, stored bounded. A text
// up to kChatTextLimit bytes is kept whole; a longer one is cut and ends with kCutMark, so nobody takes
// it for the whole (the mark counts within the limit).
inline constexpr size_t kChatTextLimit = 64 * 1024;     // bytes of one message's text
inline constexpr size_t kChatNameLimit = 256;           // bytes of a user or room name
inline constexpr std::string_view kCutMark = "\u2026";  // "…"

// At most `limit` bytes of `s`, cut at a character boundary of UTF-8 text.
std::string bounded_text(std::string_view s, size_t limit);
// `s` whole when it fits in `limit` bytes; otherwise cut at a character boundary so that, with kCutMark
// after it, it takes at most `limit` bytes.
std::string marked_cut(std::string_view s, size_t limit);

// The configured Soulseek user name (an empty one unchanged), or "me" when none is set. Takes `config`.
std::string own_username(AppState& st);
// Wall clock in whole Unix seconds; 0 before 1970.
int64_t unix_seconds_now() noexcept;

// Pushes "chat://message" with the message's JSON.
void emit_chat_message(AppState& st, const db::ChatMessage& m);
// An id for a pushed message that has no stored row: negative, and never the same twice in a run, so the
// page (which ignores a message whose id it already shows) shows each one.
int64_t unstored_message_id() noexcept;

// The daemon events the intake has handled (event ids) and the private messages it has stored (by
// sender and the daemon's message id), kept in the library database so a daemon restart, which lists old
// events again and replays unread private messages, stores nothing twice. Bounded; the oldest go first,
// never those of the batch being handled.
class HandledChat {
 public:
  static constexpr size_t kKeep = 400;

  // Reads the noted keys (an unreadable table starts empty). Takes `db`.
  static HandledChat load(AppState& st);
  bool contains(const std::string& key) const { return keys_.count(key) > 0; }
  // Notes a key, in memory and in the table (the caller holds the `db` lock for note_locked).
  void note(AppState& st, const std::string& key);
  void note_locked(db::Connection& c, const std::string& key);
  // Forgets the oldest beyond kKeep, sparing `in_hand`. Takes `db`.
  void prune(AppState& st, const std::vector<std::string>& in_hand);

  static std::string private_message_key(const std::string& user, int64_t id);

 private:
  std::unordered_set<std::string> keys_;
};

// The chat intake for one event record. Room and private messages are read from the record's data
// (nested or flat); a party text is handed to the parties hook; the user's own room messages, which the
// server relays back, are not stored or pushed again (the send did both). Stored unless chat history is
// off, then pushed with the row id. With `handled`, a private message already stored is skipped; with
// `client`, each handled private message is acknowledged so the server does not deliver it again. Any
// other event type, and data that does not read, is dropped without a message.
void handle_chat_event(AppState& st, const slsk::EventRecord& rec, HandledChat* handled = nullptr,
                       const slsk::SlskdClient* client = nullptr);

// Posts `text` to each room in order through the stored daemon, storing and pushing each successful post
// as the user's own room message (stored whatever the history setting says). No daemon: nothing at all.
void room_share_task(AppState& st, const std::vector<std::string>& rooms, const std::string& text);

// Fills the `room_share` hook: the player monitor's automatic posts run as a task on the runtime.
void install_room_share(shell::App& app, AppState& st);

}  // namespace tb::app
