// Writes of the library import (track upsert, album and artist get-or-create), single-track statements
// and the library's totals. Each call takes the open library connection, which the caller holds under the
// database lock; statements commit on their own unless the caller opened a Transaction around them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

struct LibraryStats {
  uint32_t track_count = 0;
  uint32_t album_count = 0;   // rows of `albums`, including albums without tracks any more
  uint32_t artist_count = 0;  // rows of `artists`, likewise
  uint64_t total_duration_ms = 0;

  bool operator==(const LibraryStats&) const = default;
};
Json to_json(const LibraryStats& s);

// Inserts the track, or updates the 25 file columns of the row with the same path (keeping id, counters,
// marks, lyrics and date_added) and clears `unavailable`. Answers the track's own id in both cases.
// Context: "upserting track".
Result<int64_t> upsert_track(Connection& conn, const NewTrack& t);

// The most rows upsert_tracks writes with one statement.
inline constexpr size_t kMaxUpsertRows = 64;

// The upsert of each row in order, as upsert_track does them one after another, in one statement (ids
// are not answered). Writing rows together spares the per-statement work that the triggers make dear
// (the full-text index is written out and the touched pages are copied aside at every statement inside
// a transaction). A row that fails (or that a trigger skips) fails the call; the statement's rows are
// undone unless a trigger chose to keep those before it, and writing every row again with upsert_track
// then leaves exactly what one-by-one writes leave. At most kMaxUpsertRows rows; none is no error.
// Context: "upserting track".
Status upsert_tracks(Connection& conn, std::span<const NewTrack* const> rows);

// The track's names (title, artist, album, album artist, genre and the sort texts) in Unicode normal
// form C: one name spelled with composed or decomposed accents is one artist and one album. Every
// writer of tracks stores them so.
void normalize_names(NewTrack& t);
// The same for one name.
std::string nfc_name(std::string_view name);
// The names stored before they were kept in one form, brought to it once: the tracks' names, artist
// and album rows (a row whose name now equals another's goes, its picture and year passed on).
Status fix_name_forms(Connection& conn);

// The id of the album with exactly this title and artist (NULL artist matches only NULL), created when
// missing. Contexts: "querying album", "inserting album".
Result<int64_t> get_or_create_album(Connection& conn, std::string_view title,
                                    const std::optional<std::string>& artist);

// The id of the artist with exactly this name (case counts), created when missing.
// Contexts: "querying artist", "inserting artist".
Result<int64_t> get_or_create_artist(Connection& conn, std::string_view name);

// One track by id; none when no row has it. Context: "querying track".
Result<std::optional<Track>> get_track(Connection& conn, int64_t id);

// Context: "setting loved". A missing id is no error.
Status set_track_loved(Connection& conn, int64_t id, bool loved);

// Tracks whose artist or album artist equals the artist row's name, by album (NOCASE), disc, track.
// Contexts: "preparing artist tracks", "querying artist tracks", "collecting artist tracks".
Result<std::vector<Track>> artist_tracks_query(Connection& conn, int64_t artist_id);

// Context: "querying library stats".
Result<LibraryStats> library_stats_query(Connection& conn);

// One more play of the track, heard now (play_count + 1, last_played the current Unix second).
Status record_play(Connection& conn, int64_t id);
// Whether the library holds any track at all.
Result<bool> has_tracks(Connection& conn);

}  // namespace tb::db
