/*
 * Runs searches on the daemon and queues downloads. A search is started under an id made here,
 * then polled until the daemon has saved its end; each answer is streamed through PollReader into
 * a SearchPoll. Broken JSON fails the parse, while a wrong shape is recorded inside the poll and
 * matters once the search has ended. Starting a search and queueing files go through
 * retrying_busy, which waits out 429 answers.
 */
#include "tb/slsk/search.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "client/json_events.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::slsk {

namespace {

// One pass over a poll answer straight into records: a search answer can hold tens of thousands of
// files, and a document tree of it would cost several times the reading itself.
class PollReader {
 public:
  // Filled while events arrive and moved out by parse_search_poll after the run.
  SearchPoll poll;

  // The event methods all answer true, so a value of the wrong shape does not stop the parse: it
  // is noted in the poll and reading goes on to the end of the text.
  bool null() { return scalar(Val{Val::Null}); }
  bool boolean(bool b) {
    Val v{Val::Bool};
    v.b = b;
    return scalar(v);
  }
  bool number_integer(std::int64_t i) {
    Val v{Val::Int};
    v.i = i;
    return scalar(v);
  }
  bool number_unsigned(std::uint64_t u) {
    Val v{Val::Uint};
    v.u = u;
    return scalar(v);
  }
  bool number_float(double, const std::string& raw) {
    Val v{Val::Float};
    v.raw = &raw;
    return scalar(v);
  }
  // The string is lent, not copied: scalar() moves it into a record when it is wanted.
  bool string(std::string& s) {
    Val v{Val::Str};
    v.s = &s;
    return scalar(v);
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  // What each open container is. The content of a Skip container is ignored, and whatever opens
  // inside it is Skip again.
  enum class F { Top, Responses, Response, Files, File, Skip };
  // One scalar of any kind, with `k` telling which member holds it. `raw` and `s` point at the
  // parser's text and are used only during the event that brought them.
  struct Val {
    enum K { Null, Bool, Int, Uint, Float, Str } k;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    const std::string* raw = nullptr;
    std::string* s = nullptr;
  };

  // Gives the same wording as detail::found without a JSON tree. A float is shown by its source
  // text, so `12.50` is not rewritten as `12.5`.
  static std::string found(const Val& v) {
    switch (v.k) {
      case Val::Null:
        return "null";
      case Val::Bool:
        return std::string("boolean `") + (v.b ? "true" : "false") + "`";
      case Val::Int:
        return "integer `" + std::to_string(v.i) + "`";
      case Val::Uint:
        return "integer `" + std::to_string(v.u) + "`";
      case Val::Float:
        return "floating point `" + *v.raw + "`";
      case Val::Str:
        return "string " + Json(*v.s).dump();
    }
    return "unknown";
  }
  void fail(std::string msg) {
    // The first error of a response is kept, as a reader that stops at the first fault would
    // report it.
    if (!cur_err_) cur_err_ = std::move(msg);
  }
  void fail_type(const std::string& what, const char* expected) {
    fail("invalid type: " + what + ", expected " + expected);
  }
  // A response error outside any response (the "responses" value itself) ends the list at once.
  void fail_list(std::string msg) {
    // The first list error stays; later ones do not replace it.
    if (!poll.responses_error) poll.responses_error = std::move(msg);
  }

  // Unsigned reads: a negative number marks the response to be skipped (a peer's bad data, not ours).
  bool read_u64(const Val& v, std::uint64_t& out, const char* expected = "u64") {
    if (v.k == Val::Uint) {
      out = v.u;
      return true;
    }
    if (v.k == Val::Int) {
      // Just the flag is set and `out` keeps its value. If the same response also has an error,
      // close() lets the error win over the flag.
      skip_response_ = true;
      return false;
    }
    fail_type(found(v), expected);
    return false;
  }
  void read_opt_u32(const Val& v, std::optional<std::uint32_t>& out) {
    // Null means absent and leaves `out` as it is. A negative number drops the response even for
    // these optional fields, while 4294967296 is an error because it does not fit 32 bits.
    if (v.k == Val::Null) return;
    std::uint64_t n = 0;
    if (!read_u64(v, n, "u32")) return;
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      fail("invalid value: " + found(v) + ", expected u32");
      return;
    }
    out = static_cast<std::uint32_t>(n);
  }

  bool scalar(const Val& v) {
    // The document is a bare scalar, such as `null`. It is valid JSON, so the poll simply keeps
    // its starting values.
    if (stack_.empty()) return true;
    switch (stack_.back()) {
      case F::Top:
        // These members are read leniently: a state that is not a string becomes empty, any
        // "endedAt" but null means ended, and a count that is not a positive integer becomes 0. A
        // scalar in place of the responses, null included, is an error.
        if (key_ == "state") {
          poll.state = v.k == Val::Str ? std::move(*v.s) : std::string();
        } else if (key_ == "endedAt") {
          poll.ended = v.k != Val::Null;
        } else if (key_ == "responseCount" || key_ == "fileCount") {
          (key_ == "responseCount" ? poll.response_count : poll.file_count) =
              v.k == Val::Uint             ? v.u
              : v.k == Val::Int && v.i > 0 ? static_cast<std::uint64_t>(v.i)
                                           : 0;
        } else if (key_ == "responses") {
          fail_list("invalid type: " + found(v) + ", expected a sequence");
        }
        return true;
      case F::Responses:
        fail_list("invalid type: " + found(v) + ", expected struct SearchResult");
        return true;
      case F::Response:
        if (key_ == "username") {
          has_[0] = true;
          if (v.k == Val::Str)
            cur_.username = std::move(*v.s);
          else
            fail_type(found(v), "a string");
        } else if (key_ == "uploadSpeed") {
          // Marked as present whatever the value is. With -1 the response is then counted as
          // skipped in close(), instead of failing the list with "missing field `uploadSpeed`".
          has_[1] = true;
          read_u64(v, cur_.upload_speed);
        } else if (key_ == "hasFreeUploadSlot") {
          has_[2] = true;
          if (v.k == Val::Bool)
            cur_.has_free_upload_slot = v.b;
          else
            fail_type(found(v), "a boolean");
        } else if (key_ == "files") {
          has_[3] = true;
          // A scalar is never a list of files; a real list arrives through open(), which sets the
          // same flag.
          fail_type(found(v), "a sequence");
        }
        return true;
      case F::Files:
        fail_type(found(v), "struct SearchFile");
        return true;
      case F::File:
        if (key_ == "filename") {
          fhas_[0] = true;
          if (v.k == Val::Str)
            file_.filename = std::move(*v.s);
          else
            fail_type(found(v), "a string");
        } else if (key_ == "size") {
          fhas_[1] = true;
          read_u64(v, file_.size);
        } else if (key_ == "bitRate") {
          read_opt_u32(v, file_.bit_rate);
        } else if (key_ == "length") {
          read_opt_u32(v, file_.length);
        }
        return true;
      case F::Skip:
        return true;
    }
    return true;
  }

  bool open(bool object) {
    // Pushes exactly one frame for each container, wanted or not, so that close() pops the right
    // one. Wrongly placed containers are reported here and then skipped whole.
    const char* what = object ? "map" : "sequence";
    if (stack_.empty()) {
      // A top-level array is valid JSON with nothing to read in it, so the poll keeps its starting
      // values.
      stack_.push_back(object ? F::Top : F::Skip);
      return true;
    }
    // Skip is the default: an unknown member may hold containers of any depth, and their keys must
    // not be taken for those of a response or a file.
    F next = F::Skip;
    switch (stack_.back()) {
      case F::Top:
        if (key_ == "responses") {
          if (!object)
            next = F::Responses;
          else
            fail_list(std::string("invalid type: ") + what + ", expected a sequence");
        } else if (key_ == "state") {
          poll.state.clear();
        } else if (key_ == "endedAt") {
          poll.ended = true;
        }
        break;
      case F::Responses:
        if (object) {
          // A new response starts from nothing. A flag or an error left from the one before would
          // make this one look complete or broken.
          next = F::Response;
          cur_ = SearchResult{};
          cur_err_.reset();
          skip_response_ = false;
          has_[0] = has_[1] = has_[2] = has_[3] = false;
        } else {
          fail_list("invalid type: sequence, expected struct SearchResult");
        }
        break;
      case F::Response:
        if (key_ == "files") {
          has_[3] = true;
          if (!object)
            next = F::Files;
          else
            fail_type(what, "a sequence");
        } else if (key_ == "username" || key_ == "uploadSpeed" || key_ == "hasFreeUploadSlot") {
          // The indexes are those of the names table in close(); all uses of has_ have to agree on
          // them.
          has_[key_ == "username" ? 0 : key_ == "uploadSpeed" ? 1 : 2] = true;
          fail_type(what, key_ == "username" ? "a string" : key_ == "uploadSpeed" ? "u64" : "a boolean");
        }
        break;
      case F::Files:
        if (object) {
          next = F::File;
          // Reset for each file, since the previous one was moved from and optional fields may be
          // missing in this one.
          file_ = SearchFile{};
          fhas_[0] = fhas_[1] = false;
        } else {
          fail_type(what, "struct SearchFile");
        }
        break;
      case F::File:
        if (key_ == "filename" || key_ == "size" || key_ == "bitRate" || key_ == "length")
          fail_type(what, key_ == "filename" ? "a string" : key_ == "size" ? "u64" : "u32");
        break;
      case F::Skip:
        break;
    }
    stack_.push_back(next);
    return true;
  }

  // The checks for required members wait until here because members may come in any order.
  bool close() {
    F f = stack_.back();
    stack_.pop_back();
    if (f == F::File) {
      if (!fhas_[0])
        fail("missing field `filename`");
      else if (!fhas_[1])
        fail("missing field `size`");
      else
        cur_.files.push_back(std::move(file_));
    } else if (f == F::Response) {
      // Same order as has_. Only the first missing member is named, and fail() ignores it if an
      // earlier error is held.
      static const char* const names[] = {"username", "uploadSpeed", "hasFreeUploadSlot", "files"};
      for (int i = 0; i < 4; ++i)
        if (!has_[i]) {
          fail(std::string("missing field `") + names[i] + "`");
          break;
        }
      // An error outranks the skip flag, and a skipped response is counted but not kept. Example:
      // uploadSpeed -1 alone adds one to `skipped`, but together with a numeric username it sets
      // responses_error.
      if (cur_err_)
        fail_list(std::move(*cur_err_));
      else if (skip_response_)
        ++poll.skipped;
      else
        poll.responses.push_back(std::move(cur_));
    }
    return true;
  }

  // The open containers, innermost last; empty before the document's first container and after its
  // last.
  std::vector<F> stack_;
  // The latest key read at any depth. It is reliable in an object because a key precedes each
  // value; inside an array it is still some earlier key, so the Responses and Files cases do not
  // look at it.
  std::string key_;
  // The response and the file being built. They mean something only while a Response or File frame
  // is open, and open() resets them.
  SearchResult cur_;
  SearchFile file_;
  std::optional<std::string> cur_err_;
  bool skip_response_ = false;
  // Required members met so far: username, uploadSpeed, hasFreeUploadSlot and files here, filename
  // and size in fhas_.
  bool has_[4] = {};
  bool fhas_[2] = {};
};

bool contains(const std::string& s, const char* word) {
  return s.find(word) != std::string::npos;
}

// The daemon admits one search start and two enqueues at a time; a 429 means "busy right now".
template <typename F>
tb::Result<SlskdReply> retrying_busy(F&& send) {
  // At most seven sends with six waits between them: 200, 400, 800, 1600, 2000 and 2000 ms, so
  // about 7 s pass before the last 429 is handed back. Other errors are answered at once.
  std::chrono::milliseconds wait{200};
  for (int attempt = 0;; ++attempt) {
    auto r = send();
    if (r.ok() || error_status(r.error()) != 429 || attempt == 6) return r;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(2000));
  }
}

// Stops the daemon's network search (PUT); `remove` also deletes its record (DELETE). Outcomes are not
// looked at: the caller's result does not depend on them.
void stop_search(const SlskdClient& c, const std::string& id, bool remove) {
  const std::string path = "/api/v0/searches/" + encode_path_segment(id);
  (void)slskd_request(c, Method::Put, path);
  if (remove) (void)slskd_request(c, Method::Delete, path);
}

}  // namespace

// Nullopt means that the text could not be read as JSON. Members of the wrong shape still give a
// poll, with responses_error set where they spoil the list.
std::optional<SearchPoll> parse_search_poll(std::string_view body) {
  PollReader r;
  if (!detail::JsonEvents<PollReader>(body, r).run()) return std::nullopt;
  return std::move(r.poll);
}

tb::Result<std::string> new_search_id() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so it is called
  // until all 16 are there.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return config_error(std::string("reading the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a random (version 4) UUID: 0xff becomes 0x4f in byte 6
  // and 0xbf in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 15];
  }
  return id;
}

// The caller supplies the id, so it can poll or stop the search without reading anything from the
// answer.
tb::Result<void> start_search(const SlskdClient& c, const std::string& id, const std::string& query,
                              std::uint32_t response_limit) {
  Json body = Json::object();
  body["id"] = id;
  body["searchText"] = query;
  body["responseLimit"] = response_limit;
  // The daemon ends a search after this much silence since the last response (its own default is 15 s):
  // answers that all came at once are shown seconds later, not a quarter of a minute.
  body["searchTimeout"] = kSearchSilenceMs;
  auto r = retrying_busy([&] { return slskd_request(c, Method::Post, "/api/v0/searches", body); });
  if (!r) {
    // The daemon's own refusal becomes a failed search with its text; other kinds of error, which
    // are not about this search, pass through unchanged.
    if (error_kind(r.error()) == ErrorKind::Api) return search_failed_error(error_text(r.error()));
    return std::move(r).error();
  }
  // The body has to be JSON but nothing in it is used.
  if (!nlohmann::json::accept(r->body))
    return api_error("invalid JSON from search endpoint: " + decoding_error_text(r->url));
  return {};
}

tb::Result<std::vector<SearchResult>> collect_search_responses(const SlskdClient& c, const std::string& id,
                                                               const std::atomic<bool>* cancel,
                                                               SearchTiming timing,
                                                               const SearchProgress& progress) {
  // The steady clock is used so that a change of the system time neither shortens nor lengthens
  // the wait. Both limits are checked between requests, so a slow request can overrun them.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  const std::string path = "/api/v0/searches/" + encode_path_segment(id) + "?includeResponses=true";
  bool stopped = false;
  for (;;) {
    // `cancel` may be null. It is looked at once a round, so a cancel takes effect after the
    // request and the pause in progress, and then the daemon's record is deleted too.
    if (cancel && cancel->load()) {
      stop_search(c, id, true);
      return search_failed_error("search cancelled");
    }
    auto r = slskd_request(c, Method::Get, path);
    if (!r) return std::move(r).error();
    auto poll = parse_search_poll(r->body);
    if (!poll) return api_error("invalid JSON response from " + path + ": " + decoding_error_text(r->url));
    // Progress is told only while the search runs; the final counts come with the result.
    if (progress && !poll->ended) progress(poll->response_count, poll->file_count);
    const std::string& st = poll->state;
    // A state can hold several words, hence the search for substrings. "TimedOut" without
    // "Completed" fails at once, while "Completed, TimedOut" goes on to wait for the responses and
    // returns them.
    const bool completed = contains(st, "Completed");
    if (!completed)
      for (const char* word : {"Errored", "Cancelled", "TimedOut", "Failed"})
        if (contains(st, word)) return search_failed_error("search ended in state '" + st + "'");
    // The daemon saves "Completed" before the responses; they are in only once "endedAt" is.
    if (poll->ended) {
      if (contains(st, "Errored")) return search_failed_error("search ended in state '" + st + "'");
      // Judged only now: while the search runs, a list that is malformed or not yet saved is no
      // reason to give up.
      if (poll->responses_error) return api_error("malformed search responses: " + *poll->responses_error);
      return std::move(poll->responses);
    }
    const auto now = std::chrono::steady_clock::now();
    // Sent once. The loop then keeps polling, because the responses are still to be saved and
    // read.
    if (!stopped && now >= deadline) {
      // Peers still answering at the deadline: the daemon stops listening and saves what arrived, which
      // is then answered as any ended search is.
      stop_search(c, id, false);
      stopped = true;
    }
    // With a deadline of 30 s and a grace of 5 s, the stop goes out in the first round at or after
    // 30 s, and the timeout is answered in the first one at or after 35 s.
    if (stopped && now >= deadline + timing.end_grace) return timeout_error();
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

tb::Result<std::vector<SearchResult>> run_search(const SlskdClient& c, const std::string& query,
                                                 std::uint32_t response_limit, SearchTiming timing) {
  auto id = new_search_id();
  if (!id) return std::move(id).error();
  if (auto s = start_search(c, *id, query, response_limit); !s) return std::move(s).error();
  // No cancel flag and no progress callback: this call blocks until the search ends, fails or
  // times out.
  return collect_search_responses(c, *id, nullptr, timing);
}

tb::Result<Json> enqueue_downloads(const SlskdClient& c, const std::string& user,
                                   const std::vector<DownloadRequest>& files) {
  Json answer = Json::object();
  // With nothing to queue, no request is sent.
  if (files.empty()) {
    answer["enqueued"] = 0;
    return answer;
  }
  Json body = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["filename"] = f.filename;
    o["size"] = f.size;
    body.push_back(std::move(o));
  }
  const std::string path = "/api/v0/transfers/downloads/" + encode_path_segment(user);
  auto r = retrying_busy([&] { return slskd_request(c, Method::Post, path, body); });
  if (!r) return std::move(r).error();
  // Parsing without exceptions: unreadable text gives a discarded value. An empty body does so
  // too, but it is taken as plain success, so it does not lead to the queue being read back.
  Json reply = Json::parse(r->body, nullptr, false);
  if (reply.is_discarded() && !r->body.empty()) {
    // An answer that cannot be read says nothing of what was queued: the daemon's queue says it.
    auto listed = list_downloads(c);
    if (!listed)
      return api_error(
          "the answer to the download request could not be read, nor the queue read back: "
          "whether the files were queued is unknown");
    std::set<std::string> asked;
    for (const auto& f : files) asked.insert(f.filename);
    std::size_t found = 0;
    // erase() makes each name count once, even if the queue lists it twice or the caller asked for
    // it twice. Only this user's transfers count, since another user may offer a file of the same
    // name.
    for (const auto& t : *listed)
      if (t.username == user && asked.erase(t.filename) > 0) ++found;
    if (found == 0)
      return api_error(
          "the answer to the download request could not be read, and none of the files is in "
          "the queue");
    answer["enqueued"] = found;
    return answer;
  }
  // Without an "enqueued" array in the reply, all files count as queued.
  std::size_t queued = files.size(), failed = 0;
  if (reply.is_object()) {
    if (auto e = reply.find("enqueued"); e != reply.end() && e->is_array()) queued = e->size();
    if (auto f = reply.find("failed"); f != reply.end() && f->is_array()) failed = f->size();
  }
  // An empty "enqueued" with three entries in "failed" is an error; when both are empty, the
  // answer is 0.
  if (queued == 0 && failed > 0)
    return api_error("slskd rejected all " + std::to_string(failed) +
                     " file(s) (no free slot or not shared)");
  answer["enqueued"] = queued;
  return answer;
}

}  // namespace tb::slsk
