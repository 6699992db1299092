// Lyrics of one library track from LRCLIB, stored in the track's row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tb/app/metadata/web_lookup.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

struct AppState;

// base + "/api/search?track_name=…&artist_name=…", both percent-encoded.
std::string lyrics_search_url(const WebServices& web, std::string_view title, std::string_view artist);

// The text of the first search result: its "plainLyrics" when a non-empty string, else its
// "syncedLyrics" when one; none otherwise (later results are never looked at).
std::optional<std::string> pick_lyrics(const Json& answer);

// Searches, stores what was found and answers it; none when LRCLIB has nothing (stored lyrics stay).
// Errors: "querying track", "track not found", "lyrics request failed: …", "LRCLIB returned …",
// "invalid LRCLIB response: …", "storing lyrics". No lock is held during the request.
Result<std::optional<std::string>> fetch_lyrics(AppState& st, const WebServices& web, int64_t track_id);

}  // namespace tb::app
