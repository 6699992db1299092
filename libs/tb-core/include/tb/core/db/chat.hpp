// Stored Soulseek chat (`chat_messages`): the message record, its insert with de-duplication, and the
// row mappings the chat history and partner lists use. Callers hold the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct ChatMessage {
  int64_t id = 0;
  std::string kind;  // "room", "private_in", "private_out", "system"
  std::optional<std::string> room;
  std::optional<std::string> peer;
  std::string username;  // the author
  std::string text;
  int64_t ts = 0;  // Unix seconds
};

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

}  // namespace tb::db
