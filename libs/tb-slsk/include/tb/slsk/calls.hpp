// The named daemon calls shared by the background tasks and the Soulseek commands: downloads (list,
// cancel, remove), uploads (list), chat rooms (join, leave, post), server state and version.
// Each is one fixed request through slskd_request/get_json plus the reading of its answer; none keeps
// state or takes a lock. User data in a path goes through encode_path_segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/slsk/client.hpp"

namespace tb::slsk {

// One transfer as the daemon reports it.
struct Transfer {
  std::string id;
  std::string username;  // the record's own member, never the enclosing group's
  std::string filename;  // the full path on the peer
  std::uint64_t size = 0;
  std::uint64_t bytes_transferred = 0;  // "bytesTransferred", 0 when absent
  double average_speed = 0.0;           // "averageSpeed", bytes/s, 0.0 when absent
  std::string state;                    // the daemon's flags, e.g. "Completed, Succeeded"
  std::optional<std::string> exception;
  std::optional<std::int32_t> place_in_queue;  // "placeInQueue"
};

// The nine members in order, absent optionals as null (the uploads list hands this to the interface).
Json to_json(const Transfer& t);

// Reads one record; on failure the reader's message ("missing field `id`", "invalid type: …, expected
// u64", …).
Result<Transfer> transfer_from_json(const Json& j);

// Flattens the daemon's grouped list (users → directories → files, or flat records) in reply order.
// Fails with Api "transfers: expected an array" or "malformed transfer row: <reader's message>".
tb::Result<std::vector<Transfer>> read_transfer_list(const Json& j);

// GET /api/v0/transfers/downloads, flattened.
tb::Result<std::vector<Transfer>> list_downloads(const SlskdClient& c,
                                                 std::chrono::milliseconds timeout = kDefaultRequestTimeout);
// GET /api/v0/transfers/uploads, flattened.
tb::Result<std::vector<Transfer>> list_uploads(const SlskdClient& c);

// DELETE /api/v0/transfers/downloads/{user}/{id}: asks the daemon to cancel. The daemon cancels later
// and keeps the record listed ("Completed, Cancelled") until it is removed.
tb::Result<void> cancel_download(const SlskdClient& c, const std::string& user, const std::string& id);
// DELETE …/{user}/{id}?remove=true: takes an ended transfer off the list. The daemon ignores it for a
// transfer whose state does not yet hold "Completed".
tb::Result<void> remove_download(const SlskdClient& c, const std::string& user, const std::string& id);
// Cancel, wait (polling every 250 ms, at most `wait`) until the transfer's state holds "Completed" or the
// daemon no longer knows it, then remove it. Fails with Timeout when the cancel has not completed in time.
tb::Result<void> cancel_and_remove_download(const SlskdClient& c, const std::string& user,
                                            const std::string& id,
                                            std::chrono::milliseconds wait = std::chrono::seconds(10));

// POST /api/v0/rooms/joined/{room}/messages with the text as a JSON string.
tb::Result<void> send_room_message(const SlskdClient& c, const std::string& room, const std::string& text);
// POST /api/v0/rooms/joined with the name as a JSON string: the room object, or null when the daemon
// answered a room already joined (200, empty body). Other non-JSON bodies fail with Api
// "invalid join response: …".
tb::Result<Json> join_room(const SlskdClient& c, const std::string& room);
// DELETE /api/v0/rooms/joined/{room}.
tb::Result<void> leave_room(const SlskdClient& c, const std::string& room);

// GET /api/v0/server, as sent ("state" holds "Connected"/"LoggedIn"; "address" is absent offline).
tb::Result<Json> get_server_state(const SlskdClient& c);
// GET /api/v0/application/version: the text ("0.26.0.0"); any other JSON value fails with Api
// "version endpoint returned non-string: <compact JSON>".
tb::Result<std::string> get_slskd_version(const SlskdClient& c);

}  // namespace tb::slsk
