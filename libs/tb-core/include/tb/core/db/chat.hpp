// Stored Soulseek chat (`chat_messages`): the message record, its insert with de-duplication, and the
// row mappings the chat history and partner lists use; and the record of daemon events the chat intake
// has already handled. Callers hold the database lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

// The columns of `chat_messages` in column order: the record's members, its JSON keys (same order), the
// row reader and the insert's SQL and binder all come from this list. `key` is the row id (never
// written by the insert); `data` columns are inserted and take part in the de-duplication.
// clang-format off
#define TB_CHAT_COLUMNS(X)                                                        \
  X(id, int64_t, key)                                                             \
  X(kind, std::string, data)                /* room, private_in, private_out, system */ \
  X(room, std::optional<std::string>, data)                                       \
  X(peer, std::optional<std::string>, data)                                       \
  X(username, std::string, data)            /* the author */                      \
  X(text, std::string, data)                                                      \
  X(ts, int64_t, data)                      /* Unix seconds */
// clang-format on

struct ChatMessage {
#define TB_CHAT_MEMBER(name, type, role) type name{};
  TB_CHAT_COLUMNS(TB_CHAT_MEMBER)
#undef TB_CHAT_MEMBER
  bool operator==(const ChatMessage&) const = default;
};

// Calls f(column name, member, is_data) for each column in column order and stops at the first call that
// answers false; answers whether it went through. M is ChatMessage, const or not.
template <typename M, typename F>
bool for_each_chat_column(M& m, F&& f) {
#define TB_CHAT_VISIT(name, type, role) \
  if (!f(#name, m.name, std::string_view(#role) == "data")) return false;
  TB_CHAT_COLUMNS(TB_CHAT_VISIT)
#undef TB_CHAT_VISIT
  return true;
}

// Stores the message unless an identical one (kind, room, peer, username, text, ts; an absent room or
// peer equal to the empty text) is already stored. Answers the id of the stored row: the new one, or the
// existing identical one for a duplicate (callers push it and the interface de-duplicates by it). The
// record's own id is not used. Context "inserting chat message".
Result<int64_t> insert_chat_message(Connection& c, const ChatMessage& m);
// One row with the seven columns, read by name.
Result<ChatMessage> chat_message_from_row(const Row& r);
Result<std::vector<ChatMessage>> collect_chat_rows(Statement& st);
// Column 0 of every row as text (NULL fails).
Result<std::vector<std::string>> collect_text_rows(Statement& st);

Json to_json(const ChatMessage& m);
// The reply writers: one message, a list of them.
Json serialize_chat_message(const ChatMessage& m);
Json serialize_chat_messages(const std::vector<ChatMessage>& list);

// What the chat intake has handled, kept across daemon restarts (the daemon lists its old events again
// after every start): keys of daemon events and of private messages, each with the order it was noted in.
// The table lives outside the migration history and is created when the database is opened.
Status create_chat_handled_table(Connection& c);
// Every noted key, oldest first.
Result<std::vector<std::string>> chat_handled_keys(Connection& c);
// Notes a key as the newest (a key noted before moves up).
Status note_chat_handled(Connection& c, const std::string& key);
// Forgets the oldest keys beyond the newest `keep`, except those in `in_hand` (the batch being handled:
// the daemon still lists them). Answers the number forgotten.
Result<size_t> prune_chat_handled(Connection& c, size_t keep, const std::vector<std::string>& in_hand);

// The rooms whose members hear what is playing, by name. Context "loading auto-share rooms".
Result<std::vector<std::string>> auto_share_rooms(Connection& c);

}  // namespace tb::db
