/*
 * Reads the daemon's transfer lists into Transfer values and sends one-request commands for
 * downloads, chat rooms and server facts. A list goes from get_json through read_transfer_list,
 * which unpacks the daemon's grouping, to transfer_from_json for each row. Commands that need no
 * answer pass their reply to drop, which keeps only the error. Nothing is remembered between
 * calls, so each result is the daemon's state at that moment.
 */
#include "tb/slsk/calls.hpp"

#include "client/json_read.hpp"
#include "tb/slsk/downloads.hpp"

namespace tb::slsk {

using namespace detail;

// Writes the keys transfer_from_json looks up, all nine every time, even when the two optional
// values are empty.
Json to_json(const Transfer& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["username"] = t.username;
  j["filename"] = t.filename;
  j["size"] = t.size;
  j["bytesTransferred"] = t.bytes_transferred;
  j["averageSpeed"] = tb::json::f64(t.average_speed);
  j["state"] = t.state;
  j["exception"] = tb::json::opt(t.exception);
  j["placeInQueue"] = tb::json::opt(t.place_in_queue);
  return j;
}

// Only "bytesTransferred" and "averageSpeed" may be left out without being optional values; they
// then keep the defaults of Transfer. A wrong type is reported before a missing member: with a bad
// "size" and no "id", the error is about "size".
Result<Transfer> transfer_from_json(const Json& j) {
  if (!j.is_object()) return invalid_type(j, "struct Transfer");
  Transfer t;
  const auto member = [&](const char* k) -> const Json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  // Members of the wrong type first, in field order; then the first missing required member.
  const Json *id = member("id"), *user = member("username"), *file = member("filename"),
             *size = member("size"), *bytes = member("bytesTransferred"), *speed = member("averageSpeed"),
             *state = member("state"), *exc = member("exception"), *place = member("placeInQueue");
  if (id) {
    TB_TRY_ASSIGN(t.id, read_string(*id));
  }
  if (user) {
    TB_TRY_ASSIGN(t.username, read_string(*user));
  }
  if (file) {
    TB_TRY_ASSIGN(t.filename, read_string(*file));
  }
  if (size) {
    TB_TRY_ASSIGN(t.size, read_u64(*size));
  }
  if (bytes) {
    TB_TRY_ASSIGN(t.bytes_transferred, read_u64(*bytes));
  }
  if (speed) {
    TB_TRY_ASSIGN(t.average_speed, read_f64(*speed));
  }
  if (state) {
    TB_TRY_ASSIGN(t.state, read_string(*state));
  }
  // A null here counts as a missing key. The members above get no such test, so their nulls go to
  // the type readers.
  if (exc && !exc->is_null()) {
    TB_TRY_ASSIGN(t.exception, read_string(*exc));
  }
  if (place && !place->is_null()) {
    TB_TRY_ASSIGN(t.place_in_queue, read_i32(*place));
  }
  if (!id) return missing_field("id");
  if (!user) return missing_field("username");
  if (!file) return missing_field("filename");
  if (!size) return missing_field("size");
  if (!state) return missing_field("state");
  return t;
}

// Flattens the list in order. An element {"directories":[{"files":[a,b]}]} yields a and b, and an
// element with a string "id" is itself a row. One malformed row fails the whole list, so callers
// never get a partial one.
tb::Result<std::vector<Transfer>> read_transfer_list(const Json& j) {
  if (!j.is_array()) return api_error("transfers: expected an array");
  std::vector<Transfer> out;
  std::optional<tb::Error> bad;
  const auto take = [&](const Json& rec) {
    // Keeps the first error: the nested loops below run on after a failure, and later rows must
    // neither replace it nor be added.
    if (bad) return;
    auto t = transfer_from_json(rec);
    if (!t) {
      bad = api_error("malformed transfer row: " + t.error().message());
      return;
    }
    out.push_back(std::move(t).value());
  };
  for (const auto& el : j) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    // Anything but a string "id" sends the element to the group search, where it adds nothing
    // unless it holds a "directories" or "files" array.
    if (id != el.end() && id->is_string()) {
      take(el);
      continue;
    }
    // A group: a user's directories, each with its files (or files directly).
    for (const char* key : {"directories", "files"}) {
      auto m = el.find(key);
      if (m == el.end() || !m->is_array()) continue;
      for (const auto& item : *m) {
        // The object test comes first because a non-object has no members to find; `files` is then
        // only a placeholder, and the next condition stops before using it.
        auto files = item.is_object() ? item.find("files") : item.end();
        if (item.is_object() && files != item.end() && files->is_array()) {
          for (const auto& rec : *files) take(rec);
        } else {
          // Reached by files listed directly and by any item without a "files" array. The latter
          // is read as a row too, so a stray number or an incomplete directory fails the list,
          // while an empty "files" array simply adds nothing.
          take(item);
        }
      }
    }
    if (bad) break;
  }
  if (bad) return std::move(*bad);
  return out;
}

namespace {

tb::Result<std::vector<Transfer>> list_transfers(const SlskdClient& c, const char* path,
                                                 std::chrono::milliseconds timeout = kDefaultRequestTimeout) {
  auto j = get_json(c, path, timeout);
  if (!j) return std::move(j).error();
  return read_transfer_list(*j);
}

// slskd_request has already turned statuses outside 200-299 into errors, so whatever arrives here
// as a reply is a success.
tb::Result<void> drop(tb::Result<SlskdReply> r) {
  if (!r) return std::move(r).error();
  return {};
}

// Both parts are encoded separately, so a slash inside a user name becomes %2F and does not split
// the path.
std::string download_path(const std::string& user, const std::string& id) {
  return "/api/v0/transfers/downloads/" + encode_path_segment(user) + "/" + encode_path_segment(id);
}

}  // namespace

tb::Result<std::vector<Transfer>> list_downloads(const SlskdClient& c, std::chrono::milliseconds timeout) {
  return list_transfers(c, "/api/v0/transfers/downloads", timeout);
}

tb::Result<std::vector<Transfer>> list_uploads(const SlskdClient& c) {
  return list_transfers(c, "/api/v0/transfers/uploads");
}

tb::Result<void> cancel_download(const SlskdClient& c, const std::string& user, const std::string& id) {
  return drop(slskd_request(c, Method::Delete, download_path(user, id)));
}

tb::Result<void> remove_download(const SlskdClient& c, const std::string& user, const std::string& id) {
  // The query is added after encoding; passed through encode_path_segment, its '?' would become
  // %3F and part of the id.
  return drop(slskd_request(c, Method::Delete, download_path(user, id) + "?remove=true"));
}

tb::Result<void> cancel_and_remove_download(const SlskdClient& c, const std::string& user,
                                            const std::string& id, std::chrono::milliseconds wait) {
  // A failed cancel ends the call at once, before any waiting or removal.
  if (auto r = cancel_download(c, user, id); !r) return std::move(r).error();
  // The daemon cancels asynchronously and removes only what has ended.
  return remove_download_when_ended(c, user, id, wait);
}

// The body is one JSON string, not an object: hi is sent as "hi", quotes included.
tb::Result<void> send_room_message(const SlskdClient& c, const std::string& room, const std::string& text) {
  return drop(slskd_request(c, Method::Post,
                            "/api/v0/rooms/joined/" + encode_path_segment(room) + "/messages", Json(text)));
}

// A null result therefore means success without room details, and callers must not read members
// from it unchecked. The empty body is accepted with status 200 only; with another 2xx status it
// fails as invalid JSON.
tb::Result<Json> join_room(const SlskdClient& c, const std::string& room) {
  auto r = slskd_request(c, Method::Post, "/api/v0/rooms/joined", Json(room));
  if (!r) return std::move(r).error();
  // A room already joined is answered 200 with nothing in the body: joined all the same.
  if (r->status == 200 && r->body.find_first_not_of(" \t\r\n") == std::string::npos) return Json(nullptr);
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return api_error("invalid join response: " + decoding_error_text(r->url));
  return j;
}

tb::Result<void> leave_room(const SlskdClient& c, const std::string& room) {
  return drop(slskd_request(c, Method::Delete, "/api/v0/rooms/joined/" + encode_path_segment(room)));
}

tb::Result<Json> get_server_state(const SlskdClient& c) {
  return get_json(c, "/api/v0/server");
}

tb::Result<std::string> get_slskd_version(const SlskdClient& c) {
  auto j = get_json(c, "/api/v0/application/version");
  if (!j) return std::move(j).error();
  // The unexpected value is put in the message, so the error shows what was answered.
  if (!j->is_string()) return api_error("version endpoint returned non-string: " + tb::json::dump(*j));
  return j->get<std::string>();
}

}  // namespace tb::slsk
