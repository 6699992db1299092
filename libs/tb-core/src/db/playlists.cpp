/*
 * Stores playlists and their ordered entries, and turns playlist rows into summaries and JSON. An
 * entry's order lives in the position column: appending takes the next number after the highest,
 * removing may leave gaps, and moving rewrites the list as 0, 1, 2 and so on. Smart playlists
 * carry rules_json and a set is_smart flag in the same table. Most statements are prepared, bound
 * and run inside a small lambda, so that one context string covers any step that fails.
 */
#include "tb/core/db/playlists.hpp"

#include <algorithm>

#include "row_read.hpp"

namespace tb::db {

// Reads by column index, so each query mapped with it must select id, name, is_smart, rules_json,
// created_at and the track count in exactly this order.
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

// The empty contexts return errors as they are, leaving the wording to the caller. The statement
// must already be bound.
Result<std::vector<PlaylistSummary>> collect_playlist_rows(Statement& st) {
  return detail::collect_rows(st, playlist_from_row, "", "");
}

Result<std::vector<int64_t>> collect_id_rows(Statement& st) {
  return detail::collect_rows(
      st, [](const Row& r) { return r.i64(0); }, "", "");
}

// The row id belongs to the connection's latest insert, so it is read right after the run, before
// another insert on this connection can replace it.
Result<int64_t> insert_playlist(Connection& c, std::string_view name) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, c.prepare("INSERT INTO playlists(name) VALUES (?1)"));
    TB_TRY(st.bind(1, name));
    TB_TRY(st.run());
    return c.last_insert_rowid();
  };
  return run().context("creating playlist");
}

// An empty playlist starts at position 0; one holding 0, 1 and 4 continues at 5. A track already
// in the playlist is not added again, and the call still succeeds because the statement simply
// selects no row.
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

// Succeeds for an ordinary playlist and also for an id that matches no row; only a smart playlist
// is refused. append_playlist_track does not look at is_smart itself.
Status check_takes_entries(Connection& c, int64_t playlist_id) {
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a smart playlist was found. That is why the message below dereferences twice.
  auto smart_name = [&]() -> Result<std::optional<std::string>> {
    TB_TRY_ASSIGN(Statement st, c.prepare("SELECT name FROM playlists WHERE id = ?1 AND is_smart != 0"));
    TB_TRY(st.bind(1, playlist_id));
    TB_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(st.row().get_text(0));
  }();
  if (!smart_name) return std::move(smart_name).error().context("appending playlist track");
  if (*smart_name) return Error("\"" + **smart_name + "\" is a smart playlist: its rules decide its tracks");
  return {};
}

// The LEFT JOIN keeps playlists without entries. Counting pt.track_id rather than rows gives them
// 0, since COUNT skips the NULL that the join supplies.
Result<std::vector<PlaylistSummary>> list_playlists_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement st,
                    c.prepare("SELECT p.id, p.name, p.is_smart, p.rules_json, p.created_at,\n"
                              "                        COUNT(pt.track_id) AS track_count\n"
                              "                 FROM playlists p\n"
                              "                 LEFT JOIN playlist_tracks pt ON pt.playlist_id = p.id\n"
                              "                 GROUP BY p.id\n"
                              "                 ORDER BY p.name COLLATE NOCASE"),
                    "preparing playlist list");
  return detail::collect_rows(st, playlist_from_row, "querying playlists", "collecting playlists");
}

namespace {

// One statement with the values bound in order; `what` is the failure's context.
template <typename... V>
Status run_statement(Connection& c, std::string_view sql, const char* what, const V&... values) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare(sql));
    TB_TRY(detail::bind_all(st, values...));
    return st.run();
  };
  return run().context(what);
}

}  // namespace

// An id that matches no row changes nothing and is not reported as an error.
Status rename_playlist(Connection& c, int64_t id, std::string_view name) {
  return run_statement(c, "UPDATE playlists SET name = ?1 WHERE id = ?2", "renaming playlist", name, id);
}

Status delete_playlist(Connection& c, int64_t id) {
  return run_statement(c, "DELETE FROM playlists WHERE id = ?1", "deleting playlist", id);
}

// Later entries keep their positions, so removing the middle of 0, 1, 2 leaves 0 and 2. Reading
// sorts by position, so the gap does not affect the order.
Status remove_playlist_track(Connection& c, int64_t playlist_id, int64_t track_id) {
  return run_statement(c, "DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2",
                       "removing playlist track", playlist_id, track_id);
}

// Both indexes are zero-based places in the sorted list, not stored position values, and both are
// clamped to the last entry instead of failing.
Status move_playlist_entry(Connection& c, int64_t playlist_id, uint32_t from, uint32_t to) {
  // The read takes the write lock at once, so nothing changes the order between the read and the
  // rewrite; the transaction is rolled back when it is dropped uncommitted.
  TB_TRY_ASSIGN_CTX(Transaction tx, Transaction::begin(c, Transaction::Kind::Immediate),
                    "querying playlist order");
  TB_TRY_ASSIGN_CTX(Statement read,
                    c.prepare("SELECT track_id FROM playlist_tracks\n"
                              "                     WHERE playlist_id = ?1 ORDER BY position"),
                    "preparing move query");
  TB_TRY_CTX(read.bind(1, playlist_id), "querying playlist order");
  TB_TRY_ASSIGN(std::vector<int64_t> ids, detail::collect_rows(
                                              read, [](const Row& r) { return r.i64(0); },
                                              "querying playlist order", "collecting playlist order"));
  const size_t n = ids.size();
  // Nothing to move; this also keeps n - 1 below from wrapping around.
  if (n == 0) return {};
  const size_t take = std::min<size_t>(from, n - 1);
  const int64_t moved = ids[take];
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(take));
  // The target counts in the list after removal, so it is the entry's final index: moving 0 to 2
  // in a, b, c, d gives b, c, d and then b, c, a, d. With n - 1 entries left, a clamped index of n
  // - 1 appends at the end.
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(to, n - 1)), moved);

  // The old rows go first, so that the new numbering never meets leftover positions. Until the
  // commit, a failure brings them back.
  TB_TRY(run_statement(c, "DELETE FROM playlist_tracks WHERE playlist_id = ?1", "clearing playlist positions",
                       playlist_id));
  auto rewrite = [&]() -> Status {
    TB_TRY_ASSIGN(Statement ins, c.prepare("INSERT INTO playlist_tracks(playlist_id, track_id, position)\n"
                                           "                     VALUES (?1, ?2, ?3)"));
    for (size_t i = 0; i < n; ++i) {
      // One prepared statement serves all rows; SQLite requires a reset before it can be bound
      // again after a step.
      TB_TRY(ins.reset());
      TB_TRY(detail::bind_all(ins, playlist_id, ids[i], static_cast<int64_t>(i)));
      TB_TRY(ins.run());
    }
    // Committing inside the lambda gives a failed commit the same context as a failed insert.
    return tx.commit();
  };
  return rewrite().context("rewriting playlist position");
}

// The rules are stored as given; their JSON is not parsed or checked here.
Result<int64_t> insert_smart_playlist(Connection& c, std::string_view name, std::string_view rules_json) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st,
                  c.prepare("INSERT INTO playlists(name, is_smart, rules_json) VALUES (?1, 1, ?2)"));
    TB_TRY(st.bind(1, name));
    TB_TRY(st.bind(2, rules_json));
    TB_TRY(st.run());
    return c.last_insert_rowid();
  };
  return run().context("creating smart playlist");
}

// The is_smart condition keeps an ordinary playlist from receiving rules: its id matches no row,
// nothing changes and the call succeeds.
Status update_smart_playlist(Connection& c, int64_t id, std::string_view name, std::string_view rules_json) {
  return run_statement(c, "UPDATE playlists SET name = ?1, rules_json = ?2 WHERE id = ?3 AND is_smart = 1",
                       "updating smart playlist", name, rules_json, id);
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
