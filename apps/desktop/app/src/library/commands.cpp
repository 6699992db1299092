// The browse and search commands: each takes the database lock for its statement only and writes its
// reply after releasing it.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/library/art.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/browse.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"

namespace tb::app {

namespace {

using db::Track;
using TrackList = Result<std::vector<Track>>;

// Runs one query under the database lock; the JSON is written once the lock is released.
template <typename F>
Result<Json> with_db(AppState& st, F&& query) {
  auto rows = [&] {
    auto conn = st.db.lock();
    return query(*conn);
  }();
  if (!rows) return std::move(rows).error();
  return Json(db::to_json(*rows));
}

Result<Json> genre_tracks(AppState& st, const std::string& name) {
  return with_db(st, [&](db::Connection& c) { return db::genre_tracks_query(c, name); });
}
Result<Json> decade_tracks(AppState& st, uint32_t decade) {
  return with_db(st, [&](db::Connection& c) { return db::decade_tracks_query(c, decade); });
}
Result<Json> format_tracks(AppState& st, const std::string& format) {
  return with_db(st, [&](db::Connection& c) { return db::format_tracks_query(c, format); });
}
Result<Json> album_artist_tracks(AppState& st, const std::string& name) {
  return with_db(st, [&](db::Connection& c) { return db::album_artist_tracks_query(c, name); });
}
Result<Json> artist_tracks(AppState& st, int64_t id) {
  return with_db(st, [&](db::Connection& c) { return db::artist_tracks_query(c, id); });
}
Result<Json> all_tracks(AppState& st) {
  return with_db(st, [&](db::Connection& c) { return db::all_tracks_query(c); });
}
Result<Json> all_tracks_paged(AppState& st, uint32_t offset, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::all_tracks_paged_query(c, offset, limit); });
}
Result<Json> recently_played(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::recently_played_query(c, limit); });
}
Result<Json> recently_added(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::recently_added_query(c, limit); });
}
Result<Json> loved_tracks(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::loved_tracks_query(c, limit); });
}
Result<Json> top_rated(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::top_rated_query(c, limit); });
}
Result<Json> search_tracks(AppState& st, const std::string& query, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::search_tracks_query(c, query, limit); });
}
Result<Json> duplicates(AppState& st) {
  auto groups = [&] {
    auto conn = st.db.lock();
    return db::duplicates_query(*conn);
  }();
  if (!groups) return std::move(groups).error();
  Json out = Json::array();
  for (const auto& g : *groups) out.push_back(db::to_json(g));
  return out;
}
Result<Json> folder_tracks(AppState& st, const std::string& path) {
  return with_db(st, [&](db::Connection& c) { return db::folder_tracks_query(c, path); });
}

Result<Json> get_stats(AppState& st) {
  auto stats = [&] {
    auto conn = st.db.lock();
    return db::library_stats_query(*conn);
  }();
  if (!stats) return std::move(stats).error();
  return db::to_json(*stats);
}

Result<Json> lyrics_get(AppState& st, int64_t track_id) {
  auto track = [&] {
    auto conn = st.db.lock();
    return db::get_track(*conn, track_id);
  }();
  if (!track) return std::move(track).error();
  if (!*track) return Error("track not found");
  const auto& lyrics = (*track)->lyrics;
  return lyrics ? Json(*lyrics) : Json(nullptr);
}

}  // namespace

std::span<const Command> library_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<genre_tracks>("genre_tracks", Exec::Sync, 6, State{}, Text{"name"}),
      command<decade_tracks>("decade_tracks", Exec::Sync, 6, State{}, Count{"decade"}),
      command<format_tracks>("format_tracks", Exec::Sync, 6, State{}, Text{"format"}),
      command<album_artist_tracks>("album_artist_tracks", Exec::Sync, 6, State{}, Text{"name"}),
      command<get_stats>("get_stats", Exec::Sync, 6, State{}),
      command<artist_tracks>("artist_tracks", Exec::Sync, 6, State{}, Integer{"artistId"}),
      command<all_tracks>("all_tracks", Exec::Sync, 6, State{}),
      command<all_tracks_paged>("all_tracks_paged", Exec::Sync, 6, State{}, Count{"offset"}, Count{"limit"}),
      command<recently_played>("recently_played", Exec::Sync, 6, State{}, Count{"limit"}),
      command<recently_added>("recently_added", Exec::Sync, 6, State{}, Count{"limit"}),
      command<loved_tracks>("loved_tracks", Exec::Sync, 6, State{}, Count{"limit"}),
      command<top_rated>("top_rated", Exec::Sync, 6, State{}, Count{"limit"}),
      command<lyrics_get>("lyrics_get", Exec::Sync, 6, State{}, Integer{"trackId"}),
      command<search_tracks>("search_tracks", Exec::Sync, 6, State{}, Text{"query"}, Count{"limit"}),
      command<duplicates>("duplicates", Exec::Sync, 6, State{}),
      command<folder_tracks>("folder_tracks", Exec::Sync, 6, State{}, Text{"path"}),
      command<read_art>("read_art", Exec::Sync, 6, Text{"path"}),
  };
  return k;
}

}  // namespace tb::app
