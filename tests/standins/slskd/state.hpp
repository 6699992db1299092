// The stand-in daemon's state: searches, transfers, rooms, conversations, events, the scenario that
// scripts the peers, and the request log. One mutex guards it all; a ticker thread moves searches and
// transfers along the way the real daemon's background work would. The members of each topic are
// defined in the topic's file beside its routes (searches.cpp, transfers.cpp, rooms.cpp, ...).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string now_iso();
std::string new_guid();
bool is_guid(const std::string& s);
long ms_since(Clock::time_point t);
// The build this daemon reports: the text of `standin-version` beside the executable (so a release
// archive built for an update test reports its own version), else "0.26.0.0".
const std::string& daemon_version();

struct Search {
  std::string id, text;
  int token = 0;
  std::string state = "InProgress";
  std::string started_at;
  std::optional<std::string> ended_at;
  int response_limit = 250;
  Clock::time_point started;
  std::vector<json> gathered;  // responses received so far (kept in memory, as the daemon does)
  json saved_responses = json::array();
  std::set<std::string> answered;  // peers that have responded
  bool cancel = false;
  std::optional<Clock::time_point> completed_at;  // "Completed" saved, responses not yet
  // "searchTimeout": the search ends after this much silence since its last response (or its start).
  std::optional<long> silence_ms;
  Clock::time_point last_response;
};

struct Transfer {
  std::string id, username, direction = "Download", filename;
  std::uint64_t size = 0, bytes = 0;
  std::string state = "Requested";
  std::string requested_at;
  std::optional<std::string> enqueued_at, started_at, ended_at, exception;
  std::optional<int> place_in_queue;
  double average_speed = 0;
  bool removed = false, cancel = false;
  int ticks = 0;
};

struct Room {
  bool joined = false;
  std::vector<std::string> users;
  std::vector<json> messages;
};

struct Message {
  int id;
  std::string timestamp, username, direction, message;
  bool acknowledged = false;
  bool replayed = false;
};

struct Event {
  std::string id, timestamp, type, data;
};

struct Options {
  int port = 5030;
  std::string api_key;  // empty with authentication disabled
  bool auth_disabled = false;
  std::string downloads, incomplete, app_dir;
  std::vector<std::string> shares;
  std::vector<std::string> share_filters;  // shares.filters: files whose path matches one are not offered
  int download_slots = 1000;               // downloads moving data at once; the others wait "Queued, Locally"
  std::string username, password;
  bool credentials_ok = false;
  std::vector<std::string> rooms;  // `rooms:` of slskd.yml, joined at each login
};

class State {
 public:
  State(Options opts, json scenario);

  std::mutex m;
  Options opts;
  json scenario;
  std::map<std::string, Search> searches;
  // Records deleted by DELETE: the network search behind one goes on (and holds its slot) until it ends.
  std::map<std::string, Search> deleted;
  std::vector<Transfer> transfers;
  std::map<std::string, Room> rooms;
  std::map<std::string, std::vector<Message>> conversations;
  std::vector<Event> events;  // oldest first
  // Private messages the server holds until the next login (user, text); kept across restarts.
  std::vector<std::pair<std::string, std::string>> pending_private;
  json log = json::array();
  int next_token = 1000, next_message_id = 1;
  Clock::time_point started = Clock::now();
  std::atomic<bool> busy_search{false};
  std::atomic<int> enqueues_in_flight{0};
  std::atomic<bool> stopping{false};
  std::condition_variable released;  // wakes hung requests at the end
  bool release_hangs = false;
  bool disconnected = false;                     // the server connection dropped (POST /__test/server)
  Clock::time_point connecting_since = started;  // the start, or the last restored server connection

  // The scenario's member, or null.
  const json& sc(const char* key) const;
  const json& peer(const std::string& name) const;
  bool peer_online(const std::string& name) const;
  bool logged_in() const;
  // The server connection as /server reports it: "Disconnected", "Connecting", "Connected, LoggingIn"
  // or "Connected, LoggedIn".
  std::string server_state() const;
  // The real daemon's moments unless the scenario sets them: the login about 1.5 s after the start (or a
  // restored connection), a finished download's move out of the incomplete folder 400 ms after its last
  // byte. `instant: true` turns both off for a test that needs an instant daemon.
  bool instant() const;
  long login_delay_ms() const;
  long move_delay_ms() const;
  int tick_ms() const;

  // Moves searches, transfers and scheduled messages along, and saves what the daemon keeps in its
  // databases when it changed. Caller holds `m`.
  void tick();
  // What the login or the loss of the server connection brings (the replays, the held messages, the
  // event), once, at the first moment it is seen: a request that finds the daemon logged in must not
  // come before them, as it could between two ticks. Caller holds `m`.
  void follow_login();
  // What survives a restart (transfers, conversations, events), in <app-dir>/data/standin.json.
  void load();
  void save();
  bool dirty = false;
  int running() const { return running_searches(); }
  void add_event(const std::string& type, const json& data);
  // Delivered only to a joined room (false otherwise); the sender joins the room's users.
  bool receive_room_message(const std::string& room, const std::string& user, const std::string& text);
  void receive_private_message(const std::string& user, const std::string& text);
  // rooms.cpp: the chat network shared with other stand-ins (scenario `network`): what this user says
  // or does in a room goes out to them, and what they say comes in at each tick.
  void network_send(const std::string& kind, const std::string& room, const std::string& text = {});
  void network_receive();
  // rooms.cpp, at each tick: at a login the configured rooms are joined (those joined through the API
  // live in memory only, so a restarted daemon has none of them), then the network's news comes in.
  void tick_rooms();
  // Joins a room as the API's POST does: answers the room, or null when the server refuses it.
  std::optional<json> join_room(const std::string& name);

  json search_json(const Search& s, bool include_responses) const;
  json transfer_json(const Transfer& t) const;
  json room_json(const std::string& name, const Room& r) const;
  json message_json(const Message& msg) const;

 private:
  void tick_search(Search& s);
  int running_searches() const;
  void tick_transfer(Transfer& t);
  // uploads.cpp: starts the scenario's `uploads` (peers downloading from the user) once their time has
  // come; they move on as transfers do, at the downloading peer's pace.
  void tick_uploads();
  void write_download(const Transfer& t);
  // Moves the finished downloads whose move is due (each waits move_delay_ms after its last byte).
  void tick_moves();
  void write_partial(const Transfer& t, std::uint64_t from, std::uint64_t to);
  std::string file_content(const Transfer& t, std::uint64_t from, std::uint64_t to) const;
  std::filesystem::path incomplete_file(const Transfer& t) const;
  json response_for(const std::string& peer, const std::string& query) const;
  std::set<size_t> delivered_;  // scheduled scenario messages already delivered (kept across restarts)
  bool was_logged_in_ = false;
  std::optional<std::uintmax_t> network_read_;  // how far the shared network's log has been read
  bool rooms_logged_in_ = false;                // the login the configured rooms were joined at
  // Within one tick: downloads holding a download slot, and whether one waiting locally was left
  // waiting (those after it wait too, in their order).
  int busy_slots_ = 0;
  bool local_queue_blocked_ = false;
  // Finished downloads still in the incomplete folder: transfer id and when the move is due.
  std::vector<std::pair<std::string, Clock::time_point>> moves_;
};

}  // namespace standin
