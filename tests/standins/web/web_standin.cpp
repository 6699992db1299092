/*
 * Answers HTTP requests on a loopback port from catalogues held in memory. A request is logged
 * first, then its route applies a scripted fault or a fixed answer, and only if neither settles it
 * is the catalogue searched. The test's thread and the server's handler threads share this state
 * under one mutex; the endless streams watch an atomic flag instead. Construction ends once the
 * server loop runs, and destruction wakes waiting handlers and halts streams before it stops the
 * server and joins its thread.
 */
#include "tbtest/web_standin.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "tbtest/hostile_answer.hpp"

namespace tbtest::web {

namespace {

// The cast matters because std::tolower is undefined for a negative char, which a byte above 127
// can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Ports are stored in network byte order, hence ntohs. Any other address family gives 0.
uint16_t sock_port(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Drops the connection a request came in on, so that the client sees it closed without an answer. The
// server keeps the descriptor (and closes it itself); it is only shut down, found by its two ports.
void drop_connection(const httplib::Request& req) {
  // Linux lists the process's open descriptors in this directory. If it cannot be opened, the
  // connection stays as it is.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, so they are skipped here along with the three standard
    // streams.
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Both ports are needed. The server's connections share the local port, and a client in this
    // same process holds the mirrored pair: with server 4000 and client 5000, the server's end is
    // 4000/5000 and matches, while the client's end is 5000/4000 and does not.
    if (sock_port(local) == req.local_port && sock_port(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  ::closedir(d);
}

// Joins the credit as it would be printed: name "A" with joinphrase " & ", then name "B", gives "A
// & B". Without a credit list the text is empty.
std::string artist_text(const Json& credited) {
  std::string out;
  const auto it = credited.find("artist-credit");
  if (it == credited.end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (c.contains("name") && c["name"].is_string()) out += c["name"].get<std::string>();
    if (c.contains("joinphrase") && c["joinphrase"].is_string()) out += c["joinphrase"].get<std::string>();
  }
  return out;
}

// Serves the 503, the HTML 200 and the NotImage answer alike; only status and content type differ.
constexpr const char* kHtml = "<!DOCTYPE html><html><body><h1>Service Unavailable</h1></body></html>";

}  // namespace

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> query_phrase(std::string_view query, std::string_view field) {
  // The colon and opening quote are part of the key, so `release` does not match `releasegroup:"`.
  const std::string key = std::string(field) + ":\"";
  size_t at = 0;
  while ((at = query.find(key, at)) != std::string_view::npos) {
    // The field name must stand alone, not end a longer word ("release" inside "xrelease").
    if (at == 0 || query[at - 1] == ' ' || query[at - 1] == '(') break;
    // Moves one past the rejected hit and searches on: in `xrelease:"A" release:"B"` the first hit
    // follows an 'x', so the result is B.
    ++at;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + key.size(); i < query.size(); ++i) {
    const char c = query[i];
    // A backslash makes the next character plain text, so `\"` adds a quote instead of ending the
    // phrase.
    if (c == '\\' && i + 1 < query.size()) {
      out += query[++i];
    } else if (c == '"') {
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// `mu` guards the two flags, the log, the catalogues, the faults and the canned answers, since
// handlers run on the server's threads while the test changes them. `halt` is atomic because the
// stream callbacks read it without the lock.
struct Standin::Impl {
  Service service;
  httplib::Server server;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Nothing sets this back, so after one release later Slow requests no longer wait.
  bool released = false;
  bool stopping = false;
  std::atomic<bool> halt{false};  // ends the streams of the hostile answers
  std::vector<Recorded> log;
  std::vector<Json> releases;
  std::map<std::string, std::string> covers;
  std::vector<Json> lyrics;
  std::map<Route, Fault> faults;
  struct Canned {
    int status;
    std::string type, body;
  };
  std::map<Route, Canned> canned;

  // Returns a copy and lets go of the lock, so the caller can sleep or lock again; std::mutex
  // cannot be taken twice by one thread.
  Fault fault(Route r) {
    std::lock_guard lk(mu);
    auto it = faults.find(r);
    return it == faults.end() ? Fault::None : it->second;
  }

  // Applies the route's fault; true when the answer is settled by it.
  bool apply_fault(Route r, const httplib::Request& req, httplib::Response& res) {
    const bool redirected = req.path.rfind("/redirected/", 0) == 0;
    switch (fault(r)) {
      case Fault::None:
      case Fault::NotImage:
      case Fault::Huge:
        // NotImage and Huge are left to the cover image route, and change nothing on other routes.
        break;
      case Fault::Status503:
        res.status = 503;
        res.set_content(kHtml, "text/html");
        return true;
      case Fault::Status404:
        res.status = 404;
        res.set_content(R"({"error":"Not Found"})", "application/json");
        return true;
      case Fault::Html200:
        res.status = 200;
        res.set_content(kHtml, "text/html; charset=utf-8");
        return true;
      case Fault::Empty204:
        res.status = 204;
        return true;
      case Fault::Redirect:
        // The second visit carries the prefix and goes on to the normal answer: `/api/search?x=1`
        // is sent to `/redirected/api/search?x=1`, which the route patterns also accept.
        if (redirected) break;
        res.status = 302;
        res.set_header("Location", "/redirected" + req.target);
        return true;
      case Fault::RedirectLoop:
        res.status = 302;
        res.set_header("Location", req.target);
        return true;
      case Fault::Slow: {
        std::unique_lock lk(mu);
        // The wait gives up the lock while it sleeps, so other handlers and release_slow() can
        // proceed. The condition is tested before sleeping, so a release that came earlier is not
        // missed.
        cv.wait(lk, [&] { return released || stopping; });
        // Unlocked first, so the walk over the descriptors does not hold up other requests.
        lk.unlock();
        drop_connection(req);
        return true;
      }
      case Fault::Close:
        drop_connection(req);
        return true;
      case Fault::Endless:
        hostile_answer(Hostile::Endless, res, halt);
        return true;
      case Fault::Oversized:
        hostile_answer(Hostile::Oversized, res, halt);
        return true;
      case Fault::Trickle:
        hostile_answer(Hostile::Trickle, res, halt);
        return true;
      case Fault::Truncated: {
        res.status = 200;
        res.set_content_provider(1000, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The header announces 1000 bytes, 16 are written, and
                                   // returning false ends the transfer there.
                                   if (offset > 0) return false;
                                   sink.write("[{\"plainLyrics\":", 16);
                                   return false;
                                 });
        return true;
      }
    }
    // Locked only here because fault() and the Slow case take the same mutex themselves. A fault
    // settled above wins over a canned answer.
    std::lock_guard lk(mu);
    if (auto it = canned.find(r); it != canned.end()) {
      res.status = it->second.status;
      // With both body and type empty only the status is set, which suits an answer such as a bare
      // 204.
      if (!it->second.body.empty() || !it->second.type.empty())
        res.set_content(it->second.body, it->second.type);
      return true;
    }
    return false;
  }

  void json_answer(httplib::Response& res, const Json& j) {
    res.status = 200;
    res.set_content(j.dump(), "application/json; charset=utf-8");
  }

  // Both phrases must be present and equal the whole title and the whole joined credit, case
  // included. The hits are copies, so the callers can use them after the lock is gone.
  std::vector<Json> find_releases(const std::string& query) {
    const auto title = query_phrase(query, "release");
    const auto artist = query_phrase(query, "artist");
    std::vector<Json> out;
    if (!title || !artist) return out;
    std::lock_guard lk(mu);
    for (const auto& r : releases)
      if (r.value("title", "") == *title && artist_text(r) == *artist) out.push_back(r);
    return out;
  }

  static size_t limit_of(const httplib::Request& req) {
    const std::string l = req.get_param_value("limit");
    // Without a limit, 25 hits are allowed; `limit=5` allows 5.
    return l.empty() ? 25 : static_cast<size_t>(std::stoul(l));
  }

  void routes_musicbrainz() {
    // The pattern must match the whole path, so the lookup and release-group paths do not land
    // here.
    server.Get(R"((?:/redirected)?/ws/2/release)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (apply_fault(Route::ReleaseSearch, req, res)) return;
                 Json list = Json::array();
                 for (const auto& r : find_releases(req.get_param_value("query"))) {
                   if (list.size() >= limit_of(req)) break;
                   Json hit = Json::object();
                   // The id and title are read without a check, so a release given to
                   // add_release() must have both. The credit and the group may be absent.
                   hit["id"] = r["id"];
                   hit["score"] = 100;
                   hit["title"] = r["title"];
                   if (r.contains("artist-credit")) hit["artist-credit"] = r["artist-credit"];
                   if (r.contains("release-group")) hit["release-group"] = r["release-group"];
                   list.push_back(std::move(hit));
                 }
                 json_answer(res, Json{{"created", "2024-01-01T00:00:00.000Z"},
                                       {"count", list.size()},
                                       {"offset", 0},
                                       {"releases", list}});
               });
    server.Get(R"((?:/redirected)?/ws/2/release/([^/?]+))", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
      if (apply_fault(Route::ReleaseLookup, req, res)) return;
      const std::string id = req.matches[1];
      // Held until the release is serialised, because `r` refers into the shared list. If two
      // releases have the same id, the first one added answers.
      std::lock_guard lk(mu);
      for (const auto& r : releases) {
        if (r.value("id", "") == id) {
          res.status = 200;
          res.set_content(r.dump(), "application/json; charset=utf-8");
          return;
        }
      }
      res.status = 404;
      res.set_content(R"({"error":"Not Found","help":"For usage, please see: …"})", "application/json");
    });
    server.Get(R"((?:/redirected)?/ws/2/release-group)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (apply_fault(Route::GroupSearch, req, res)) return;
                 Json list = Json::array();
                 std::vector<std::string> seen;
                 for (const auto& r : find_releases(req.get_param_value("query"))) {
                   if (!r.contains("release-group") || !r["release-group"].contains("id")) continue;
                   const std::string gid = r["release-group"]["id"].get<std::string>();
                   // Skipped before the limit is checked, so the limit counts groups: releases in
                   // g1, g1 and g2 with a limit of 2 give g1 and g2. The title shown is that of
                   // the first matching release in the group.
                   if (std::find(seen.begin(), seen.end(), gid) != seen.end()) continue;
                   if (list.size() >= limit_of(req)) break;
                   seen.push_back(gid);
                   list.push_back(Json{{"id", gid}, {"score", 100}, {"title", r["title"]}});
                 }
                 json_answer(res, Json{{"count", list.size()}, {"offset", 0}, {"release-groups", list}});
               });
  }

  void routes_coverart() {
    server.Get(R"((?:/redirected)?/release-group/([^/]+)/front-500)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (apply_fault(Route::FrontCover, req, res)) return;
                 const std::string gid = req.matches[1];
                 std::lock_guard lk(mu);
                 if (!covers.count(gid)) {
                   res.status = 404;
                   res.set_content("No cover art found for release group " + gid, "text/plain");
                   return;
                 }
                 // The archive answers with a redirect to the stored image.
                 res.status = 307;
                 // Group g1 leads to `/images/g1-500.jpg`, a route with a fault of its own, so the
                 // redirect can work while the image fails.
                 res.set_header("Location", "/images/" + gid + "-500.jpg");
               });
    server.Get(R"((?:/redirected)?/images/([^/]+)-500\.jpg)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (apply_fault(Route::CoverImage, req, res)) return;
                 // Read again because apply_fault() passes over these two kinds. A canned answer
                 // for this route has already returned above and wins over both.
                 const Fault f = fault(Route::CoverImage);
                 if (f == Fault::NotImage) {
                   res.status = 200;
                   res.set_content(kHtml, "text/html");
                   return;
                 }
                 if (f == Fault::Huge) {
                   // 33 × 1,048,576 = 34,603,008 bytes.
                   constexpr size_t kSize = 33u << 20;
                   res.status = 200;
                   res.set_content_provider(kSize, "image/jpeg",
                                            [](size_t offset, size_t length, httplib::DataSink& sink) {
                                              // The callback is asked again with a growing offset,
                                              // so at most 64 KiB is built at a time. Only the
                                              // first piece starts with the JPEG bytes; the rest
                                              // is zeros.
                                              std::string chunk(std::min<size_t>(length, 1 << 16), '\0');
                                              if (offset == 0) chunk.replace(0, 3, "\xFF\xD8\xFF");
                                              sink.write(chunk.data(), chunk.size());
                                              return true;
                                            });
                   return;
                 }
                 const std::string gid = req.matches[1];
                 std::lock_guard lk(mu);
                 auto it = covers.find(gid);
                 if (it == covers.end()) {
                   res.status = 404;
                   return;
                 }
                 res.status = 200;
                 res.set_content(it->second, "image/jpeg");
               });
  }

  void routes_lrclib() {
    server.Get(R"((?:/redirected)?/api/search)", [this](const httplib::Request& req, httplib::Response& res) {
      if (apply_fault(Route::LyricsSearch, req, res)) return;
      const std::string track = req.get_param_value("track_name");
      const std::string artist = req.get_param_value("artist_name");
      Json list = Json::array();
      std::lock_guard lk(mu);
      // Names must match exactly. A missing field and a missing parameter both count as empty
      // text, so a record without an artist is found by a query without one.
      for (const auto& l : lyrics)
        if (l.value("trackName", "") == track && l.value("artistName", "") == artist) list.push_back(l);
      res.status = 200;
      res.set_content(list.dump(), "application/json");
    });
  }
};

Standin::Standin(Service s) : impl_(std::make_unique<Impl>()) {
  // A dropped connection must not end the test with SIGPIPE when the server writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->service = s;
  Impl& m = *impl_;
  // Runs before routing, so requests that match no route, wait or get dropped are logged too.
  // Unhandled lets the routing go on.
  m.server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response&) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    // cpp-httplib adds these four entries itself; leaving them out keeps the log to what the
    // client sent.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        r.headers.emplace_back(k, v);
    r.at = std::chrono::steady_clock::now();
    std::lock_guard lk(m.mu);
    m.log.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  switch (s) {
    case Service::MusicBrainz:
      m.routes_musicbrainz();
      break;
    case Service::CoverArt:
      m.routes_coverart();
      break;
    case Service::Lrclib:
      m.routes_lrclib();
      break;
  }
  // Binding before the thread starts makes the port known here, and a failure throws while there
  // is no running thread to join.
  const int port = m.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("web stand-in: cannot bind 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  // Connections would queue on the bound socket anyway, but stop() only reaches a loop that runs: a
  // stand-in dropped before its loop started would otherwise never end.
  while (!m.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. Handlers asleep in Slow and streams without end must be let go before stop()
// and join(), which would otherwise wait for them. Setting the flag under the lock keeps a handler
// from missing the wake-up between its test and its sleep.
Standin::~Standin() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->halt = true;
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Standin::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// May be called while the server runs; the next search sees the new release.
void Standin::add_release(Json release) {
  std::lock_guard lk(impl_->mu);
  impl_->releases.push_back(std::move(release));
}
void Standin::add_cover(std::string group_id, std::string bytes) {
  std::lock_guard lk(impl_->mu);
  // A second cover for the same group replaces the first.
  impl_->covers[std::move(group_id)] = std::move(bytes);
}
void Standin::add_lyrics(Json record) {
  std::lock_guard lk(impl_->mu);
  impl_->lyrics.push_back(std::move(record));
}
void Standin::answer(Route r, int status, std::string content_type, std::string body) {
  std::lock_guard lk(impl_->mu);
  // Stays in force for the route until another call replaces it.
  impl_->canned[r] = {status, std::move(content_type), std::move(body)};
}
// Holds for requests that look up the fault from now on. One already waiting in Slow is not freed
// by a change here; that takes release_slow().
void Standin::set_fault(Route r, Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[r] = f;
}
void Standin::release_slow() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

// The copy lets a test walk the log while new requests are being added.
std::vector<Recorded> Standin::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}
std::vector<Recorded> Standin::requests_to(std::string_view prefix) const {
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    // `/api/search?x=1` is compared as `/api/search`; without a '?' the whole target is the path.
    // A request repeated under `/redirected` needs that prefix to be found.
    const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    if (path.substr(0, prefix.size()) == prefix) out.push_back(r);
  }
  return out;
}
// Only the log is emptied; catalogue, faults and canned answers remain.
void Standin::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

std::map<std::string, std::string> Services::env() const {
  return {{"TAMBREL_MUSICBRAINZ_URL", musicbrainz.url()},
          {"TAMBREL_COVERARTARCHIVE_URL", coverart.url()},
          {"TAMBREL_LRCLIB_URL", lrclib.url()}};
}

}  // namespace tbtest::web
