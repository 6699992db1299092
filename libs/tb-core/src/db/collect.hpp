// Shared by the list statements: run a bound statement and map every row to a Track.
#pragma once

#include <string>
#include <vector>

#include "row_read.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db::detail {

// The first step fails under `querying` (the query did not start), later steps and bad rows under
// `collecting`; nothing partial is returned.
inline Result<std::vector<Track>> collect_tracks(Statement& st, const char* querying,
                                                 const char* collecting) {
  return collect_rows(st, track_from_row, querying, collecting);
}

// One optional track from a one-row query, every failure under `ctx`.
inline Result<std::optional<Track>> one_track(Statement& st, const char* ctx) {
  TB_TRY_ASSIGN_CTX(bool found, st.step(), ctx);
  if (!found) return std::optional<Track>();
  TB_TRY_ASSIGN_CTX(Track t, track_from_row(st.row()), ctx);
  return std::optional<Track>(std::move(t));
}

}  // namespace tb::db::detail
