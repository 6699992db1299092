/*
 * Sends, lists, reads and acknowledges private messages, with one request for each call. Message
 * objects from a conversation are read by private_message_from_json, the same reader that private
 * message events use. The id it picks up is what acknowledge_private_message puts in its path.
 */
#include "tb/slsk/conversations.hpp"

#include "client/json_read.hpp"
#include "tb/slsk/rooms.hpp"

namespace tb::slsk {

using namespace detail;

namespace {

std::string conversation_path(const std::string& user) {
  return "/api/v0/conversations/" + encode_path_segment(user);
}

}  // namespace

// The id is not written, so a message read back from this form has lost it.
Json to_json(const PrivateMessage& m) {
  Json j = Json::object();
  j["timestamp"] = m.timestamp;
  j["username"] = m.username;
  j["message"] = m.message;
  j["direction"] = tb::json::opt(m.direction);
  j["isAcknowledged"] = m.is_acknowledged;
  return j;
}

// `own` handles the members particular to a private message; time, sender and text are left to
// read_chat_message, which fills the same `m`.
Result<PrivateMessage> private_message_from_json(const Json& j) {
  PrivateMessage m;
  auto own = [&m](const std::string& k, const Json& v) -> Result<void> {
    // A null direction leaves the value unset instead of failing.
    if (k == "direction" && !v.is_null()) {
      TB_TRY_ASSIGN(m.direction, read_string(v));
    } else if (k == "isAcknowledged") {
      // A null is not skipped here; it goes to read_bool like any other value.
      TB_TRY_ASSIGN(m.is_acknowledged, read_bool(v));
    } else if (k == "id" && v.is_number_integer()) {
      // An id that is not an integer is passed over without an error, and `m.id` keeps its initial
      // value.
      m.id = v.get<int64_t>();
    }
    return {};
  };
  TB_TRY(read_chat_message(j, "struct PrivateMessage", m, own));
  return m;
}

Result<void> send_private_message(const SlskdClient& c, const std::string& user, const std::string& text) {
  auto r = slskd_request(c, Method::Post, conversation_path(user), Json(text));
  if (!r) return std::move(r).error();
  return {};
}

Result<Json> list_conversations(const SlskdClient& c) {
  auto j = get_json(c, "/api/v0/conversations");
  if (!j) return std::move(j).error();
  if (!j->is_array())
    return api_error("malformed conversations: " + invalid_type(*j, "a sequence").message());
  // Sorting makes the result independent of the order in which the daemon wrote the members.
  return with_sorted_keys(*j);
}

Result<std::vector<PrivateMessage>> conversation_messages(const SlskdClient& c, const std::string& user) {
  auto j = get_json(c, conversation_path(user) + "/messages");
  if (!j) return std::move(j).error();
  if (!j->is_array()) return api_error("malformed conversation: " + invalid_type(*j, "a sequence").message());
  std::vector<PrivateMessage> out;
  out.reserve(j->size());
  for (const auto& el : *j) {
    auto m = private_message_from_json(el);
    // One unreadable message fails the whole conversation; the ones already read are discarded.
    if (!m) return api_error("malformed conversation: " + m.error().message());
    out.push_back(std::move(m).value());
  }
  return out;
}

Result<void> acknowledge_private_message(const SlskdClient& c, const std::string& user, int64_t id) {
  auto r = slskd_request(c, Method::Put, conversation_path(user) + "/" + std::to_string(id));
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace tb::slsk
