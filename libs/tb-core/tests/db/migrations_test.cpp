// Schema, migration runner and connection set-up on real database files.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>

#include "db_test_util.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/migrations.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

// Index i holds the name of version i + 1, so kNames[2] is "chat" for V3__chat. The list is
// compared with both the embedded scripts and the history rows of a migrated file; a new migration
// needs a new entry here and a change to the tens written out in the tests.
const std::vector<std::string> kNames = {"initial",           "transfers",         "chat",
                                         "chat_dedupe_index", "replaygain_lyrics", "ratings_loved_sort",
                                         "device_tracking",   "wishlist",          "searches",
                                         "tracks_moved"};

// Copies the leading migrations, so first_n(5) holds versions 1 to 5 and a test may append to the
// result without touching the embedded list. n must not exceed the size of that list; nothing
// checks it.
std::vector<Migration> first_n(size_t n) {
  const auto& all = embedded_migrations();
  return {all.begin(), all.begin() + static_cast<long>(n)};
}

// Opens through Connection::open instead of open_database, so no migration has run and a test can
// put the file at whatever version it needs. EXPECT is used because gtest's ASSERT macros only
// work in functions returning void.
Connection plain(const std::string& path) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

}  // namespace

TEST(Migrations, EmbeddedScriptsAreTheFilesByteForByteWithCrlfLines) {
  const auto& all = embedded_migrations();
  // Must be fatal: the loop indexes kNames with i, and a longer embedded list would read past its
  // end.
  ASSERT_EQ(all.size(), 10u);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    EXPECT_EQ(m.version, static_cast<int>(i + 1));
    EXPECT_EQ(m.name, kNames[i]);
    std::string file =
        std::string(TB_SOURCE_DIR) + "/libs/tb-core/src/db/migrations/" + m.full_name() + ".sql";
    EXPECT_EQ(m.sql, read_file(file)) << file;
    // Guards the next line: with fewer than two bytes, size() - 2 wraps around and substr throws.
    ASSERT_GE(m.sql.size(), 2u);
    EXPECT_EQ(m.sql.substr(m.sql.size() - 2), "\r\n") << m.full_name();
    EXPECT_EQ(m.sql.rfind("-- ", 0), 0u) << m.full_name() << " starts with a comment line";
    // Visits each LF and looks at the byte before it; p > 0 is tested first so that an LF at byte
    // 0 is not looked up at index -1.
    for (size_t p = m.sql.find('\n'); p != std::string::npos; p = m.sql.find('\n', p + 1)) {
      ASSERT_TRUE(p > 0 && m.sql[p - 1] == '\r') << m.full_name() << " has a bare LF at byte " << p;
    }
  }
}

TEST(Migrations, ChecksumsAgreeWithPythonsZeroKeySipHash13) {
  // Python's hash() of bytes with PYTHONHASHSEED=0 is SipHash-1-3 under a zero key: an independent oracle.
  TempDir dir;
  // Rebuilds the hashed bytes from the file alone. For ".../V3__chat.sql" it takes "chat" and 3
  // from the file name, then hashes the name, a 0xff byte, the version as four little-endian
  // bytes, the script and a final 0xff. Python's hash() is signed, so % 2**64 maps it to the
  // unsigned value the checksums are printed as.
  std::string script =
      "import sys,struct\n"
      "for p in sys.argv[1:]:\n"
      "    name, ver = p.rsplit('/',1)[1][:-4].split('__',1)[1], int(p.rsplit('/',1)[1][1:].split('__')[0])\n"
      "    data = name.encode() + b'\\xff' + struct.pack('<i', ver) + open(p,'rb').read() + b'\\xff'\n"
      "    print(hash(data) % 2**64)\n";
  std::FILE* f = std::fopen(dir.file("oracle.py").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // The seed goes in front of the command because Python reads it once, at interpreter start;
  // setting it inside the script would be too late.
  std::string cmd = "PYTHONHASHSEED=0 python3 " + dir.file("oracle.py");
  // Paths are passed in embedded order and the script prints one line per path, so got[i] belongs
  // to migration i.
  for (const auto& m : embedded_migrations()) {
    cmd += " " + std::string(TB_SOURCE_DIR) + "/libs/tb-core/src/db/migrations/" + m.full_name() + ".sql";
  }
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  // Room enough: an unsigned 64-bit number has at most 20 digits, plus the newline and the
  // terminator.
  char line[64];
  std::vector<std::string> got;
  while (std::fgets(line, sizeof line, p)) got.emplace_back(std::string(line, std::strcspn(line, "\n")));
  // The output has to be read to its end before this. A non-zero status covers a missing
  // interpreter as well as an exception in the script.
  ASSERT_EQ(pclose(p), 0) << "python3 missing?";
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(std::to_string(embedded_migrations()[i].checksum), got[i])
        << embedded_migrations()[i].full_name();
  }
}

TEST(Migrations, AppliedOnIsRfc3339WithTrimmedFraction) {
  // Zero nanoseconds give no fraction at all, 500000000 gives ".5" and 1000 gives ".000001":
  // leading zeros stay, trailing ones go. 3661 seconds is one hour, one minute and one second, and
  // the last row is the leap day of a century year divisible by 400.
  struct Case {
    int64_t secs;
    uint32_t nanos;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797292800, 500000000, "2026-12-15T00:00:00.5Z"},
      {1797292800 + 3661, 123456789, "2026-12-15T01:01:01.123456789Z"},
      {951782400, 1000, "2000-02-29T00:00:00.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.want);
}

TEST(OpenDatabase, FreshNestedPathGetsFoldersFileSchemaAndTenHistoryRows) {
  TempDir dir;
  std::string path = dir.file("a/b/c/library.db");
  auto c = open_database(path);
  ASSERT_TRUE(c.ok()) << c.error().full();
  EXPECT_TRUE(std::filesystem::exists(path));

  EXPECT_EQ(column(*c, "SELECT version FROM schema_history ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(column(*c, "SELECT name FROM schema_history ORDER BY version"), kNames);
  // The fraction is optional, has one to nine digits and may not end in zero: ".5" matches, ".50"
  // does not.
  std::regex rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  for (const auto& t : column(*c, "SELECT applied_on FROM schema_history"))
    EXPECT_TRUE(std::regex_match(t, rfc)) << t;
  auto sums = column(*c, "SELECT checksum FROM schema_history ORDER BY version");
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(sums[i], std::to_string(embedded_migrations()[i].checksum));
  // Text keeps every digit: a checksum can be above 2^63 - 1, the largest value an SQLite integer
  // holds.
  EXPECT_EQ(scalar(*c, "SELECT typeof(checksum) FROM schema_history WHERE version = 1"), "text");

  // cid counts from 0, so the last of the 35 columns has cid 34.
  auto cols = column(*c, "SELECT name FROM pragma_table_info('tracks') ORDER BY cid");
  ASSERT_EQ(cols.size(), 35u);
  EXPECT_EQ(cols.front(), "id");
  EXPECT_EQ(cols.back(), "moved");
  for (const char* t : {"albums", "artists", "playlists", "playlist_tracks", "tracks_fts", "transfers",
                        "chat_messages", "room_auto_share", "wishlist", "searches"}) {
    EXPECT_EQ(scalar(*c, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + t + "'"), "1")
        << t;
  }

  // WAL mode is stored in the database file, but the three settings below belong to a connection
  // and have to be made again on every open.
  EXPECT_EQ(scalar(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(*c, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), "1");  // NORMAL
}

TEST(OpenDatabase, SecondOpenWritesNothing) {
  TempDir dir;
  std::string path = dir.file("library.db");
  { ASSERT_TRUE(open_database(path).ok()); }
  // Read after the first connection has closed, since changes in WAL mode may sit outside the main
  // file until a checkpoint. The second connection gets its own block for the same reason.
  std::string before = read_file(path);
  {
    auto c = open_database(path);
    ASSERT_TRUE(c.ok()) << c.error().full();
    // Counts only rows inserted, updated or deleted through this connection; the byte comparison
    // below also catches schema and header changes.
    EXPECT_EQ(c->total_changes(), 0);
  }
  EXPECT_EQ(read_file(path), before);
}

TEST(OpenDatabase, DatabaseAtVersionFiveIsBroughtToTenInOrder) {
  TempDir dir;
  std::string path = dir.file("library.db");
  {
    Connection c = plain(path);
    ASSERT_TRUE(run_migrations(c, first_n(5)).ok());
    // 28 columns at version 5 against 35 at version 10: the later migrations add seven.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('tracks')"), "28");
    // A row from before the upgrade, to see what the added columns hold for existing data.
    exec_ok(c, "INSERT INTO tracks(path, title, duration_ms, format) VALUES ('/m/a.flac', 'A', 1, 'FLAC')");
  }
  auto c = open_database(path);
  ASSERT_TRUE(c.ok()) << c.error().full();
  // rowid gives the order in which the history rows were written.
  EXPECT_EQ(column(*c, "SELECT version FROM schema_history ORDER BY rowid"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(scalar(*c, "SELECT name FROM pragma_table_info('tracks') WHERE cid = 34"), "moved");
  // In SQL, || with a NULL operand gives NULL, so "000" proves that all three flags are 0 and none
  // was left NULL.
  EXPECT_EQ(scalar(*c, "SELECT loved || moved || unavailable FROM tracks"), "000");
}

TEST(OpenDatabase, ConnectionFailures) {
  TempDir dir;
  // A regular file where a folder should be.
  {
    std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
    std::fclose(f);
  }
  // "plain" is a file, so no folder can be made below it; the message names the folder, not the
  // database.
  auto under_file = open_database(dir.file("plain/sub/library.db"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), "creating " + dir.file("plain/sub"));

  std::filesystem::create_directories(dir.file("folder.db"));
  auto folder = open_database(dir.file("folder.db"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "opening database");

  // Not a database: the open succeeds lazily and the first pragma fails with SQLite's own text.
  {
    std::FILE* f = std::fopen(dir.file("junk.db").c_str(), "w");
    std::fputs("this is not an SQLite database, just text that is long enough to have a header", f);
    std::fclose(f);
  }
  auto junk = open_database(dir.file("junk.db"));
  ASSERT_FALSE(junk.ok());
  // Compares full(), so it also shows that no context is put in front of SQLite's text here.
  EXPECT_EQ(junk.error().full(), "file is not a database");
}

TEST(OpenDatabase, SecondConnectionSeesCommittedStateAndChangesNothing) {
  TempDir dir;
  auto a = open_database(dir.file("library.db"));
  ASSERT_TRUE(a.ok());
  exec_ok(*a, "INSERT INTO playlists(name) VALUES ('p')");
  auto b = open_database(dir.file("library.db"));
  ASSERT_TRUE(b.ok()) << b.error().full();
  EXPECT_EQ(scalar(*b, "SELECT name FROM playlists"), "p");
  EXPECT_EQ(scalar(*b, "SELECT count(*) FROM schema_history"), "10");
}

// ---- the runner's failures ----

struct FailureCase {
  const char* name;
  std::function<void(Connection&)> setup;  // prepares the database
  std::function<std::vector<Migration>()> migrations;
  std::string want;   // error().message()
  bool prefix;        // want is only the beginning
  // Two values are special: -1 means the history table exists but is empty, and -2 skips the
  // check.
  int version_after;  // highest recorded version afterwards
};

TEST(RunMigrations, EveryFailureMessage) {
  auto embedded = [] { return embedded_migrations(); };
  // The first CREATE succeeds and the second fails, so there is a partial effect to undo. The
  // history must end at 2.
  auto with_broken_third = [] {
    auto v = first_n(2);
    auto m = make_migration("V3__broken",
                            "-- fails half-way\r\nCREATE TABLE half(x);\r\nCREATE TABLE half(x);\r\n");
    v.push_back(std::move(m).value());
    return v;
  };
  std::vector<FailureCase> cases = {
      {"recorded version unknown to the program",
       [](Connection& c) {
         ASSERT_TRUE(run_migrations(c).ok());
         exec_ok(c, "INSERT INTO schema_history VALUES (11, 'future', '2026-12-15T10:00:00Z', '1')");
       },
       embedded, "migration V11__future is missing from the filesystem", false, 11},
      {"recorded checksum differs",
       [](Connection& c) {
         // Versions 4 to 10 are still pending here. That the history stays at 3 shows the
         // comparison comes before any pending script is applied.
         ASSERT_TRUE(run_migrations(c, first_n(3)).ok());
         exec_ok(c, "UPDATE schema_history SET checksum = '12345' WHERE version = 3");
       },
       embedded, "applied migration V3__chat is different than filesystem one V3__chat", false, 3},
      {"recorded name differs",
       [](Connection& c) {
         ASSERT_TRUE(run_migrations(c, first_n(3)).ok());
         // The message gives the recorded name first and the program's name second.
         exec_ok(c, "UPDATE schema_history SET name = 'talk' WHERE version = 3");
       },
       embedded, "applied migration V3__talk is different than filesystem one V3__chat", false, 3},
      {"gap below the current version is not filled",
       [](Connection& c) {
         // Index 6 is version 7, so the history becomes 1 to 5 and 7. The full list then offers
         // version 6, which is reported instead of being applied out of order.
         auto v = first_n(5);
         v.push_back(embedded_migrations()[6]);
         ASSERT_TRUE(run_migrations(c, v).ok());
       },
       embedded, "migration V6__ratings_loved_sort is missing from the filesystem", false, 7},
      {"repeated migration", [](Connection&) {},
       [] {
         // Index 1 is version 2, now listed twice. The empty history afterwards shows that not
         // even version 1 was applied.
         auto v = first_n(2);
         v.push_back(embedded_migrations()[1]);
         return v;
       },
       "migration V2__transfers is repeated, migration versions must be unique", false, -1},
      {"script failing half-way", [](Connection&) {}, with_broken_third,
       "`error applying update`, `table half already exists`", false, 2},
      {"migration 4 cannot build its index over duplicate chat rows",
       [](Connection& c) {
         // Stops before the migration that adds the unique index, so that two equal rows can still
         // be inserted.
         ASSERT_TRUE(run_migrations(c, first_n(3)).ok());
         exec_ok(c,
                 "INSERT INTO chat_messages(kind, room, peer, username, text, ts) VALUES "
                 "('private_in', NULL, 'bob', 'bob', 'hi', 5), ('private_in', NULL, 'bob', 'bob', 'hi', 5)");
       },
       embedded, "`error applying update`, `UNIQUE constraint failed", true, 3},
      {"history table cannot be read",
       [](Connection& c) { exec_ok(c, "CREATE TABLE schema_history(version int4 PRIMARY KEY)"); }, embedded,
       "error getting applied migrations", false, -2},
      {"history checksum is not a decimal number",
       [](Connection& c) {
         ASSERT_TRUE(run_migrations(c, first_n(1)).ok());
         exec_ok(c, "UPDATE schema_history SET checksum = '12ab'");
       },
       embedded, "error getting applied migrations", false, 1},
      {"history time is not RFC 3339",
       [](Connection& c) {
         ASSERT_TRUE(run_migrations(c, first_n(1)).ok());
         exec_ok(c, "UPDATE schema_history SET applied_on = 'yesterday'");
       },
       embedded, "error getting applied migrations", false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Connection c = plain(dir.file("library.db"));
    tc.setup(c);
    auto s = run_migrations(c, tc.migrations());
    ASSERT_FALSE(s.ok());
    if (tc.prefix) {
      // rfind with position 0 can only match at the start, which makes it a prefix test.
      EXPECT_EQ(s.error().message().rfind(tc.want, 0), 0u) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), tc.want);
    }
    if (tc.version_after != -2) {
      // max() over an empty table yields one row holding NULL, which scalar returns as "NULL". A
      // missing table would give "<error>" and fail.
      std::string want = tc.version_after == -1 ? "NULL" : std::to_string(tc.version_after);
      EXPECT_EQ(scalar(c, "SELECT max(version) FROM schema_history"), want);
    }
  }
}

TEST(RunMigrations, HalfFailedScriptIsRolledBackAndTriedAgainNextTime) {
  TempDir dir;
  Connection c = plain(dir.file("library.db"));
  auto broken = first_n(2);
  broken.push_back(
      make_migration("V3__broken", "CREATE TABLE half(x);\r\nCREATE TABLE half(x);\r\n").value());
  ASSERT_FALSE(run_migrations(c, broken).ok());
  // The table from the first, successful statement is gone too, while versions 1 and 2 stay
  // recorded: a failure undoes its own migration, not the earlier ones.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), "0");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM schema_history"), "2");
  EXPECT_FALSE(c.in_transaction());

  // The next run tries it again; fixed, it applies.
  broken.back() = make_migration("V3__broken", "CREATE TABLE half(x);\r\n").value();
  // The changed script is accepted under the same version because the failed attempt left no
  // history row whose checksum could differ.
  ASSERT_TRUE(run_migrations(c, broken).ok());
  EXPECT_EQ(scalar(c, "SELECT group_concat(version) FROM schema_history"), "1,2,3");
}

TEST(RunMigrations, HistoryTableCannotBeCreatedOnReadOnlyFile) {
  TempDir dir;
  {
    Connection c = plain(dir.file("library.db"));
    // SQLite writes the file only on the first change, and the read-only open below may not create
    // it.
    exec_ok(c, "CREATE TABLE other(x)");
  }
  auto ro = Connection::open(dir.file("library.db"), OpenOptions{.create = false, .read_only = true});
  ASSERT_TRUE(ro.ok());
  auto s = run_migrations(*ro);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "error asserting migrations table");
}

TEST(OpenDatabase, MigrationErrorsGetTheRunningContext) {
  TempDir dir;
  {
    auto c = open_database(dir.file("library.db"));
    ASSERT_TRUE(c.ok());
    // Time and checksum are well-formed, so the unknown version is the only reason to fail.
    exec_ok(*c, "INSERT INTO schema_history VALUES (11, 'future', '2026-12-15T10:00:00.25Z', '7')");
  }
  auto c = open_database(dir.file("library.db"));
  ASSERT_FALSE(c.ok());
  // message() is the outermost context alone; full() joins it to the cause with ": ".
  EXPECT_EQ(c.error().message(), "running database migrations");
  EXPECT_EQ(c.error().full(),
            "running database migrations: migration V11__future is missing from the filesystem");
}

TEST(Schema, ConstraintsCascadesAndChatDedupe) {
  TempDir dir;
  auto c = open_database(dir.file("library.db"));
  ASSERT_TRUE(c.ok());
  exec_ok(*c,
          "INSERT INTO tracks(id, path, title, duration_ms, format) VALUES (1, '/a', 'a', 1, 'MP3'), "
          "(2, '/b', 'b', 1, 'MP3')");
  exec_ok(*c, "INSERT INTO playlists(id, name) VALUES (1, 'one'), (2, 'two')");
  // Track 1 is in both playlists. Deleting playlist 1 leaves only (2, 1, 0), and deleting track 1
  // then removes that row, so each cascade is seen by itself.
  exec_ok(*c, "INSERT INTO playlist_tracks VALUES (1, 1, 0), (1, 2, 1), (2, 1, 0)");
  exec_ok(*c, "DELETE FROM playlists WHERE id = 1");
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM playlist_tracks WHERE playlist_id = 1"), "0");
  exec_ok(*c, "DELETE FROM tracks WHERE id = 1");
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM playlist_tracks"), "0");

  exec_ok(*c,
          "INSERT INTO chat_messages(kind, room, peer, username, text, ts) VALUES ('private_in', NULL, 'p', "
          "'p', 'x', 1)");
  // SQLite's unique indexes treat NULLs as distinct, yet this row must be refused although room is
  // NULL in both.
  auto dup = c->exec(
      "INSERT INTO chat_messages(kind, room, peer, username, text, ts) VALUES ('private_in', NULL, 'p', 'p', "
      "'x', 1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().full().find("UNIQUE constraint failed"), std::string::npos);

  // Row ids are never reused.
  exec_ok(*c, "DELETE FROM tracks");
  // Ids 1 and 2 were used and the table is now empty. A plain integer primary key would start
  // again at 1; 3 shows that the highest id ever given is remembered.
  exec_ok(*c, "INSERT INTO tracks(path, title, duration_ms, format) VALUES ('/c', 'c', 1, 'MP3')");
  EXPECT_EQ(scalar(*c, "SELECT id FROM tracks"), "3");
}
