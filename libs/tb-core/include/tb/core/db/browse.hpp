// Statements of the library's browse and search views that answer whole tracks: category and album
// artist track lists, the paged and recent lists, the quick search, duplicates and the tracks of one
// folder. Read-only; the caller holds the database lock. Each list either holds every row or fails under
// its own context texts ("preparing ...", "querying ...", "collecting ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/categories.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

// Genre text containing the name anywhere (LIKE, ASCII case ignored, '%' and '_' keep their meaning),
// by album (NOCASE), disc, track. Contexts "... genre tracks".
Result<std::vector<Track>> genre_tracks_query(Connection& c, std::string_view name);
// Years decade .. decade+9, by year, album (NOCASE), disc, track. Contexts "... decade tracks".
Result<std::vector<Track>> decade_tracks_query(Connection& c, uint32_t decade);
// Format equal to the text (case counts), by album (NOCASE), disc, track. Contexts "... format tracks".
Result<std::vector<Track>> format_tracks_query(Connection& c, std::string_view format);
// Album artist equal to the name, by album (NOCASE), disc, track, title. Contexts
// "... album artist tracks".
Result<std::vector<Track>> album_artist_tracks_query(Connection& c, std::string_view name);

// A window of the title, artist order. Contexts "preparing paged track list", "querying paged tracks",
// "collecting paged tracks".
Result<std::vector<Track>> all_tracks_paged_query(Connection& c, uint32_t offset, uint32_t limit);
// A window of the whole library in the order of one column, as a sortable track list shows it: "title",
// "album" or "artist" (lower-cased, an absent value as the empty text) or "duration", ascending or
// descending; equal keys in id order. Any other key fails with "unknown sort key: {key}".
Result<std::vector<Track>> all_tracks_sorted_query(Connection& c, uint32_t offset, uint32_t limit,
                                                   std::string_view key, bool descending);
// Played tracks, latest first. Contexts "... recently played".
Result<std::vector<Track>> recently_played_query(Connection& c, uint32_t limit);
// Latest date_added first, then the higher id. Contexts "... recently added".
Result<std::vector<Track>> recently_added_query(Connection& c, uint32_t limit);
// loved = 1, by title (NOCASE). Contexts "... loved tracks".
Result<std::vector<Track>> loved_tracks_query(Connection& c, uint32_t limit);
// rating > 0, highest first, then title (NOCASE). Contexts "... top rated".
Result<std::vector<Track>> top_rated_query(Connection& c, uint32_t limit);

// The whole text as one full-text phrase: quotes doubled, then White_Space trimmed, then wrapped in
// quotes, so nothing typed acts as a full-text operator.
std::string fts_phrase(std::string_view text);
// Tracks whose indexed columns hold the phrase, best rank first. Contexts "preparing search",
// "running search", "collecting search results".
Result<std::vector<Track>> search_tracks_query(Connection& c, std::string_view text, uint32_t limit);

// Tracks sharing title, artist and album. Which tracks take part is decided by the statement (ASCII
// case folding); they are grouped by the full Unicode lower case of the three texts.
struct DuplicateGroup {
  std::string title;                  // of the group's first track, as stored
  std::optional<std::string> artist;  // likewise
  std::vector<Track> tracks;          // two or more, by title (NOCASE), artist, path
};
Json to_json(const DuplicateGroup& g);
// Groups in the byte order of their lower-cased (title, artist, album). Contexts "preparing duplicates",
// "querying duplicates", "collecting duplicates".
Result<std::vector<DuplicateGroup>> duplicates_query(Connection& c);

// Tracks lying directly in the folder: the path starts with the folder (trailing '/' ignored) and a '/'
// byte for byte, case counting and no wildcards, with no further '/' after it. Stable-sorted: a
// missing track number first, then the smaller number, then the titles lower-cased by full Unicode
// rules, byte by byte. Contexts "preparing folder tracks", "querying folder tracks",
// "collecting folder tracks".
Result<std::vector<Track>> folder_tracks_query(Connection& c, std::string_view folder);

// Genre parts (genre texts split at ';' and '/', White_Space trimmed) with their occurrence counts and
// distinct album texts, ordered by the full Unicode lower case of the name (stable: names equal once
// folded keep byte order). Reads the genre and album of every track under the contexts of
// all_tracks_query ("preparing track list", "querying tracks", "collecting tracks").
Result<std::vector<CategorySummary>> genre_list_query(Connection& c);
// Decades ("1990s") ascending. Contexts "preparing decades", "querying decades", "collecting decades".
Result<std::vector<CategorySummary>> decade_list_query(Connection& c);
// Formats as stored, byte order. Contexts "... formats".
Result<std::vector<CategorySummary>> format_list_query(Connection& c);
// Albums whose own artist is the name, by year, then title (NOCASE). Contexts
// "... album artist albums".
Result<std::vector<AlbumSummary>> album_artist_albums_query(Connection& c, std::string_view name);

// The child folders of `parent` derived from the stored paths (none: the first components of every
// path), by name in byte order; the parent must match byte for byte and end at a '/'. Contexts
// "preparing folder query", "querying paths", "collecting paths".
Result<std::vector<FolderNode>> folder_children_query(Connection& c,
                                                      const std::optional<std::string>& parent);
// Folders of the first 1000 paths containing the query (lower-cased, LIKE), the first 50 in byte order,
// each with its number of matching paths. Unreadable rows are skipped. Contexts
// "preparing folder search", "querying folder search".
Result<std::vector<FolderNode>> folder_search_query(Connection& c, std::string_view query);

}  // namespace tb::db
