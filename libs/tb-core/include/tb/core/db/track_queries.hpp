// Lists of whole tracks, single-track lookups and small single-column updates of `tracks`. The caller
// holds the database lock; a list either holds every row or the call fails under its "collecting" text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

// Every track by title, then artist (byte-wise). Contexts: "preparing track list", "querying tracks",
// "collecting tracks".
Result<std::vector<Track>> all_tracks_query(Connection& conn);

// Tracks under the folder: paths that begin with the folder (trailing '/' ignored) followed by '/',
// compared byte for byte, so "/dl" never matches "/dl2/..." and '%' or '_' are plain characters. An
// empty folder text matches nothing. Newest first (date_added, then id, descending).
// Contexts: "preparing downloads query", "querying downloads", "collecting downloads".
Result<std::vector<Track>> downloads_query(Connection& conn, std::string_view folder);

// The tracks of the ids in the caller's order, repeated as often as an id is given; ids without a row
// are skipped. Contexts: "preparing tracks_by_ids", "querying track by id".
Result<std::vector<Track>> tracks_by_ids(Connection& conn, const std::vector<int64_t>& ids);

// Exact (case-sensitive) path lookup. Context: "querying track by path".
Result<std::optional<Track>> track_by_path(Connection& conn, std::string_view path);

// Fails when the path belongs to another track. Context: "updating track path".
Status update_track_path(Connection& conn, int64_t id, std::string_view new_path);

// A missing id is no error. Context: "renaming track".
Status set_track_title(Connection& conn, int64_t id, std::string_view title);

// None stores NULL. Context: "storing lyrics".
Status set_track_lyrics(Connection& conn, int64_t id, const std::optional<std::string>& lyrics);

// Ratings above 5 are stored as 5. Context: "setting rating".
Status set_track_rating(Connection& conn, int64_t id, uint32_t rating);

// Number of tracks whose moved marker was cleared. Context: "clearing moved markers".
Result<int64_t> clear_moved_markers(Connection& conn);

// Every track marked moved, newest first (date_added, then id, descending).
// Contexts: "preparing moved query", "querying moved tracks", "collecting moved tracks".
Result<std::vector<Track>> moved_tracks_query(Connection& conn);

// Sets the moved marker of one track (a missing id is no error). Context: "marking track moved".
Status mark_track_moved(Connection& conn, int64_t id);

// Whether a track with this title (ASCII case ignored) exists; with an artist, by that artist or by no
// artist. Contexts: "checking title/artist", "checking title".
Result<bool> count_title_matches(Connection& conn, std::string_view title,
                                 const std::optional<std::string>& artist);

// Removes the row; its playlist entries and full-text entry go with it (cascade and trigger), its
// album and artist rows stay. A missing id is no error. Context: "deleting track".
Status delete_track(Connection& conn, int64_t id);

}  // namespace tb::db
