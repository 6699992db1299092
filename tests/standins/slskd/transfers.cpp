// Transfers: the REST paths, enqueueing with the daemon's limits, and each transfer's way through the
// daemon's states to the file written under the download folder.
#include "daemon.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace standin {

namespace {

// The folder and leaf of a peer's path ("Music\\Artist\\Album\\01.flac" → "Album", "01.flac").
std::pair<std::string, std::string> split_remote(const std::string& p) {
  // Either slash counts as a separator, and only the last folder of the path survives; a name
  // without any separator yields an empty folder, which leaves the file directly in the base
  // folder when the two parts are joined to a path.
  auto cut = p.find_last_of("\\/");
  std::string leaf = cut == std::string::npos ? p : p.substr(cut + 1);
  std::string dir = cut == std::string::npos ? "" : p.substr(0, cut);
  auto cut2 = dir.find_last_of("\\/");
  return {cut2 == std::string::npos ? dir : dir.substr(cut2 + 1), leaf};
}

}  // namespace

json Daemon::grouped(const std::string& direction, bool include_removed, const std::string& only_user) {
  json users = json::array();
  // The maps sort by key, so the order in which users and directories first appear in the transfer
  // list is kept separately in these vectors and drives the output below.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, json>> by_user;  // user → directory → files
  std::map<std::string, std::vector<std::string>> dir_order;
  for (const auto& t : st_.transfers) {
    if (t.direction != direction || (t.removed && !include_removed)) continue;
    if (!only_user.empty() && t.username != only_user) continue;
    // This test has to come before by_user[t.username], which creates the entry; the same holds
    // for dirs.count(dir) and dirs[dir] further down.
    if (!by_user.count(t.username)) order.push_back(t.username);
    // Unlike split_remote, this keeps the whole remote folder as the group key and cuts at
    // backslashes only: "Music\Artist\01.flac" goes under "Music\Artist".
    auto cut = t.filename.find_last_of('\\');
    std::string dir = cut == std::string::npos ? "" : t.filename.substr(0, cut);
    auto& dirs = by_user[t.username];
    if (!dirs.count(dir)) dir_order[t.username].push_back(dir), dirs[dir] = json::array();
    dirs[dir].push_back(st_.transfer_json(t));
  }
  for (const auto& u : order) {
    json dirs = json::array();
    for (const auto& d : dir_order[u])
      dirs.push_back({{"directory", d}, {"fileCount", by_user[u][d].size()}, {"files", by_user[u][d]}});
    users.push_back({{"username", u}, {"directories", dirs}});
  }
  return users;
}

void Daemon::transfers(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s,
                       std::unique_lock<std::mutex>& lock) {
  const std::string& m = req.method;
  // s must hold at least two path segments, as s[1] is read before its size is checked.
  const std::string dir = s[1] == "downloads" ? "Download" : s[1] == "uploads" ? "Upload" : "";
  if (dir.empty()) return send_empty(res, 404);
  if (s.size() == 2 && m == "GET")
    return send_json(res, 200, grouped(dir, query_true(req, "includeRemoved"), ""));
  // This route must stay ahead of the four-segment routes below, which would read "all" as a user
  // and "completed" as a transfer id. Records are only flagged, so includeRemoved can still list
  // them.
  if (s.size() == 4 && s[2] == "all" && s[3] == "completed" && m == "DELETE") {
    for (auto& t : st_.transfers)
      if (t.direction == dir && t.state.rfind("Completed", 0) == 0) t.removed = true;
    return send_empty(res, 204);
  }
  if (s.size() == 3 && m == "GET") {
    // Filtering by one user leaves at most one group, hence g[0]. Removed records are left out, so
    // a user with nothing but removed transfers gets a 404.
    json g = grouped(dir, false, s[2]);
    if (g.empty()) return send_empty(res, 404);
    return send_json(res, 200, g[0]);
  }
  if (s.size() == 3 && m == "POST" && dir == "Download") return enqueue(req, res, s[2], lock);
  if (s.size() >= 4) {
    // The removed flag is not looked at here, so a record taken off the list can still be fetched
    // by its id.
    auto it = std::find_if(st_.transfers.begin(), st_.transfers.end(), [&](const standin::Transfer& t) {
      return t.direction == dir && t.username == s[2] && t.id == s[3];
    });
    if (m == "GET" && s.size() == 4) {
      if (it == st_.transfers.end()) return send_empty(res, 404);
      return send_json(res, 200, st_.transfer_json(*it));
    }
    if (m == "GET" && s.size() == 5 && s[4] == "position") {
      if (it == st_.transfers.end()) return send_empty(res, 404);
      return send_json(res, 200, it->place_in_queue.value_or(0));
    }
    if (m == "DELETE" && s.size() == 4) {
      // The form of the id is checked before its existence: a malformed id gets 400, while a
      // well-formed but unknown one gets the same 204 as a successful delete.
      if (!standin::is_guid(s[3])) return send_text(res, 400, "The value '" + s[3] + "' is not valid.");
      if (it != st_.transfers.end()) {
        // Cancelling is asynchronous; removing only takes an ended record off the list.
        if (it->state.rfind("Completed", 0) == 0) {
          if (query_true(req, "remove")) it->removed = true;
        } else {
          // Only a request to stop: tick_transfer sees the flag and ends the transfer. The
          // "remove" query has no effect on a transfer that is still running.
          it->cancel = true;
        }
      }
      return send_empty(res, 204);
    }
  }
  send_empty(res, 404);
}

void Daemon::enqueue(const httplib::Request& req, httplib::Response& res, const std::string& user,
                     std::unique_lock<std::mutex>& lock) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array and
  // so ends in the 400 below.
  json b = json::parse(req.body, nullptr, false);
  if (!b.is_array()) return send_text(res, 400, "The request body is not a list of files");
  if (b.empty()) return send_text(res, 400, "At least one file is required");
  for (const auto& f : b) {
    if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string())
      return send_text(res, 400, "A file in the list is null or has no filename");
    std::string fn = f["filename"].get<std::string>();
    // Walks the path segment by segment and compares whole segments, so "a..b" passes. For
    // "a\..\b" the first segment ends at e = 1, the next runs from a = 2 to e = 4 and is "..", so
    // the request is refused.
    for (size_t a = 0, e; a <= fn.size(); a = e + 1) {
      e = fn.find_first_of("\\/", a);
      if (e == std::string::npos) e = fn.size();
      if (fn.substr(a, e - a) == "..") return send_text(res, 400, "Paths must not contain '..'");
    }
  }
  // At most two at a time; each waits for the peer's address and a connection first.
  if (st_.enqueues_in_flight.fetch_add(1) >= 2) {
    // fetch_add returned the count before this request, so 0 and 1 get through and 2 is refused.
    // The refused request gives its increment back by hand, because Release does not exist yet at
    // this point.
    st_.enqueues_in_flight.fetch_sub(1);
    return send_json(res, 429, "Only two concurrent operations are permitted. Try again later");
  }
  // Gives the place back on every return from here on, so later exits need no cleanup of their
  // own.
  struct Release {
    State& st;
    ~Release() { st.enqueues_in_flight.fetch_sub(1); }
  } release{st_};
  int delay = st_.peer(user).is_object() ? st_.peer(user).value("lookup_delay_ms", 0) : 0;
  if (delay > 0) {
    // The caller's lock is dropped for the wait so that other threads needing it can go on. State
    // may change meanwhile, which is why the online check and the scan of transfers come after it
    // is taken again.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
  }
  if (!st_.peer_online(user))
    return send_json(res, 500, "Failed to retrieve address for user " + user + ": user is offline");
  // Duplicates are looked for before anything is queued, so one repeated name fails the whole
  // request and leaves the transfer list untouched.
  std::set<std::string> seen;
  for (const auto& f : b)
    if (!seen.insert(f["filename"].get<std::string>()).second)
      return send_json(res, 500, "Duplicate files in the request: " + f["filename"].get<std::string>());
  json enqueued = json::array(), failed = json::array();
  for (const auto& f : b) {
    std::string fn = f["filename"].get<std::string>();
    bool active = false;
    // An unfinished download of the same file from the same user blocks the new one, while a
    // finished one is flagged as removed and replaced. Uploads and removed records don't count.
    for (auto& t : st_.transfers) {
      if (t.direction != "Download" || t.username != user || t.filename != fn || t.removed) continue;
      if (t.state.rfind("Completed", 0) == 0)
        t.removed = true;  // superseded by the new request
      else
        active = true;
    }
    if (active) {
      failed.push_back(json::object());  // a value tuple: serialised without its members
      continue;
    }
    standin::Transfer t;
    t.id = standin::new_guid();
    t.username = user;
    t.filename = fn;
    // A size that is missing, negative, fractional or not a number becomes 0.
    t.size = f.contains("size") && f["size"].is_number_unsigned() ? f["size"].get<std::uint64_t>() : 0;
    t.requested_at = standin::now_iso();
    st_.transfers.push_back(t);
    enqueued.push_back(st_.transfer_json(t));
  }
  // The status is 201 even if each file ended up in "failed"; callers have to look at the two
  // lists.
  send_json(res, 201, {{"enqueued", enqueued}, {"failed", failed}});
}

// What a peer's file holds from `from` up to `to`: the bytes of its `local` file, its `bytes` text, or
// zeros; cut or padded to the size asked for. Only that stretch is read: a download of hundreds of
// megabytes grows by a step at each tick, and building the whole file each time made a tick last half
// a second.
std::string State::file_content(const Transfer& t, std::uint64_t from, std::uint64_t to) const {
  // Clamping "to" first and then "from" guarantees from <= to <= size, so the unsigned to - from
  // cannot wrap. With size 10 and a request for 12 to 20, both become 10 and the result is empty.
  to = std::min(to, t.size);
  from = std::min(from, to);
  const json& p = peer(t.username);
  std::string content;
  for (const auto& f : p.value("files", json::array())) {
    if (f.value("filename", "") != t.filename) continue;
    if (f.contains("bytes") && f["bytes"].is_string()) {
      const auto& b = f["bytes"].get_ref<const std::string&>();
      // substr throws when its start lies past the end, so a stretch beyond the text gives an
      // empty string, which is padded below.
      content = from < b.size() ? b.substr(from, to - from) : std::string();
    } else if (!f.value("local", "").empty()) {
      std::ifstream in(f.value("local", ""), std::ios::binary);
      content.assign(to - from, '\0');
      in.seekg(static_cast<std::streamoff>(from));
      in.read(content.data(), static_cast<std::streamsize>(to - from));
      content.resize(static_cast<std::size_t>(in.gcount()));  // what the file holds of the stretch
    }
  }
  // The result is always exactly to - from bytes long, with zeros where the source was short or
  // could not be read.
  content.resize(to - from, '\0');
  return content;
}

// Where a download grows while it runs: <incomplete>/<remote parent folder>/<leaf>.
fs::path State::incomplete_file(const Transfer& t) const {
  auto [dir, leaf] = split_remote(t.filename);
  return fs::path(opts.incomplete) / dir / leaf;
}

void State::write_partial(const Transfer& t, std::uint64_t from, std::uint64_t to) {
  const fs::path file = incomplete_file(t);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::string content = file_content(t, from, to);
  // Opening for both reading and writing keeps the bytes of earlier steps, but fails if the file
  // does not exist yet; only then does the truncating open create it.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(file, std::ios::binary | std::ios::out | std::ios::trunc);
  out.seekp(static_cast<std::streamoff>(from));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The finished file moves from the incomplete folder to <downloads>/<remote parent folder>/<leaf>; a
// name already taken there gets "_<ticks>" before its extension, as the daemon's "exists: rename" does.
// Only then is the DownloadFileComplete event written, naming the final place.
void State::write_download(const Transfer& t) {
  auto [dir, leaf] = split_remote(t.filename);
  fs::path folder = fs::path(opts.downloads) / dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path target = folder / leaf;
  if (fs::exists(target, ec)) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                               .count() /
                           100 +
                       621355968000000000LL;  // .NET ticks: 100 ns since the year 1
    fs::path name(leaf);
    target = folder / (name.stem().string() + "_" + std::to_string(ticks) + name.extension().string());
  }
  const fs::path partial = incomplete_file(t);
  // A download of size 0 never grows, so no partial file was written for it; this creates one to
  // give the rename a source.
  if (!fs::exists(partial, ec)) write_partial(t, 0, t.size);
  // A rename works only within one filesystem, so the incomplete and download folders have to
  // share one.
  fs::rename(partial, target, ec);
  add_event("DownloadFileComplete", {{"version", 0},
                                     {"localFilename", target.string()},
                                     {"remoteFilename", t.filename},
                                     {"transfer", transfer_json(t)}});
}

// Carries out the moves that tick_transfer scheduled and whose time has come. Entries hold a
// transfer's id, not a reference, and one whose id matches no transfer is simply dropped.
void State::tick_moves() {
  const auto now = Clock::now();
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    for (const auto& t : transfers)
      if (t.id == it->first) write_download(t);
    it = moves_.erase(it);
    dirty = true;
  }
}

// Moves a transfer on by at most one state per call. With a free slot and default peer settings, a
// 100-byte download spends three ticks reaching "InProgress", then gains 25 bytes on each of four
// more and succeeds on the seventh.
void State::tick_transfer(Transfer& t) {
  if (t.state.rfind("Completed", 0) == 0) return;
  dirty = true;
  // Tested ahead of the states, so a cancel also ends transfers that would otherwise wait without
  // end, as in "stall" or "hold" mode.
  if (t.cancel) {
    t.state = "Completed, Cancelled";
    t.ended_at = now_iso();
    t.place_in_queue.reset();
    return;
  }
  const json& p = peer(t.username);
  const std::string mode = p.is_object() ? p.value("transfer", "complete") : "complete";
  ++t.ticks;
  // Past the download slots, a download waits here in its order until one moving data ends.
  if (t.state == "Requested" || t.state == "Queued, Locally") {
    // Once one download has to wait, local_queue_blocked_ holds back those ticked after it, so
    // none overtakes it. Neither this flag nor busy_slots_ is reset in this function. Uploads skip
    // the check.
    if (t.direction == "Download" && (local_queue_blocked_ || busy_slots_ >= opts.download_slots)) {
      t.state = "Queued, Locally";
      local_queue_blocked_ = true;
      return;
    }
    t.state = "Queued, Remotely";
    t.enqueued_at = now_iso();
    t.place_in_queue = p.is_object() ? p.value("place_in_queue", 0) : 0;
    return;
  }
  if (t.state == "Queued, Remotely") {
    if (mode == "stall") return;
    if (mode == "reject") {
      t.state = "Completed, Rejected";
      t.exception = "File not shared.";
      t.ended_at = now_iso();
      t.place_in_queue.reset();
      return;
    }
    t.state = "Initializing";
    // The download is counted as busy here, not on entering the remote queue, so the count is not
    // raised while it waits for the peer.
    if (t.direction == "Download") ++busy_slots_;
    t.place_in_queue.reset();
    return;
  }
  if (t.state == "Initializing") {
    t.state = "InProgress";
    t.started_at = now_iso();
    return;
  }
  if (t.state == "InProgress") {
    // A peer's "speed" is in bytes per tick. Without it a quarter of the size is used, but at
    // least 1 so that small files advance: 3 bytes take three ticks, and 10 bytes move in steps of
    // 2 and take five.
    std::uint64_t step = p.is_object() && p.contains("speed") ? p["speed"].get<std::uint64_t>()
                                                              : std::max<std::uint64_t>(t.size / 4, 1);
    if (mode == "hold") step = 0;
    const std::uint64_t before = t.bytes;
    // The cap keeps bytes from passing size, which transfer_json relies on when it subtracts the
    // two.
    t.bytes = std::min(t.size, t.bytes + step);
    if (t.direction == "Download" && t.bytes > before) write_partial(t, before, t.bytes);
    // Scales the step to bytes per second: 500 bytes in a tick of 250 ms give 2000. The nominal
    // step is used, even when the last one is cut short by the size.
    t.average_speed = static_cast<double>(step) * 1000.0 / tick_ms();
    // Fails at the first tick that reaches half the size, e.g. at 50 of 100 bytes. It must precede
    // the success test, or a step large enough to reach the end at once would succeed.
    if (mode == "error" && t.bytes * 2 >= t.size) {
      t.state = "Completed, Errored";
      t.exception = "Transfer failed: Remote connection closed";
      t.ended_at = now_iso();
      return;
    }
    if (t.bytes >= t.size) {
      t.state = "Completed, Succeeded";
      t.ended_at = now_iso();
      // The daemon reports the state once the last byte is in; the file moves a moment later.
      if (t.direction == "Download")
        moves_.emplace_back(t.id, Clock::now() + std::chrono::milliseconds(move_delay_ms()));
      else
        add_event("UploadFileComplete", {{"version", 0},
                                         {"localFilename", t.filename},
                                         {"remoteFilename", t.filename},
                                         {"transfer", transfer_json(t)}});
    }
  }
}

json State::transfer_json(const Transfer& t) const {
  json j = {
      {"id", t.id},     {"username", t.username}, {"direction", t.direction},     {"filename", t.filename},
      {"size", t.size}, {"state", t.state},       {"requestedAt", t.requested_at}};
  // Optional values that are not set are left out of the object rather than written as null.
  if (t.enqueued_at) j["enqueuedAt"] = *t.enqueued_at;
  if (t.started_at) j["startedAt"] = *t.started_at;
  if (t.ended_at) j["endedAt"] = *t.ended_at;
  j["bytesTransferred"] = t.bytes;
  j["averageSpeed"] = t.average_speed;
  if (t.place_in_queue) j["placeInQueue"] = *t.place_in_queue;
  if (t.exception) j["exception"] = *t.exception;
  j["attempts"] = 1;
  j["removed"] = t.removed;
  j["bytesRemaining"] = t.size - t.bytes;
  // A size of 0 reports 0 percent, even after success, which avoids dividing by zero.
  j["percentComplete"] = t.size ? 100.0 * static_cast<double>(t.bytes) / static_cast<double>(t.size) : 0.0;
  return j;
}

}  // namespace standin
