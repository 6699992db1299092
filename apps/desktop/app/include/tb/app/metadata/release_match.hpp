// Matching an album of the library against a MusicBrainz release. The pairing is pure (release JSON and
// local rows in, suggestions out); the match takes the database lock only around its reads, never across
// a request. The accepted suggestions are written by the editing side (tb/app/editing/mb_apply.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/metadata/web_lookup.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/track.hpp"

namespace tb::app {

struct AppState;

// An album of the library with its own tracks (not every album of its title), read under one hold of
// the database lock: what a lookup asks the web services about. Fails with "album not found", or "album
// has no tracks" when there is nothing to ask about.
struct AlbumToLookUp {
  db::AlbumSummary album;
  std::vector<db::Track> tracks;
};
Result<AlbumToLookUp> album_to_look_up(AppState& st, int64_t album_id);

// One suggested tag fix for a paired local track.
struct MbTrackChange {
  int64_t track_id = 0;
  std::string local_title;
  std::string suggested_title;
  std::string local_artist;  // "" when the track has none
  std::string suggested_artist;
};

struct MbMatchResult {
  std::string release_title;
  std::string release_artist;
  std::optional<std::string> release_year;  // first four characters of "date"; none without a text date
  std::vector<MbTrackChange> changes;       // in the order of the local tracks
  uint64_t matched_tracks = 0;
  uint64_t total_tracks = 0;
};

Json to_json(const MbTrackChange& c);
Json to_json(const MbMatchResult& r);

// One track of the release as the pairing sees it.
struct ReleaseTrack {
  uint32_t disc = 0;  // the medium's ordinal in "media", from 1
  uint32_t position = 0;
  std::string title;
  std::string artist;  // the track's credit, else the release's
};

// The credited artist of a release or track: each credit's name followed by its join phrase (the form
// MusicBrainz writes them in, "A feat. B"); "" when there is no usable credit.
std::string join_artist_credit(const Json& v);

// Every track of every medium, in the release's order.
std::vector<ReleaseTrack> release_track_list(const Json& release, const std::string& release_artist);

// Pairs the local tracks (in their order) by disc (0 or none counts as 1) and track number (none is 0)
// with the first release track of that disc and position; byte-exact comparison of title and artist.
MbMatchResult pair_with_release(const Json& release, const std::vector<db::Track>& local);

// The whole match: the album's own tracks, the release search, the release lookup, the pairing.
// Errors are the answer texts ("album not found", "album has no tracks", "no matching release on
// MusicBrainz", the request texts of web_lookup.hpp, or the database's outermost context).
Result<MbMatchResult> match_album_release(AppState& st, const WebServices& web, int64_t album_id);

}  // namespace tb::app

// The `changes` records of mb_apply_album: all five keys, of their own types; other keys ignored.
template <>
struct tb::app::RecordReader<tb::app::MbTrackChange> {
  static tb::Result<tb::app::MbTrackChange> read(const tb::Json& v);
};
