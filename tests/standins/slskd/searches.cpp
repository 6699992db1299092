// Searches: the REST paths, and the network search behind each one as the ticker moves it along (peers
// answer after their delay; "Completed" is saved before the responses and the end time).
#include "daemon.hpp"

#include <algorithm>

namespace standin {

namespace {

// Folds case one byte at a time. The unsigned char parameter matters, because tolower is undefined
// for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Runs with the state mutex already held through `lock`. `s` holds the path parts from "searches"
// on, so s[1] is the search ID and s[2] can be "responses". A method and path length that no
// branch takes ends in the 404 at the bottom.
void Daemon::searches(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s,
                      std::unique_lock<std::mutex>& lock) {
  const std::string& m = req.method;
  if (s.size() == 1 && m == "POST") {
    // One start at a time; a second one meanwhile is refused at once.
    if (st_.busy_search.exchange(true))
      return send_json(res, 429,
                       "Only one concurrent operation is permitted. Wait until the previous operation "
                       "completes and try again");
    // Clears the busy flag on every way out, the refusals below included. It is set up only after
    // the exchange has won the flag, so a request turned away with 429 can't clear the flag of the
    // one still running.
    struct Release {
      State& st;
      ~Release() { st.busy_search = false; }
    } release{st_};
    // With exceptions turned off, a broken body parses to a discarded value, which is not an
    // object and so gets the 400 below.
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_object()) return send_text(res, 400, "The request body is not a valid search request");
    std::string text = b.value("searchText", "");
    if (text.find_first_not_of(" \t") == std::string::npos)
      return send_text(res, 400, "Search text must not be null or empty");
    // The range is checked as a 64-bit number before the value is read as int further down. A
    // limit of 3000000000 is refused here instead of being cut to some other number; 0 is allowed.
    if (b.contains("responseLimit") &&
        (!b["responseLimit"].is_number_integer() || b["responseLimit"].get<std::int64_t>() > 2147483647 ||
         b["responseLimit"].get<std::int64_t>() < 0))
      return send_text(res, 400,
                       "The JSON value could not be converted to System.Int32. Path: $.responseLimit");
    if (!st_.logged_in())
      return send_text(
          res, 409,
          "The server connection must be connected and logged in to perform a search (currently: " +
              st_.server_state() + ")");
    // An ID that is missing or not a string is replaced by a new one; a string that is not a GUID
    // is refused.
    std::string id =
        b.contains("id") && b["id"].is_string() ? b["id"].get<std::string>() : standin::new_guid();
    if (!standin::is_guid(id)) return send_text(res, 400, "The value is not a valid GUID");
    if (st_.searches.count(id)) return send_text(res, 409, "A search with that ID already exists");
    int delay = st_.sc("search").is_object() ? st_.sc("search").value("post_delay_ms", 0) : 0;
    if (delay > 0) {
      // The mutex is let go during the wait so the ticker and other requests can carry on. The
      // busy flag stays set, so no other POST can take the same ID before the lock is back and the
      // search is stored.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
    }
    standin::Search se;
    se.id = id;
    se.text = text;
    se.token = st_.next_token++;
    se.started_at = standin::now_iso();
    se.started = standin::Clock::now();
    if (b.contains("responseLimit")) se.response_limit = b["responseLimit"].get<int>();
    // The timeout is a length of silence in milliseconds, counted from the last response, and not
    // a limit on the whole search. With 5000, the search ends once 5 seconds pass without a new
    // response, unless its full duration runs out first.
    if (b.contains("searchTimeout")) {
      if (!b["searchTimeout"].is_number_integer() || b["searchTimeout"].get<std::int64_t>() < 5 ||
          b["searchTimeout"].get<std::int64_t>() > 2147483647)
        return send_text(res, 400, "The field SearchTimeout must be between 5 and 2147483647.");
      se.silence_ms = b["searchTimeout"].get<long>();
    }
    se.last_response = se.started;
    // A search that starts out queued is moved on by tick_search, which also restarts its clock.
    se.state = st_.running() >= 2 ? "Queued" : "InProgress";
    auto& stored = st_.searches[id] = std::move(se);
    return send_json(res, 200, st_.search_json(stored, false));
  }
  if (s.size() == 1 && m == "GET") {
    json all = json::array();
    for (const auto& [id, se] : st_.searches) {
      json j = st_.search_json(se, false);
      // search_json puts in an empty "responses" array even when asked for none; the list leaves
      // the key out altogether.
      j.erase("responses");
      all.push_back(j);
    }
    return send_json(res, 200, all);
  }
  if (s.size() < 2) return send_empty(res, 404);
  // Looked up once for all the branches below, so each has to check for end() before using it.
  auto it = st_.searches.find(s[1]);
  if (s.size() == 2 && m == "GET") {
    if (it == st_.searches.end()) return send_empty(res, 404);
    return send_json(res, 200, st_.search_json(it->second, query_true(req, "includeResponses")));
  }
  if (s.size() == 3 && s[2] == "responses" && m == "GET") {
    if (it == st_.searches.end()) return send_empty(res, 404);
    // Stays empty for a short while after the state says "Completed", until tick_search fills
    // saved_responses.
    return send_json(res, 200, it->second.saved_responses);
  }
  if (s.size() == 2 && m == "PUT") {
    // Cancels the network search; it ends on the next tick.
    if (it == st_.searches.end()) return send_empty(res, 404);
    // Has no effect on a search that is already completed, since tick_search no longer looks at
    // the flag then.
    it->second.cancel = true;
    return send_empty(res, 200);
  }
  if (s.size() == 2 && m == "DELETE") {
    // Deletes the record only. A search still running goes on in the background and keeps its slot.
    if (it == st_.searches.end()) return send_empty(res, 404);
    // The copy must be made before the erase, which makes `it` invalid. From here State::tick
    // drives the copy and running_searches counts it; a completed search needs neither and is just
    // dropped.
    if (!it->second.completed_at) st_.deleted[it->first] = it->second;
    st_.searches.erase(it);
    return send_empty(res, 204);
  }
  send_empty(res, 404);
}

// Builds one peer's answer from its scripted files. A file matches when each word of the query
// occurs somewhere in its name, in any order and ignoring case, so "Floyd wall" finds "Pink
// Floyd/The Wall.flac".
json State::response_for(const std::string& name, const std::string& query) const {
  const json& p = peer(name);
  std::vector<std::string> words;
  std::string w;
  // The added space closes the last word, which would otherwise never reach the list. Doubled
  // spaces give no empty words.
  for (char c : lower(query) + " ") {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  json files = json::array();
  for (const auto& f : p.value("files", json::array())) {
    std::string fn = lower(f.value("filename", ""));
    // A query without words matches nothing, where the loop alone would let every file through.
    bool all = !words.empty();
    for (const auto& word : words)
      if (fn.find(word) == std::string::npos) all = false;
    if (!all) continue;
    json out = {{"filename", f.value("filename", "")}, {"size", f.value("size", 0)}, {"code", 1}};
    auto dot = out["filename"].get<std::string>().find_last_of('.');
    // The extension goes without its dot: "a.b.flac" gives "flac", and a name without a dot gives
    // an empty text.
    out["extension"] = dot == std::string::npos ? "" : out["filename"].get<std::string>().substr(dot + 1);
    for (const char* k : {"bitRate", "bitDepth", "sampleRate", "length", "isVariableBitRate"})
      if (f.contains(k) && !f[k].is_null()) out[k] = f[k];
    out["isLocked"] = false;
    files.push_back(out);
  }
  // Becomes a JSON null, which tick_search takes as no answer. The token 0 below is a placeholder
  // that tick_search overwrites with the search's own.
  if (files.empty()) return nullptr;
  return {{"username", name},
          {"token", 0},
          {"fileCount", files.size()},
          {"files", files},
          {"lockedFileCount", 0},
          {"lockedFiles", json::array()},
          {"hasFreeUploadSlot", p.value("free_slot", true)},
          {"uploadSpeed", p.value("upload_speed", 1000)},
          {"queueLength", p.value("queue_length", 0)}};
}

namespace {

// `never_end` holds every search open until it is cancelled; `never_end_texts` only the searches whose
// text is listed, so a test can have one search end while another stays open, whatever the timing.
bool never_ends(const json& cfg, const std::string& text) {
  // value() throws on anything but an object, so a scenario without search settings has to leave
  // here.
  if (!cfg.is_object()) return false;
  if (cfg.value("never_end", false)) return true;
  for (const auto& t : cfg.value("never_end_texts", json::array()))
    if (t.is_string() && t.get<std::string>() == text) return true;
  return false;
}

}  // namespace

// Moves one search along by a single step: queued, in progress, completed, then ended. A search
// that leaves the queue goes on to gather responses in the same call.
void State::tick_search(Search& s) {
  const json& cfg = sc("search");
  auto opt = [&](const char* k, long d) {
    return cfg.is_object() && cfg.contains(k) ? cfg[k].get<long>() : d;
  };
  if (s.ended_at) return;
  if (s.completed_at) {
    // The background task saves the responses and the end time only after the final state.
    if (ms_since(*s.completed_at) >= opt("end_gap_ms", 100)) {
      s.saved_responses = json::array();
      // Several peers can answer in one tick, so `gathered` may hold more than the limit. With a
      // limit of 2 and 3 answers, 2 are saved, while search_json still counts 3.
      for (const auto& r : s.gathered)
        if (static_cast<int>(s.saved_responses.size()) < s.response_limit) s.saved_responses.push_back(r);
      // With omit_ended_at the end time stays unset, so this block runs again on each tick; it
      // starts from an empty array, so nothing is saved twice.
      if (!(cfg.is_object() && cfg.value("omit_ended_at", false))) s.ended_at = now_iso();
    }
    return;
  }
  if (s.state == "Queued") {
    if (running_searches() >= 2) return;
    s.state = "InProgress";
    // Time spent in the queue must not count towards the duration, the silence or the peers'
    // delays.
    s.started = Clock::now();
    s.last_response = s.started;
  }
  const long elapsed = ms_since(s.started);
  if (!s.cancel && sc("peers").is_object()) {
    for (const auto& [name, p] : sc("peers").items()) {
      // An offline peer is passed over without being marked, so it can still answer if it comes
      // online before the end.
      if (s.answered.count(name) || !peer_online(name)) continue;
      if (elapsed < p.value("respond_after_ms", 0)) continue;
      // Marked before the files are matched, so a peer with nothing to offer is not asked again on
      // each tick.
      s.answered.insert(name);
      json r = response_for(name, s.text);
      if (!r.is_null()) {
        r["token"] = s.token;
        s.gathered.push_back(std::move(r));
        s.last_response = Clock::now();
      }
    }
  }
  // The extra responses share the set of answered names under a key of their own, which adds them
  // just once. They don't restart the silence clock.
  if (cfg.is_object() && cfg.contains("extra_responses") && !s.answered.count("\x01extra")) {
    s.answered.insert("\x01extra");
    for (const auto& r : cfg["extra_responses"]) s.gathered.push_back(r);
  }
  // The order decides which state wins: a cancel comes before the limit, and the limit before the
  // time. The first two also end a search that never_ends holds open. A limit of 0 is met on the
  // first tick in progress.
  std::string final;
  if (s.cancel)
    final = "Completed, Cancelled";
  else if (static_cast<int>(s.gathered.size()) >= s.response_limit)
    final = "Completed, ResponseLimitReached";
  else if (!never_ends(cfg, s.text) && (elapsed >= opt("duration_ms", 300) ||
                                        (s.silence_ms && ms_since(s.last_response) >= *s.silence_ms)))
    final = cfg.is_object() && cfg.contains("final_state") ? cfg["final_state"].get<std::string>()
                                                           : "Completed, TimedOut";
  if (final.empty()) return;
  // Leaving "InProgress" frees the slot at once, so a queued search ticked after this one can
  // start in the same round.
  s.state = final;
  s.completed_at = Clock::now();
}

// Deleted searches that are still running count too, which is how they keep their slot.
int State::running_searches() const {
  int n = 0;
  for (const auto* m : {&searches, &deleted})
    for (const auto& [id, s] : *m)
      if (s.state == "InProgress") ++n;
  return n;
}

json State::search_json(const Search& s, bool include_responses) const {
  int files = 0;
  // Counts what has been gathered so far, so the totals grow while the search runs, before any
  // response is saved.
  for (const auto& r : s.gathered) files += r.value("fileCount", 0);
  json j = {{"id", s.id},
            {"searchText", s.text},
            {"token", s.token},
            {"state", s.state},
            {"isComplete", s.state.find("Completed") != std::string::npos},
            {"startedAt", s.started_at}};
  if (s.ended_at) j["endedAt"] = *s.ended_at;  // null members are left out
  j["responseCount"] = s.gathered.size();
  j["fileCount"] = files;
  j["lockedFileCount"] = 0;
  j["responses"] = include_responses ? s.saved_responses : json::array();
  return j;
}

}  // namespace standin
