// Playlist rows: the playlist-list record and the statements that keep plain and smart playlists.
// Callers hold the database lock; every statement commits by itself unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct PlaylistSummary {
  int64_t id = 0;
  std::string name;
  bool is_smart = false;                  // stored is_smart non-zero
  std::optional<std::string> rules_json;  // absent for plain playlists
  int64_t created_at = 0;                 // Unix seconds
  uint32_t track_count = 0;
};

// One row of a playlist-list statement by position: id, name, is_smart, rules_json, created_at,
// track_count. collect_playlist_rows steps the statement to its end; the first bad row fails it.
Result<PlaylistSummary> playlist_from_row(const Row& r);
Result<std::vector<PlaylistSummary>> collect_playlist_rows(Statement& st);
// Column 0 of every row as a 64-bit id, in row order.
Result<std::vector<int64_t>> collect_id_rows(Statement& st);

// A new plain playlist with the name unchanged (empty and repeated names allowed). Context
// "creating playlist".
Result<int64_t> insert_playlist(Connection& c, std::string_view name);
// Appends the track at one past the highest position (0 for an empty playlist) unless it is already in
// the playlist, in which case nothing changes. Context "appending playlist track" (a missing playlist or
// track fails on the foreign keys).
Status append_playlist_track(Connection& c, int64_t playlist_id, int64_t track_id);

// Refuses a smart playlist as the target of an append, "\"{name}\" is a smart playlist: its rules decide
// its tracks": its rules pick its tracks, and an entry stored for it would never show. Any other id
// passes, one without a row too (the append then fails on the foreign key). Context "appending
// playlist track" when the look-up fails.
Status check_takes_entries(Connection& c, int64_t playlist_id);

// Every playlist with its count of stored entries, by name (NOCASE). Contexts "preparing playlist
// list", "querying playlists", "collecting playlists".
Result<std::vector<PlaylistSummary>> list_playlists_query(Connection& c);

// An id without a row changes nothing and is no error. Contexts "renaming playlist", "deleting
// playlist" (its entries go with it), "removing playlist track" (the other positions stay).
Status rename_playlist(Connection& c, int64_t id, std::string_view name);
Status delete_playlist(Connection& c, int64_t id);
Status remove_playlist_track(Connection& c, int64_t playlist_id, int64_t track_id);

// Moves the entry at min(from, n-1) to min(to, n-1) of the shortened order and renumbers the whole
// playlist 0..n-1. The clearing and the rewrite run in one transaction, so a failure or a crash keeps
// the old order whole. An empty or missing playlist changes nothing. Contexts "preparing move query",
// "querying playlist order", "collecting playlist order", "clearing playlist positions", "rewriting
// playlist position".
Status move_playlist_entry(Connection& c, int64_t playlist_id, uint32_t from, uint32_t to);

// The rules text is stored exactly as given. Contexts "creating smart playlist", "updating smart
// playlist" (only a smart playlist's row; any other id changes nothing and is no error).
Result<int64_t> insert_smart_playlist(Connection& c, std::string_view name, std::string_view rules_json);
Status update_smart_playlist(Connection& c, int64_t id, std::string_view name, std::string_view rules_json);

Json to_json(const PlaylistSummary& p);
Json serialize_playlist_summaries(const std::vector<PlaylistSummary>& list);

}  // namespace tb::db
