/*
 * Fetches pages of the daemon's event log and reads the payloads of three event types. list_events
 * checks only the outer records and leaves each one's `data` as text; the caller hands that text
 * to the reader for its type. Those readers share event_message, which parses strictly and finds
 * the object that holds the message. unreadable_events tells a caller whether a failed page was an
 * answer that could not be used.
 */
#include "tb/slsk/events.hpp"

#include <strings.h>

#include <charconv>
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
  // Stops at the first problem in this order, whether a key is missing or has the wrong type.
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
    // The type test tells two shapes apart: {"version":0,"message":{…}} yields the inner object,
    // while a bare chat message {"message":"hi"} has text under the same key and is returned
    // whole.
    if (m != j.end() && m->is_object()) return *m;
  }
  return j;
}

}  // namespace

// The parser itself accepts repeated keys, so a callback watches for them with one set of names
// per open object. {"a":{"x":1},"x":2} passes because the two x belong to different objects;
// {"x":1,"x":2} fails.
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
    // Returning false would drop the value from the result, so repeats are only noted and reported
    // after parsing.
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), check, false);
  if (j.is_discarded()) return Error("expected one JSON value");
  if (repeated) return Error("duplicate field in object");
  return j;
}

Result<std::vector<EventRecord>> list_events(const SlskdClient& c, uint64_t offset, uint32_t limit,
                                             std::optional<uint64_t>* total) {
  const std::string path =
      "/api/v0/events?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit);
  // These answers have their own size limit; exceeding it is the TooLarge failure that
  // unreadable_events looks for.
  auto reply = slskd_request(c, Method::Get, path, std::nullopt, kDefaultRequestTimeout, kEventsAnswerLimit);
  if (!reply) return std::move(reply).error();
  if (total) {
    // Cleared first, so a missing or unreadable header leaves no count from an earlier call.
    total->reset();
    for (const auto& h : reply->headers) {
      // Header names are compared without regard to case, as HTTP requires.
      if (::strcasecmp(h.name.c_str(), "X-Total-Count") != 0) continue;
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
      // The whole value must be a number that fits: "12" is taken, while "12a", an empty value or
      // an overflow leaves the total unset without failing the call.
      if (ec == std::errc() && end == h.value.data() + h.value.size()) *total = n;
      break;
    }
  }
  // Repeated keys are not refused here; only the payload readers use the strict parser.
  Json parsed = Json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded())
    return api_error("invalid JSON response from " + path + ": " + decoding_error_text(reply->url));
  if (!parsed.is_array())
    return api_error("malformed events: " + invalid_type(parsed, "a sequence").message());
  std::vector<EventRecord> out;
  out.reserve(parsed.size());
  for (const auto& el : parsed) {
    auto e = event_from_json(el);
    if (!e) return api_error("malformed events: " + e.error().message());
    out.push_back(std::move(e).value());
  }
  return out;
}

// True when an answer came but was too large or malformed. A refusing status such as 500 or a
// failed connection gives false.
bool unreadable_events(const tb::Error& e) noexcept {
  const auto kind = error_kind(e);
  if (kind == ErrorKind::Http) return error_transport(e) == tb::http::FailureKind::TooLarge;
  return kind == ErrorKind::Api && error_status(e) == 0;
}

// Takes just the id and user name from the nested transfer and ignores its other members, so an
// oddity elsewhere in it does not fail the event.
Result<DownloadFileComplete> read_download_complete_event(std::string_view data) {
  TB_TRY_ASSIGN(Json j, event_message(data));
  if (!j.is_object()) return invalid_type(j, "struct DownloadFileComplete");
  DownloadFileComplete d;
  auto text_of = [](const Json& obj, const char* key, std::string& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end()) return missing_field(key);
    TB_TRY_ASSIGN(out, read_string(*it));
    return {};
  };
  TB_TRY(text_of(j, "localFilename", d.local_filename));
  TB_TRY(text_of(j, "remoteFilename", d.remote_filename));
  auto t = j.find("transfer");
  if (t == j.end()) return missing_field("transfer");
  if (!t->is_object()) return invalid_type(*t, "struct Transfer");
  TB_TRY(text_of(*t, "id", d.transfer_id));
  TB_TRY(text_of(*t, "username", d.username));
  return d;
}

Result<RoomMessage> read_room_message_event(std::string_view data) {
  TB_TRY_ASSIGN(Json j, event_message(data));
  RoomMessage m;
  auto own = [&m](const std::string& k, const Json& v) -> Result<void> {
    if (k == "roomName") {
      TB_TRY_ASSIGN(m.room_name, read_string(v));
    } else if (k == "self" && !v.is_null()) {
      // A null "self" is skipped and keeps the initial value, whereas a null "roomName" goes to
      // read_string.
      TB_TRY_ASSIGN(m.self, read_bool(v));
    }
    return {};
  };
  TB_TRY(read_chat_message(j, "struct RoomMessage", m, own));
  return m;
}

// Uses the conversation reader, so an event and a fetched conversation give the same message the
// same fields.
Result<PrivateMessage> read_private_message_event(std::string_view data) {
  TB_TRY_ASSIGN(Json j, event_message(data));
  return private_message_from_json(j);
}

}  // namespace tb::slsk
