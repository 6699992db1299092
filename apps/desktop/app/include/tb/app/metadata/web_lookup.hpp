// How the metadata lookups reach their web services: the base addresses (overridable for tests), the
// identifying User-Agent, the two query encodings, the one gate that spaces MusicBrainz requests, and
// the requests themselves with their answer texts. Nothing here touches the library or a lock of the
// application state; each call makes its own connection and keeps nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

// Sent on every MusicBrainz and Cover Art Archive request (never on LRCLIB). The version stays 0.1.
inline constexpr std::string_view kLookupUserAgent = "Tambrel/0.1 (contact@tambrel.invalid)";

// The Cover Art Archive answer is held whole in memory: anything larger is refused.
inline constexpr uint64_t kMaxCoverBytes = 32ull << 20;

// Spaces requests to one service: one request at a time, each starting at least `interval` after the
// previous one ended, whichever thread asks. MusicBrainz refuses clients that ask more than once a
// second. The wait is bounded by the requests' own time limits.
class RequestGate {
 public:
  explicit RequestGate(std::chrono::milliseconds interval) : interval_(interval) {}
  template <typename F>
  auto run(F&& request) -> decltype(request()) {
    std::lock_guard turn(turn_);
    std::this_thread::sleep_until(next_);
    auto out = request();
    next_ = std::chrono::steady_clock::now() + interval_;
    return out;
  }

 private:
  std::mutex turn_;
  std::chrono::steady_clock::time_point next_{};
  std::chrono::milliseconds interval_;
};

// The process's one MusicBrainz gate (1 s).
RequestGate& musicbrainz_gate();

struct WebServices {
  std::string musicbrainz = "https://musicbrainz.org";
  std::string coverart = "https://coverartarchive.org";
  std::string lrclib = "https://lrclib.net";
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{60000};
  RequestGate* mb_gate = &musicbrainz_gate();

  // The defaults, with TAMBREL_MUSICBRAINZ_URL, TAMBREL_COVERARTARCHIVE_URL and TAMBREL_LRCLIB_URL in
  // place of the public addresses when set (a trailing '/' is dropped).
  static WebServices from_env();
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space is "+", every other
// byte is %XX (upper-case hex).
std::string form_encode(std::string_view s);
// Percent-encoding for LRCLIB: ASCII letters, digits and "-._~" stay, every other byte is %XX.
std::string percent_encode(std::string_view s);
// "name=value&…" of the pairs, each part form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// release:"{title}" AND artist:"{artist}", with '"' and '\' escaped inside the phrases so that a title
// holding them still reads as one phrase.
std::string release_search_text(std::string_view title, std::string_view artist);

// True for the 36-character id form (8-4-4-4-12 hexadecimal digits) MusicBrainz uses.
bool is_mbid(std::string_view id);

// The texts of one kind of request: no answer, status failure, body failure.
struct RequestTexts {
  std::string_view no_answer, status, body;
};
inline constexpr RequestTexts kReleaseSearchTexts{"musicbrainz request failed: ", "musicbrainz returned ",
                                                  "invalid musicbrainz response: "};
inline constexpr RequestTexts kReleaseLookupTexts{
    "musicbrainz release request failed: ", "musicbrainz release returned ", "invalid musicbrainz release: "};

// A MusicBrainz GET of base + path + "?" + query, after the gate's turn, with the User-Agent. Statuses
// 400-599 fail; any other status passes and its body must be JSON.
Result<Json> musicbrainz_get(const WebServices& web, const std::string& path, const std::string& query,
                             const RequestTexts& texts);

// The front cover of a release group: the image's bytes. Fails with "cover art request failed: …",
// "no cover art on the Cover Art Archive (status …)", "reading cover art failed: …"; an answer over
// kMaxCoverBytes or one that is not a picture fails as a body that cannot be read.
Result<std::string> front_cover_get(const WebServices& web, const std::string& group_id);

// The picture type of the bytes ("image/jpeg", "image/png", "image/gif", "image/webp"), none when they
// are not one of these.
std::optional<std::string_view> image_type(std::string_view bytes);

}  // namespace tb::app
