// The daemon's event list and the chat messages carried in its events. The daemon lists its events newest
// first; each record's `data` is JSON text that nests the message beside a version
// ({"version":0,"message":{...}}); the flat form (the message's members at the top) is read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/http.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/client.hpp"
#include "tb/slsk/conversations.hpp"

namespace tb::slsk {

struct EventRecord {
  std::string timestamp;  // as the daemon writes it; not interpreted
  std::string type;       // "RoomMessageReceived", "PrivateMessageReceived", ...
  std::string data;       // JSON text
  std::string id;         // the daemon's id of the event
};

// How long one answer of the event list may be. The list holds strangers' messages of any length: a
// longer answer fails (Http, transport failure TooLarge) instead of being held in memory.
inline constexpr size_t kEventsAnswerLimit = tb::http::kJsonAnswerLimit;

// GET /api/v0/events?offset=&limit=: the records in the daemon's order. An answer that is not an array of
// records with the four members as strings fails with Api "malformed events: <reader's message>".
// With `total`, the daemon's count of events (its X-Total-Count header) is stored there, or none.
Result<std::vector<EventRecord>> list_events(const SlskdClient& c, uint64_t offset, uint32_t limit,
                                             std::optional<uint64_t>* total = nullptr);

// Whether a failure of list_events is the answer's own (too long to hold, or not a list of records)
// rather than the daemon's or the connection's: one unreadable event makes every page holding it fail so.
bool unreadable_events(const tb::Error& e) noexcept;

// The body of a DownloadFileComplete event: where the daemon put the finished file, for which transfer.
struct DownloadFileComplete {
  std::string local_filename;   // "localFilename": the file's final path
  std::string remote_filename;  // "remoteFilename"
  std::string transfer_id;      // "transfer"."id"
  std::string username;         // "transfer"."username"
};
Result<DownloadFileComplete> read_download_complete_event(std::string_view data);

// The body of a RoomMessageReceived event.
struct RoomMessage {
  std::string timestamp;
  std::string username;   // the sender
  std::string message;    // the text
  std::string room_name;  // "roomName", empty when absent
  std::optional<bool> self;
};

// Read strictly: one JSON value with white space around it, no key given twice, the required members
// present with their types. Fails with the reader's message.
Result<RoomMessage> read_room_message_event(std::string_view data);
Result<PrivateMessage> read_private_message_event(std::string_view data);

// One JSON value, white space around it allowed; fails on anything else, and on an object that gives a
// key twice (the daemon never does; a reader that kept either value would be guessing).
Result<Json> parse_strict_json(std::string_view text);

}  // namespace tb::slsk
