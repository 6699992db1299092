// Album, artist and album-artist views, and the updates that act on a whole album or artist row.
// An album row is tied to its tracks by their album title and the artist they are kept under (see
// album_key_sql); artist rows only by name equality (`tracks.artist` = `artists.name`). Callers hold
// the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

struct AlbumSummary {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> artist;  // as stored on the album row
  std::optional<uint32_t> year;
  std::optional<std::string> art_path;  // the row's, else the greatest among its tracks
  uint32_t track_count = 0;
  uint64_t duration_ms = 0;
  bool is_compilation = false;
  uint32_t distinct_artists = 0;
};

struct ArtistSummary {
  int64_t id = 0;  // 0 for album-artist rows, which have no row of their own
  std::string name;
  uint32_t track_count = 0;
  uint32_t album_count = 0;
};

// True when the lower-cased artist (full Unicode) contains "various", "compilation", "soundtrack" or
// "v.a.".
bool is_compilation_artist(const std::optional<std::string>& artist);

// The artist a credit names first: "A feat. B", "A ft. B", "A (feat. B)", "A featuring B" and
// "A [ft. B]" give "A" (the words in any case); any other text is itself.
std::string main_artist(std::string_view artist);

// The folder part of a stored path, up to and including its last '/' (empty without one).
std::string_view path_folder(std::string_view path);

// The SQL expression (over the `tracks` row aliased `t`) of the artist that row's album is kept under:
// its album artist; without one, the main artist of its artist, unless a track of the same album title
// in the same folder, also without album artist, names another main artist (a compilation tagged
// without album artist): then none, as without any artist. An album row holds the tracks of its title
// whose key IS its artist.
std::string album_key_sql(std::string_view t);

// Makes the album rows of `title` match the keys of its tracks in `folder` (the folder of a track just
// written): a row for each key, created when missing; and drops rows of the title that no track is
// kept under any more and that hold nothing of their own (no picture, no year). Context "updating
// album rows".
Status sync_album_rows(Connection& c, std::string_view title, std::string_view folder);
// The same over the whole library, once for a library written before albums were kept by artist.
Status fix_album_rows(Connection& c);

// One row of an album statement, by position: id, title, artist, year, art_path, track_count,
// duration_ms, distinct_artists. collect_album_rows steps the statement to its end; the first bad row
// fails the whole collection (no context added).
Result<AlbumSummary> album_from_row(const Row& r);
Result<std::vector<AlbumSummary>> collect_album_rows(Statement& st);

// Every album row with its per-album summary, sorted by the greatest sort_album of its tracks (else
// its title), ignoring ASCII case. Contexts: "preparing album list", "querying albums",
// "collecting albums".
Result<std::vector<AlbumSummary>> album_list_query(Connection& c);
// The same list as one statement, aggregating in SQL: what album_list_query falls back on for stored
// values it does not model, and the reference it is checked against.
Result<std::vector<AlbumSummary>> album_list_statement(Connection& c);
// The album's tracks (its title, kept under its artist), by disc, track number, title; an unknown id
// gives an empty list. Contexts "preparing album tracks", "querying album tracks", "collecting album
// tracks".
Result<std::vector<Track>> album_tracks_query(Connection& c, int64_t album_id);
// The same list: one "Greatest Hits" never reaches another artist's. Same contexts.
Result<std::vector<Track>> album_own_tracks_query(Connection& c, int64_t album_id);
// Every artist row with its track and album counts. Contexts: "preparing artist list",
// "querying artists", "collecting artists".
Result<std::vector<ArtistSummary>> artist_list_query(Connection& c);
// Album-artist texts of the tracks (non-empty), ids 0. Contexts: "preparing album artist list",
// "querying album artists", "collecting album artists".
Result<std::vector<ArtistSummary>> album_artist_list_query(Connection& c);
// The album row with this exact title, preferring one with an artist. Context: "querying album by title".
Result<std::optional<int64_t>> album_id_by_title(Connection& c, std::string_view title);

// The update helpers below run their statements in one savepoint: a failure part-way leaves nothing
// changed. Each answers the number of track rows changed.
//
// Sets the picture on the album's own tracks (as album_own_tracks_query reads them) and on the album row.
// Fails with "album {id} not found" for an unknown id; contexts "querying album", "updating album art",
// "updating album row art".
Result<int64_t> set_album_art(Connection& c, int64_t album_id, std::string_view art_path);
// Renames the album row and its tracks (those of the album's artist, or all with the old title when the
// row has no artist); sort_album follows. Contexts "loading album", "renaming album",
// "renaming album tracks".
Result<int64_t> rename_album_rows(Connection& c, int64_t album_id, std::string_view new_title);
// Renames the artist row and the tracks whose artist it is; sort_artist follows, album_artist stays.
// Contexts "loading artist", "renaming artist", "renaming artist tracks".
Result<int64_t> rename_artist_rows(Connection& c, int64_t artist_id, std::string_view new_name);

Json to_json(const AlbumSummary& a);
Json to_json(const ArtistSummary& a);
Json serialize_album_summaries(const std::vector<AlbumSummary>& list);
Json serialize_artist_summaries(const std::vector<ArtistSummary>& list);

// The album's stored artist; none when no album has the id or it has no artist. Fails with "loading
// album" over the cause.
Result<std::optional<std::string>> album_artist_by_id(Connection& c, int64_t album_id);
// The artist's name; none when no artist has the id. Fails with "loading artist" over the cause.
Result<std::optional<std::string>> artist_name_by_id(Connection& c, int64_t artist_id);

}  // namespace tb::db
