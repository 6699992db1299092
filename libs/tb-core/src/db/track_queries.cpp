/*
 * Reads and changes rows of the tracks table over the connection passed in, keeping no state
 * between calls. List reads hand a prepared statement to detail::collect_tracks; reads of a single
 * row go through detail::one_track and give an empty optional when nothing matches. Writes run
 * inside a lambda, so that a TB_TRY in it leaves the lambda alone and the context text is added to
 * its result in one place. No function here opens a transaction: changes that must hold together
 * need one from the caller.
 */
#include "tb/core/db/track_queries.hpp"

#include <algorithm>

#include "db/collect.hpp"

namespace tb::db {

Result<std::vector<Track>> all_tracks_query(Connection& conn) {
  TB_TRY_ASSIGN_CTX(Statement st, conn.prepare("SELECT * FROM tracks ORDER BY title, artist"),
                    "preparing track list");
  return detail::collect_tracks(st, "querying tracks", "collecting tracks");
}

Result<std::vector<Track>> downloads_query(Connection& conn, std::string_view folder) {
  // A path is under the folder when it starts with "<folder>/". Under BINARY collation those are
  // exactly the texts in ["<folder>/", "<folder>0"), '0' being the byte after '/': an exact,
  // case-sensitive prefix test with no wildcards, and one the unique path index can serve.
  std::string base(folder);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both "/music" and "/music/" give the range ["/music/", "/music0"), which holds "/music/a.mp3"
  // but not "/music2/a.mp3". The folder "/" strips to an empty base and gives ["/", "0"), the
  // paths that start with a slash.
  TB_TRY_ASSIGN_CTX(Statement st,
                    conn.prepare("SELECT * FROM tracks WHERE path >= ?1 AND path < ?2 "
                                 "ORDER BY date_added DESC, id DESC"),
                    "preparing downloads query");
  // Tests the folder as given, not the stripped base: "/" also strips to nothing, and without this
  // return an empty folder would list the same tracks as "/".
  if (folder.empty()) return std::vector<Track>();  // no folder given: nothing is under it
  TB_TRY_CTX(st.bind(1, base + "/"), "querying downloads");
  TB_TRY_CTX(st.bind(2, base + "0"), "querying downloads");
  return detail::collect_tracks(st, "querying downloads", "collecting downloads");
}

// Answers in the order of `ids`. An id without a row is skipped, so the result can be shorter than
// `ids` and must not be matched to it by position; an id given twice comes out twice.
Result<std::vector<Track>> tracks_by_ids(Connection& conn, const std::vector<int64_t>& ids) {
  std::vector<Track> out;
  out.reserve(ids.size());
  TB_TRY_ASSIGN_CTX(Statement st, conn.prepare("SELECT * FROM tracks WHERE id = ?1"),
                    "preparing tracks_by_ids");
  for (int64_t id : ids) {
    // One statement serves all ids, and SQLite refuses to bind to a statement that was stepped and
    // not reset, so the reset comes before the bind.
    TB_TRY_CTX(st.reset(), "querying track by id");
    TB_TRY_CTX(st.bind(1, id), "querying track by id");
    TB_TRY_ASSIGN(std::optional<Track> t, detail::one_track(st, "querying track by id"));
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

Result<std::optional<Track>> track_by_path(Connection& conn, std::string_view path) {
  TB_TRY_ASSIGN_CTX(Statement st, conn.prepare("SELECT * FROM tracks WHERE path = ?1"),
                    "querying track by path");
  TB_TRY_CTX(st.bind(1, path), "querying track by path");
  return detail::one_track(st, "querying track by path");
}

namespace {
// Prepares, binds ?1 and ?2 and runs one update; every failure under `ctx`.
template <typename A, typename B>
Status update2(Connection& conn, const char* sql, const A& a, const B& b, const char* ctx) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TB_TRY(st.bind(1, a));
    TB_TRY(st.bind(2, b));
    return st.run();
  };
  return run().context(ctx);
}
}  // namespace

Status update_track_path(Connection& conn, int64_t id, std::string_view new_path) {
  return update2(conn, "UPDATE tracks SET path = ?1 WHERE id = ?2", new_path, id, "updating track path");
}

Status set_track_title(Connection& conn, int64_t id, std::string_view title) {
  return update2(conn, "UPDATE tracks SET title = ?1 WHERE id = ?2", title, id, "renaming track");
}

Status set_track_lyrics(Connection& conn, int64_t id, const std::optional<std::string>& lyrics) {
  return update2(conn, "UPDATE tracks SET lyrics = ?1 WHERE id = ?2", lyrics, id, "storing lyrics");
}

// Ratings above 5 are stored as 5, so 9 becomes 5; 0 to 5 pass unchanged.
Status set_track_rating(Connection& conn, int64_t id, uint32_t rating) {
  uint32_t capped = std::min<uint32_t>(rating, 5);
  return update2(conn, "UPDATE tracks SET rating = ?1 WHERE id = ?2", capped, id, "setting rating");
}

Result<int64_t> clear_moved_markers(Connection& conn) {
  auto run = [&]() -> Result<int64_t> {
    // The WHERE keeps unmarked rows out of the update, so that the change count read next is the
    // number of markers cleared and not the size of the table.
    TB_TRY_ASSIGN(Statement st, conn.prepare("UPDATE tracks SET moved = 0 WHERE moved = 1"));
    TB_TRY(st.run());
    return conn.changes();
  };
  return run().context("clearing moved markers");
}

Result<std::vector<Track>> moved_tracks_query(Connection& conn) {
  TB_TRY_ASSIGN_CTX(Statement st,
                    conn.prepare("SELECT * FROM tracks WHERE moved = 1 ORDER BY date_added DESC, id DESC"),
                    "preparing moved query");
  return detail::collect_tracks(st, "querying moved tracks", "collecting moved tracks");
}

// An id without a row changes nothing and still succeeds.
Status mark_track_moved(Connection& conn, int64_t id) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("UPDATE tracks SET moved = 1 WHERE id = ?1"));
    TB_TRY(st.bind(1, id));
    return st.run();
  };
  return run().context("marking track moved");
}

// Answers whether a match exists, not how many. With an artist given, a track that has no artist
// also counts as a match; without one, the title alone decides.
Result<bool> count_title_matches(Connection& conn, std::string_view title,
                                 const std::optional<std::string>& artist) {
  const char* ctx = artist ? "checking title/artist" : "checking title";
  auto run = [&]() -> Result<bool> {
    TB_TRY_ASSIGN(Statement st,
                  conn.prepare(artist ? "SELECT COUNT(*) FROM tracks WHERE LOWER(title) = LOWER(?1) AND "
                                        "(LOWER(artist) = LOWER(?2) OR artist IS NULL)"
                                      : "SELECT COUNT(*) FROM tracks WHERE LOWER(title) = LOWER(?1)"));
    TB_TRY(st.bind(1, title));
    if (artist) TB_TRY(st.bind(2, *artist));
    TB_TRY_ASSIGN(bool found, st.step());
    if (!found) return Error("Query returned no rows");
    TB_TRY_ASSIGN(int64_t n, st.row().i64(0));
    return n > 0;
  };
  return run().context(ctx);
}

Status delete_track(Connection& conn, int64_t id) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("DELETE FROM tracks WHERE id = ?1"));
    TB_TRY(st.bind(1, id));
    return st.run();
  };
  return run().context("deleting track");
}

}  // namespace tb::db
