#include "tb/core/db/database.hpp"

#include <filesystem>
#include <system_error>

#include "tb/core/db/migrations.hpp"

namespace tb::db {

namespace {

// Indexes that only speed queries up, kept outside the migration history: title and artist with ASCII
// case folded (the library match of search results; an index on the expressions, so the NOCASE
// orderings of the track lists are not steered onto it), and a playlist's entries read in order
// without visiting the table.
Status create_query_indexes(Connection& conn) {
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_tracks_lower_title_artist ON tracks(LOWER(title), LOWER(artist));"
      "CREATE INDEX IF NOT EXISTS idx_playlist_tracks_order ON playlist_tracks(playlist_id, position, "
      "track_id);");
}

}  // namespace

Result<Connection> open_database(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error(ec.message()).context("creating " + parent.string());
  }

  TB_TRY_ASSIGN_CTX(Connection conn, Connection::open(path), "opening database");

  // Each pragma on its own; a failure (e.g. the file is no database) answers SQLite's message as is.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"}) {
    TB_TRY(conn.exec(pragma));
  }

  TB_TRY_CTX(run_migrations(conn), "running database migrations");
  TB_TRY_CTX(create_query_indexes(conn), "creating query indexes");
  return conn;
}

}  // namespace tb::db
