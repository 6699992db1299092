#include "tb/slsk/events.hpp"

#include <set>

#include "client/json_read.hpp"

namespace tb::slsk {

using namespace detail;

namespace {

Result<EventRecord> event_from_json(const Json& j) {
  if (!j.is_object()) return invalid_type(j, "struct EventRecord");
  EventRecord e;
  struct Field {
    const char* key;
    std::string* out;
  };
  const Field fields[] = {{"timestamp", &e.timestamp}, {"type", &e.type}, {"data", &e.data}, {"id", &e.id}};
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) return missing_field(f.key);
    TB_TRY_ASSIGN(*f.out, read_string(*it));
  }
  return e;
}

// The message object of an event's data: nested under "message" beside the version, or the data itself.
Result<Json> event_message(std::string_view data) {
  TB_TRY_ASSIGN(Json j, parse_strict_json(data));
  if (j.is_object()) {
    auto m = j.find("message");
    if (m != j.end() && m->is_object()) return *m;
  }
  return j;
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  auto check = [&](int, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (ev == Json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == Json::parse_event_t::key && !open.empty()) {
      if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), check, false);
  if (j.is_discarded()) return Error("expected one JSON value");
  if (repeated) return Error("duplicate field in object");
  return j;
}

Result<std::vector<EventRecord>> list_events(const SlskdClient& c, uint64_t offset, uint32_t limit) {
  auto j = get_json(c, "/api/v0/events?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
  if (!j) return std::move(j).error();
  if (!j->is_array()) return api_error("malformed events: " + invalid_type(*j, "a sequence").message());
  std::vector<EventRecord> out;
  out.reserve(j->size());
  for (const auto& el : *j) {
    auto e = event_from_json(el);
    if (!e) return api_error("malformed events: " + e.error().message());
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<RoomMessage> read_room_message_event(std::string_view data) {
  TB_TRY_ASSIGN(Json j, event_message(data));
  RoomMessage m;
  auto own = [&m](const std::string& k, const Json& v) -> Result<void> {
    if (k == "roomName") {
      TB_TRY_ASSIGN(m.room_name, read_string(v));
    } else if (k == "self" && !v.is_null()) {
      TB_TRY_ASSIGN(m.self, read_bool(v));
    }
    return {};
  };
  TB_TRY(read_chat_message(j, "struct RoomMessage", m, own));
  return m;
}

Result<PrivateMessage> read_private_message_event(std::string_view data) {
  TB_TRY_ASSIGN(Json j, event_message(data));
  return private_message_from_json(j);
}

}  // namespace tb::slsk
