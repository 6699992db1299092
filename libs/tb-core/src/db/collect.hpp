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
  auto wrap = [](Error e, const char* ctx) { return ctx && *ctx ? std::move(e).context(ctx) : std::move(e); };
  std::vector<Track> out;
  auto first = st.step();
  if (!first.ok()) return wrap(std::move(first).error(), querying);
  if (!*first) return out;
  // The column names are the statement's, the same on every row: looked up once. Each track is read
  // in its place at the end of the list.
  const TrackColumnMap map = track_column_map(st.row());
  for (bool more = true; more;) {
    if (auto s = read_track(st.row(), map, out.emplace_back()); !s.ok()) {
      return wrap(std::move(s).error(), collecting);
    }
    auto next = st.step();
    if (!next.ok()) return wrap(std::move(next).error(), collecting);
    more = *next;
  }
  return out;
}

// One optional track from a one-row query, every failure under `ctx`.
inline Result<std::optional<Track>> one_track(Statement& st, const char* ctx) {
  TB_TRY_ASSIGN_CTX(bool found, st.step(), ctx);
  if (!found) return std::optional<Track>();
  TB_TRY_ASSIGN_CTX(Track t, track_from_row(st.row()), ctx);
  return std::optional<Track>(std::move(t));
}

}  // namespace tb::db::detail
