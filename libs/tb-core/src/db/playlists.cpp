#include "tb/core/db/playlists.hpp"

#include "row_read.hpp"

namespace tb::db {

Result<PlaylistSummary> playlist_from_row(const Row& r) {
  PlaylistSummary p;
  TB_TRY_ASSIGN(p.id, r.i64(0));
  TB_TRY_ASSIGN(p.name, r.text(1));
  TB_TRY_ASSIGN(p.is_smart, r.flag(2));
  TB_TRY_ASSIGN(p.rules_json, r.opt_text(3));
  TB_TRY_ASSIGN(p.created_at, r.i64(4));
  TB_TRY_ASSIGN(p.track_count, r.u32(5));
  return p;
}

Result<std::vector<PlaylistSummary>> collect_playlist_rows(Statement& st) {
  return detail::collect_rows(st, playlist_from_row, "", "");
}

Result<std::vector<int64_t>> collect_id_rows(Statement& st) {
  return detail::collect_rows(
      st, [](const Row& r) { return r.i64(0); }, "", "");
}

Result<int64_t> insert_playlist(Connection& c, std::string_view name) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, c.prepare("INSERT INTO playlists(name) VALUES (?1)"));
    TB_TRY(st.bind(1, name));
    TB_TRY(st.run());
    return c.last_insert_rowid();
  };
  return run().context("creating playlist");
}

Status append_playlist_track(Connection& c, int64_t playlist_id, int64_t track_id) {
  auto run = [&]() -> Status {
    // Reading the highest position and inserting are one statement, so two appends never share a
    // position.
    TB_TRY_ASSIGN(
        Statement st,
        c.prepare(
            "INSERT INTO playlist_tracks(playlist_id, track_id, position) "
            "SELECT ?1, ?2, COALESCE((SELECT MAX(position) + 1 FROM playlist_tracks WHERE playlist_id = ?1), "
            "0) "
            "WHERE NOT EXISTS ( SELECT 1 FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2 )"));
    TB_TRY(st.bind(1, playlist_id));
    TB_TRY(st.bind(2, track_id));
    return st.run();
  };
  return run().context("appending playlist track");
}

Json to_json(const PlaylistSummary& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["is_smart"] = p.is_smart;
  j["rules_json"] = json::opt(p.rules_json);
  j["created_at"] = p.created_at;
  j["track_count"] = p.track_count;
  return j;
}

Json serialize_playlist_summaries(const std::vector<PlaylistSummary>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
