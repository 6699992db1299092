// Playlist rows: the playlist-list record, creating a plain playlist and appending a track once.
// Callers hold the database lock.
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

Json to_json(const PlaylistSummary& p);
Json serialize_playlist_summaries(const std::vector<PlaylistSummary>& list);

}  // namespace tb::db
