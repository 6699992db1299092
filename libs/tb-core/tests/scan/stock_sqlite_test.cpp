// The library file stays a plain SQLite database: the stock sqlite3 shell, which knows none of the
// program's functions, checks a scanned library and its backup and writes to their tracks table, and a
// file an earlier build left with an index on such a function is mended when it is opened.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "fixtures.hpp"
#include "tb/core/db/backup.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/scan/scanner.hpp"

namespace {

namespace fs = std::filesystem;

// What the stock shell prints for `script` run on `db` (its errors included), one line per result.
std::string stock_sqlite(const fs::path& db, const std::string& script) {
  const fs::path in = db.string() + ".sql";
  fx::spit(in, script);
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' < '" + in.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  fs::remove(in);
  return out;
}

// Checks the file, then rewrites, deletes and inserts a track row as a user repairing it by hand would;
// the full-text triggers run too (the rewritten title is found).
const char* kRepair =
    "PRAGMA integrity_check;\n"
    "UPDATE tracks SET title = 'Fixed by hand', rating = 4 WHERE id = (SELECT MIN(id) FROM tracks);\n"
    "SELECT changes();\n"
    "DELETE FROM tracks WHERE id = (SELECT MAX(id) FROM tracks);\n"
    "SELECT changes();\n"
    "INSERT INTO tracks(path, title, format, duration_ms) VALUES ('/by/hand.flac', 'Hand', 'FLAC', 1);\n"
    "SELECT changes();\n"
    "SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH 'fixed';\n"
    "PRAGMA integrity_check;\n";
const char* kRepaired = "ok\n1\n1\n1\n1\nok\n";

std::string schema_history(const fs::path& db) {
  return stock_sqlite(db,
                      "SELECT group_concat(version || ' ' || name || ' ' || checksum, ';') FROM "
                      "(SELECT * FROM schema_history ORDER BY version);\n");
}

// A scanned library: real files of four kinds under album folders, and an artist with a non-ASCII
// name, since the folded titles are what the removed index held.
void scanned_library(const fs::path& db, const fs::path& music) {
  const char* kinds[] = {"flac", "mp3", "ogg", "m4a"};
  for (int i = 0; i < 12; ++i) {
    const fs::path p = fx::copy_base(kinds[i % 4], music / ("album" + std::to_string(i / 4)) /
                                                       ("t" + std::to_string(i) + "." + kinds[i % 4]));
    fx::tag_file(p, {{"TITLE", "Été " + std::to_string(i)}, {"ARTIST", "Ünder"}, {"ALBUM", "A"}});
  }
  auto c = tb::db::open_database(db.string());
  ASSERT_TRUE(c.ok()) << c.error().full();
  auto r = tb::scan::scan_folders(*c, {music}, db.parent_path() / "artwork", [](const auto&) {});
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->added, 12u);
}

TEST(StockSqlite, ChecksAndWritesAScannedLibraryAndItsBackup) {
  fx::TempDir dir;
  const fs::path db = dir / "library.db", copy = dir / "backup.db";
  scanned_library(db, dir / "music");
  ASSERT_TRUE(tb::db::backup_database_file(db.string(), copy).ok());
  for (const fs::path& f : {db, copy}) {
    EXPECT_EQ(stock_sqlite(f, "SELECT count(*) FROM tracks;\n"), "12\n") << f;
    EXPECT_EQ(stock_sqlite(f, kRepair), kRepaired) << f;
  }
  // Nothing in the schema names a function of the program.
  EXPECT_EQ(stock_sqlite(db, "SELECT name FROM sqlite_schema WHERE sql LIKE '%tb\\_%' ESCAPE '\\';\n"), "");
}

std::vector<std::string> folder_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A backup is one file: alone in a folder, the stock shell reads it in the rollback journal mode and
// leaves nothing beside it, while the live library it came from keeps its write-ahead log.
TEST(StockSqlite, ABackupIsOneFileTheShellOpensWithNothingBesideIt) {
  fx::TempDir dir;
  const fs::path db = dir / "library.db", alone = dir / "alone", copy = alone / "backup.db";
  scanned_library(db, dir / "music");
  auto live = tb::db::open_database(db.string());  // the program's connection stays open meanwhile
  ASSERT_TRUE(live.ok()) << live.error().full();
  ASSERT_TRUE(live->exec("UPDATE tracks SET rating = 5 WHERE id = (SELECT MIN(id) FROM tracks)").ok());
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  fs::create_directories(alone);
  ASSERT_TRUE(tb::db::backup_database_file(db.string(), copy).ok());
  EXPECT_EQ(folder_files(alone), std::vector<std::string>{"backup.db"});
  EXPECT_EQ(stock_sqlite(copy, "PRAGMA journal_mode;\nSELECT count(*), max(rating) FROM tracks;\n"),
            "delete\n12|5\n");
  EXPECT_EQ(stock_sqlite(copy, kRepair), kRepaired);
  std::vector<std::string> after = folder_files(alone);
  std::erase_if(after, [](const std::string& n) { return n.ends_with(".sql"); });  // the shell's script
  EXPECT_EQ(after, std::vector<std::string>{"backup.db"});
}

// At a clean exit the library is checkpointed and closed: the file alone holds every commit, and no log
// is left to be replayed over a file put in its place.
TEST(StockSqlite, CheckpointAndCloseLeavesTheLibraryFileAlone) {
  fx::TempDir dir;
  const fs::path db = dir / "library.db";
  scanned_library(db, dir / "music");
  auto live = tb::db::open_database(db.string());
  ASSERT_TRUE(live.ok()) << live.error().full();
  ASSERT_TRUE(live->exec("DELETE FROM tracks WHERE id = (SELECT MAX(id) FROM tracks)").ok());
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  ASSERT_TRUE(tb::db::checkpoint_and_close(*live).ok());
  std::vector<std::string> files = folder_files(dir.path);
  std::erase_if(files, [](const std::string& n) { return !n.starts_with("library.db"); });
  EXPECT_EQ(files, std::vector<std::string>{"library.db"});
  EXPECT_EQ(stock_sqlite(db, "SELECT count(*) FROM tracks;\n"), "11\n");
}

// The fold an earlier build registered and indexed.
void old_lower(sqlite3_context* ctx, int, sqlite3_value** args) {
  sqlite3_result_value(ctx, args[0]);
}

TEST(StockSqlite, AnIndexOnAFunctionOfTheProgramIsDroppedAtOpenAndTheHistoryStays) {
  fx::TempDir dir;
  const fs::path db = dir / "library.db";
  scanned_library(db, dir / "music");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_create_function_v2(raw, "tb_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, old_lower,
                               nullptr, nullptr, nullptr);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE INDEX idx_tracks_title_folded ON tracks(tb_lower(title))", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // The fault as users met it: the shell can neither check nor write the file.
  const std::string broken = stock_sqlite(db, kRepair);
  EXPECT_NE(broken.find("unknown function: tb_lower()"), std::string::npos) << broken;
  const std::string history = schema_history(db);
  ASSERT_NE(history.find("10 tracks_moved "), std::string::npos) << history;

  {
    auto c = tb::db::open_database(db.string());
    ASSERT_TRUE(c.ok()) << c.error().full();
  }
  EXPECT_EQ(stock_sqlite(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_tracks_title_folded';\n"),
            "0\n");
  EXPECT_EQ(stock_sqlite(db, kRepair), kRepaired);
  EXPECT_EQ(schema_history(db), history);
}

}  // namespace
