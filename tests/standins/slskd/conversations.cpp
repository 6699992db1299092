// Private conversations: messages in and out, acknowledgement, and the events for received ones.
#include "daemon.hpp"

namespace standin {

// s[1] is the other user's name and s[2] either "messages" or a message id. The segment count and
// the method pick the branch; what fits none ends in the 404 at the bottom.
void Daemon::conversations(const httplib::Request& req, httplib::Response& res,
                           const std::vector<std::string>& s) {
  const std::string& m = req.method;
  auto summary = [&](const std::string& u, const std::vector<standin::Message>& msgs, bool with_messages) {
    int unack = 0;
    json list = json::array();
    for (const auto& msg : msgs) {
      // Only received messages count: two unacknowledged "In" and one "Out" give 2.
      if (!msg.acknowledged && msg.direction == "In") ++unack;
      list.push_back(st_.message_json(msg));
    }
    json j = {{"username", u},
              {"isActive", true},
              {"unAcknowledgedMessageCount", unack},
              {"hasUnAcknowledgedMessages", unack > 0}};
    if (with_messages) j["messages"] = list;
    return j;
  };
  if (s.size() == 1 && m == "GET") {
    json out = json::array();
    for (const auto& [u, msgs] : st_.conversations) out.push_back(summary(u, msgs, false));
    return send_json(res, 200, out);
  }
  if (s.size() < 2) return send_empty(res, 404);
  const std::string& u = s[1];
  // Looked up with find(), since operator[] would create an empty conversation for any name asked
  // about.
  auto it = st_.conversations.find(u);
  if (s.size() == 2 && m == "GET") {
    if (it == st_.conversations.end()) return send_empty(res, 404);
    return send_json(res, 200, summary(u, it->second, query_true(req, "includeMessages")));
  }
  if (s.size() == 2 && m == "POST") {
    auto text = json_string_body(req);
    if (!text || text->empty()) return send_text(res, 400, "A message is required");
    // Sending opens the conversation if there is none. The user's own message is stored as
    // acknowledged, and its id comes from the counter that received ones use too.
    st_.conversations[u].push_back({st_.next_message_id++, standin::now_iso(), u, "Out", *text, true});
    return send_empty(res, 201);
  }
  if (s.size() == 2 && (m == "PUT" || m == "DELETE")) {
    if (it == st_.conversations.end()) return send_empty(res, 404);
    for (auto& msg : it->second) msg.acknowledged = true;
    if (m == "DELETE") st_.conversations.erase(it);
    return send_empty(res, m == "PUT" ? 200 : 204);
  }
  if (s.size() == 3 && s[2] == "messages" && m == "GET") {
    if (it == st_.conversations.end()) return send_empty(res, 404);
    json out = json::array();
    const bool unack_only = query_true(req, "unAcknowledgedOnly");
    // Keeps the last 100: of 250 messages it starts at index 150. The size test is needed because
    // the unsigned subtraction would wrap for a shorter list. The filter runs inside this window,
    // so an older unacknowledged message is not listed.
    size_t from = it->second.size() > 100 ? it->second.size() - 100 : 0;
    for (size_t i = from; i < it->second.size(); ++i)
      if (!unack_only || !it->second[i].acknowledged) out.push_back(st_.message_json(it->second[i]));
    return send_json(res, 200, out);
  }
  if (s.size() == 3 && m == "PUT") {
    if (it == st_.conversations.end()) return send_empty(res, 404);
    // Ids are compared as text, so a segment that is no number needs no parsing and just ends in
    // 404.
    for (auto& msg : it->second)
      if (std::to_string(msg.id) == s[2]) {
        msg.acknowledged = true;
        return send_empty(res, 200);
      }
    return send_empty(res, 404);
  }
  send_empty(res, 404);
}

json State::message_json(const Message& msg) const {
  return {{"timestamp", msg.timestamp}, {"id", msg.id},           {"username", msg.username},
          {"direction", msg.direction}, {"message", msg.message}, {"isAcknowledged", msg.acknowledged},
          {"wasReplayed", msg.replayed}};
}

void State::receive_private_message(const std::string& user, const std::string& text) {
  // The server holds a message for a user who is not logged in and delivers it at the next login. The
  // login as last seen decides, so a login made just now replays what came before it, not this one.
  follow_login();
  if (!was_logged_in_) {
    // Only sender and text are kept while waiting; id, timestamp and event are not made yet.
    pending_private.push_back({user, text});
    dirty = true;
    return;
  }
  Message msg{next_message_id++, now_iso(), user, "In", text};
  conversations[user].push_back(msg);
  // The event carries the same message id and timestamp as the stored message, because both come
  // from this one msg.
  add_event("PrivateMessageReceived", {{"version", 0}, {"message", message_json(msg)}});
}

}  // namespace standin
