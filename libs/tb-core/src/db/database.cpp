#include "tb/core/db/database.hpp"

#include "tb/core/db/chat.hpp"

#include <filesystem>
#include <system_error>

#include "tb/base/fs.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/migrations.hpp"
#include "tb/core/db/transfers.hpp"

namespace tb::db {

namespace {

// Indexes that only speed queries up, kept outside the migration history: title and artist with ASCII
// case folded (the library match of search results; an index on the expressions, so the NOCASE
// orderings of the track lists are not steered onto it), and a playlist's entries read in order
// without visiting the table. The album and artist lists read their per-album and per-artist sums from
// covering indexes instead of visiting every track row; the album one also holds the album artist, so
// the health report's album-artist check reads no track row either (it replaces the index that lacked
// that column). The advanced search walks title and artist in
// order (ties in row order, as its sort left them: the id comes third, so the columns after it never
// reorder) and stops at its limit; every column its field terms test but the path is in the index, so
// the walk reads a track row only for an answer. The index is partial on a condition every row meets
// (ids count from 1) and only the search states, so no other statement (the health checks' LIKE
// 'Track %' among them) is steered onto it; it replaces the narrower index the walk used before. With no
// statistics table the planner's choice depends on the statement alone, so the other statements keep their
// plans. A scan reads every track's path, size, time and the two marks its clean-up looks at, in path
// order, from one index holding them all: a few hundred pages that stay in the page cache between scans,
// instead of every track row. No index may call a function of the program: the stock sqlite3 could
// then neither check the file nor write to `tracks`, and every backup would carry it. An earlier build
// put the folded-title index of the wishlist's check here; it is dropped (that check now folds in memory).
Status create_query_indexes(Connection& conn) {
  return conn.exec(
      "DROP INDEX IF EXISTS idx_tracks_title_folded;"
      "CREATE INDEX IF NOT EXISTS idx_tracks_lower_title_artist ON tracks(LOWER(title), LOWER(artist));"
      "CREATE INDEX IF NOT EXISTS idx_playlist_tracks_order ON playlist_tracks(playlist_id, position, "
      "track_id);"
      "DROP INDEX IF EXISTS idx_tracks_album_sums;"
      "CREATE INDEX IF NOT EXISTS idx_tracks_album_rollup ON tracks(album, artist, sort_album, duration_ms, "
      "art_path, album_artist);"
      "CREATE INDEX IF NOT EXISTS idx_tracks_artist_sums ON tracks(artist, album, sort_artist);"
      "DROP INDEX IF EXISTS idx_tracks_title_order;"
      "CREATE INDEX IF NOT EXISTS idx_tracks_search_walk ON tracks(title COLLATE NOCASE, artist, id, format, "
      "loved, rating, year, play_count, date_added, last_played, album, genre) WHERE id > 0;"
      "CREATE INDEX IF NOT EXISTS idx_tracks_scan_state ON tracks(path, file_size, mtime, device_id, "
      "unavailable);");
}

// Fixes of stored data made once per library, outside the migration history (no schema change), each
// noted by name when done.
Status apply_data_fixes(Connection& conn) {
  TB_TRY(conn.exec("CREATE TABLE IF NOT EXISTS data_fixes (name TEXT PRIMARY KEY)"));
  struct Fix {
    const char* name;
    Status (*run)(Connection&);
  };
  // Names in one normal form; then albums kept by title and artist: a library written when they were
  // kept by title alone gets the rows its tracks now need.
  for (const Fix& fix : {Fix{"names_in_nfc", fix_name_forms}, Fix{"album_rows_by_artist", fix_album_rows}}) {
    TB_TRY_ASSIGN(Statement done, conn.prepare("SELECT 1 FROM data_fixes WHERE name = ?1"));
    TB_TRY(done.bind(1, fix.name));
    TB_TRY_ASSIGN(bool found, done.step());
    if (found) continue;
    TB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    TB_TRY(fix.run(conn));
    TB_TRY_ASSIGN(Statement note, conn.prepare("INSERT INTO data_fixes(name) VALUES (?1)"));
    TB_TRY(note.bind(1, fix.name));
    TB_TRY(note.run());
    TB_TRY(tx.commit());
  }
  return {};
}

}  // namespace

Result<Connection> open_database(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return Error(ec.message())
          .explain(tb::fs::storage_words(ec.value(), parent.parent_path()))
          .context("creating " + parent.string());
  }

  TB_TRY_ASSIGN_CTX(Connection conn, Connection::open(path), "opening database");

  // Each pragma on its own; a failure (e.g. the file is no database) answers SQLite's message as is.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"}) {
    TB_TRY(conn.exec(pragma));
  }

  if (auto migrated = run_migrations(conn); !migrated) {
    Error e = std::move(migrated).error();
    if (e.code() == kSchemaNewer)
      e.explain("the library file " + path +
                " was written by a newer version of Tambrel, whose changes to it this version does not know "
                "(it knows the library's layout up to version " +
                std::to_string(e.detail()) +
                "). Start the newer version, or restore a backup made with this one");
    return std::move(e).context("running database migrations");
  }
  TB_TRY_CTX(create_query_indexes(conn), "creating query indexes");
  TB_TRY_CTX(create_chat_handled_table(conn), "creating chat handled events");
  TB_TRY_CTX(create_transfer_removals_table(conn), "creating transfer removals");
  TB_TRY_CTX(create_download_files_table(conn), "creating downloaded files");
  TB_TRY_CTX(apply_data_fixes(conn), "fixing stored names");
  return conn;
}

Status checkpoint_and_close(Connection& conn) {
  Status checkpoint = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  conn.close();
  return checkpoint;
}

Status check_library_file(Connection& conn) {
  // A few findings are enough to show what is wrong; the check stops there.
  TB_TRY_ASSIGN(Statement st, conn.prepare("PRAGMA quick_check(5)"));
  std::string findings;
  for (;;) {
    TB_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    std::string_view line = st.row().get_text(0);
    if (line == "ok") continue;
    if (!findings.empty()) findings += "; ";
    findings += line;
  }
  if (findings.empty()) return {};
  conn.mark_damaged();
  return Error(findings).explain(damaged_file_words(conn.file_path())).context("the library file is damaged");
}

}  // namespace tb::db
