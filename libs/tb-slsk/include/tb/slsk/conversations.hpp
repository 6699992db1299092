// Private conversations through the daemon: sending, the conversation list, one conversation's messages
// and the acknowledgement that keeps the server from delivering a message again at the next login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/client.hpp"

namespace tb::slsk {

struct PrivateMessage {
  std::string timestamp;                 // the daemon's, unchanged
  std::string username;                  // the other party
  std::string message;                   // the text
  std::optional<std::string> direction;  // "In"/"Out", unchanged
  bool is_acknowledged = false;          // "isAcknowledged"
  std::optional<int64_t> id;             // the daemon's message id, when it gives one as an integer
};

// The five members timestamp, username, message, direction (null when none), isAcknowledged, in order.
Json to_json(const PrivateMessage& m);

// Keys matched exactly, others skipped: "timestamp", "username" and "message" required strings;
// "direction" absent, null or a string; "isAcknowledged" absent or a boolean; "id" taken when it is an
// integer. Fails with the reader's message ("missing field `timestamp`", "invalid type: ...").
Result<PrivateMessage> private_message_from_json(const Json& j);

// POST /api/v0/conversations/{user} with the text as a JSON string.
Result<void> send_private_message(const SlskdClient& c, const std::string& user, const std::string& text);
// GET /api/v0/conversations: the daemon's array as given, object keys sorted at every depth; not an array
// fails with Api "malformed conversations: <reader's message>".
Result<Json> list_conversations(const SlskdClient& c);
// GET /api/v0/conversations/{user}/messages; an answer that is not an array of readable messages fails
// with Api "malformed conversation: <reader's message>".
Result<std::vector<PrivateMessage>> conversation_messages(const SlskdClient& c, const std::string& user);
// PUT /api/v0/conversations/{user}/{id}: marks one received message as read.
Result<void> acknowledge_private_message(const SlskdClient& c, const std::string& user, int64_t id);

}  // namespace tb::slsk
