// Stand-ins for the metadata web services: MusicBrainz (release search, release lookup, release-group
// search), the Cover Art Archive (front-500 with a redirect to the image) and LRCLIB (/api/search). Each
// is a real HTTP server on 127.0.0.1 in the test's own process, with a small catalogue the test fills.
// Every request is recorded as it arrived (raw target, headers), and each route can be scripted to fail
// the way a real service or network does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tbtest::web {

using Json = nlohmann::ordered_json;

enum class Service { MusicBrainz, CoverArt, Lrclib };

// The routes a fault can be set on.
enum class Route {
  ReleaseSearch,  // MusicBrainz /ws/2/release?query=…
  ReleaseLookup,  // MusicBrainz /ws/2/release/{id}?inc=…
  GroupSearch,    // MusicBrainz /ws/2/release-group?query=…
  FrontCover,     // Cover Art Archive /release-group/{id}/front-500
  CoverImage,     // Cover Art Archive /images/{id}.jpg, where front-500 redirects to
  LyricsSearch,   // LRCLIB /api/search?track_name=…&artist_name=…
};

enum class Fault {
  None,
  Status503,     // 503 with a short HTML page
  Status404,     // 404 with a JSON error body
  Html200,       // 200 with an HTML page (a captive portal, a proxy's notice)
  Empty204,      // 204, no body
  Redirect,      // 302 to the same request under /redirected, which then answers normally
  RedirectLoop,  // 302 to itself, for ever
  Slow,          // no answer until the stand-in is released or stopped
  Close,         // the connection is dropped before any answer
  Truncated,     // 200 whose body stops short of its Content-Length
  NotImage,      // (cover image only) 200 with a text body labelled text/html
  Huge,          // (cover image only) 200 with an image body of 33 MiB
  Endless,       // 200 whose body never ends
  Oversized,     // 200 announcing a body of 1 GiB
  Trickle,       // 200 whose body comes in small pieces, without end
};

struct Recorded {
  std::string method;
  std::string target;                                        // as on the request line, query included
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::chrono::steady_clock::time_point at;

  // First value of the header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Standin {
 public:
  explicit Standin(Service s);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // "http://127.0.0.1:PORT", the form the base-address overrides take.
  std::string url() const;
  uint16_t port() const { return port_; }

  // MusicBrainz catalogue: a release as the lookup answers it (id, title, date, artist-credit, media,
  // release-group.id). The searches find it by the release:"…" and artist:"…" phrases of their query.
  void add_release(Json release);
  // Cover Art Archive: the front cover of a release group.
  void add_cover(std::string group_id, std::string bytes);
  // LRCLIB: one search result record (trackName, artistName, plainLyrics, syncedLyrics, …).
  void add_lyrics(Json record);
  // Answers every request of the route with this status and body instead of the catalogue.
  void answer(Route r, int status, std::string content_type, std::string body);

  void set_fault(Route r, Fault f);
  // Lets every waiting Slow answer go (they then close without an answer).
  void release_slow();

  std::vector<Recorded> requests() const;
  // The requests whose path (target before '?') starts with the prefix.
  std::vector<Recorded> requests_to(std::string_view path_prefix) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The three stand-ins together, with the environment they are reached by.
struct Services {
  Standin musicbrainz{Service::MusicBrainz};
  Standin coverart{Service::CoverArt};
  Standin lrclib{Service::Lrclib};

  // TAMBREL_MUSICBRAINZ_URL, TAMBREL_COVERARTARCHIVE_URL, TAMBREL_LRCLIB_URL.
  std::map<std::string, std::string> env() const;
};

// The MusicBrainz search query's phrase for a field (release:"…"), unescaped; none when absent or
// when its closing quote is missing.
std::optional<std::string> query_phrase(std::string_view query, std::string_view field);

}  // namespace tbtest::web
