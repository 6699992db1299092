// Lyrics lookup on LRCLIB through the plain GET (no User-Agent of ours).
#include "tb/app/metadata/lyrics.hpp"

#include "tb/app/state.hpp"
#include "tb/base/http_get.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"

namespace tb::app {

// Title and artist are percent-encoded, so "Rock & Roll" becomes Rock%20%26%20Roll and its
// ampersand cannot start another parameter.
std::string lyrics_search_url(const WebServices& web, std::string_view title, std::string_view artist) {
  return web.lrclib + "/api/search?track_name=" + percent_encode(title) +
         "&artist_name=" + percent_encode(artist);
}

// Looks at the first hit alone and prefers plain lyrics to synced ones. An empty or non-string
// field counts as absent, so a hit with "" as plain text still yields its synced text.
std::optional<std::string> pick_lyrics(const Json& answer) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return std::nullopt;
  const Json& first = answer[0];
  for (const char* key : {"plainLyrics", "syncedLyrics"}) {
    auto it = first.find(key);
    if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

Result<std::optional<std::string>> fetch_lyrics(AppState& st, const WebServices& web, int64_t track_id) {
  std::optional<db::Track> track;
  {
    // The lock ends with this block, so the database stays free during the request; the track is
    // moved out for later use.
    auto conn = st.db.lock();
    auto got = db::get_track(*conn, track_id);
    if (!got) return std::move(got).error();
    track = std::move(*got);
  }
  if (!track) return Error("track not found");

  http::GetOptions opts;
  opts.connect_timeout = web.connect_timeout;
  opts.timeout = web.total_timeout;
  opts.max_body = http::kJsonAnswerLimit;
  auto got = http::http_get(lyrics_search_url(web, track->title, track->artist.value_or("")), opts);
  auto status_text = [](int status) { return Error("LRCLIB returned " + http::status_line_text(status)); };
  if (!got) {
    // A Body failure still carries the status, and one outside 200 to 299 explains more than the
    // broken body does.
    const auto& f = got.failure();
    if (f.kind == http::GetFailureKind::Body && (f.status < 200 || f.status > 299))
      return status_text(f.status);
    if (f.kind == http::GetFailureKind::Body) return Error("invalid LRCLIB response: " + f.text());
    return Error("lyrics request failed: " + f.text());
  }
  const http::Response& r = got.value();
  if (r.status < 200 || r.status > 299) return status_text(r.status);
  // With exceptions switched off, bad JSON comes back as a discarded value, tested next.
  const Json answer = Json::parse(r.body, nullptr, false);
  if (answer.is_discarded()) return Error("invalid LRCLIB response: " + std::string(http::kDecodeErrorText));

  auto text = pick_lyrics(answer);
  // Finding no lyrics is a success with an empty value; nothing is stored, so lyrics already in
  // the library stay.
  if (!text) return std::optional<std::string>();
  {
    auto conn = st.db.lock();
    auto stored = db::set_track_lyrics(*conn, track_id, *text);
    if (!stored) return std::move(stored).error();
  }
  return text;
}

}  // namespace tb::app
