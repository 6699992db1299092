// The database backup: a complete copy, written atomically, never onto the live file, and finished while
// another connection keeps writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../db/db_test_util.hpp"
#include "tb/core/db/backup.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"

using namespace tb;
using db::test::scalar;
namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    live = tmp.file("data/library.db");
    auto c = db::open_database(live);
    ASSERT_TRUE(c.ok()) << c.error().full();
    conn = std::move(c).value();
    add_tracks(conn, 0, 3);
  }
  // Takes the connection as a parameter so that a second thread can pass its own. Paths derive
  // from the number, so callers keep their ranges apart to add new rows; pad sets the title size
  // and thereby how much the database holds.
  static void add_tracks(db::Connection& c, int from, int n, size_t pad = 200) {
    for (int i = from; i < from + n; ++i) {
      db::NewTrack t;
      t.path = "/music/" + std::to_string(i) + ".flac";
      t.title = "Track " + std::to_string(i) + std::string(pad, 'x');
      t.format = "FLAC";
      t.duration_ms = 1000;
      ASSERT_TRUE(db::upsert_track(c, t).ok());
    }
  }
  // Gives the row count and greatest path, such as "3:/music/2.flac". MAX compares text, so
  // "/music/9.flac" would beat "/music/10.flac". An open error comes back in angle brackets and
  // shows up in the failed comparison.
  static std::string rows_of(const std::string& file) {
    auto c = db::Connection::open(file, {.create = false, .read_only = true});
    if (!c) return "<" + c.error().full() + ">";
    return scalar(*c, "SELECT COUNT(*) || ':' || MAX(path) FROM tracks");
  }
  static std::string integrity(const std::string& file) {
    auto c = db::Connection::open(file, {.create = false, .read_only = true});
    if (!c) return "<" + c.error().full() + ">";
    return scalar(*c, "PRAGMA integrity_check");
  }
  std::string error_of(const fs::path& dest) {
    auto r = db::backup_database_file(live, dest);
    return r ? "<ok>" : r.error().message();
  }

  // Declared before conn and therefore destroyed after it, so the connection is closed first.
  db::test::TempDir tmp;
  std::string live;
  db::Connection conn;
};

}  // namespace

TEST_F(Backup, CopiesTheLiveDatabaseAndReplacesAnEarlierCopy) {
  const std::string dest = tmp.file("copy.db");
  ASSERT_EQ(error_of(dest), "<ok>");
  EXPECT_EQ(rows_of(dest), "3:/music/2.flac");
  EXPECT_EQ(integrity(dest), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Tracks 3 and 4 make five rows, and the 0600 set next differs from the 0644 of a new copy, so
  // the checks can tell a refreshed copy and a kept mode from the first result.
  add_tracks(conn, 3, 2);
  ::chmod(dest.c_str(), 0600);
  ASSERT_EQ(error_of(dest), "<ok>");
  EXPECT_EQ(rows_of(dest), "5:/music/4.flac");
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the existing file keeps its mode
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Replacing the link's own path would leave a plain file there and real.db empty, so both are
// checked. An empty file is a valid destination, unlike one that holds other text.
TEST_F(Backup, WritesThroughALinkAndIntoAnEmptyFile) {
  const std::string real = tmp.file("real.db"), link = tmp.file("link.db");
  write_file(real, "");
  fs::create_symlink(real, link);
  ASSERT_EQ(error_of(link), "<ok>");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(rows_of(real), "3:/music/2.flac");
}

TEST_F(Backup, RefusesTheLiveFilesAndBadDestinations) {
  const std::string text = tmp.file("notes.txt");
  write_file(text, "my notes, not a database\n");
  fs::create_symlink(live, tmp.file("live-link.db"));
  fs::create_directories(tmp.file("folder"));
  struct Case {
    const char* name;
    std::string dest;
    std::string want;
  } cases[] = {
      {"the live file", live, "backup destination is the live library database"},
      {"its write-ahead log", live + "-wal", "backup destination is the live library database"},
      {"its shared memory", live + "-shm", "backup destination is the live library database"},
      {"a link to it", tmp.file("live-link.db"), "backup destination is the live library database"},
      {"a path that leads to it", tmp.file("data/../data/library.db"),
       "backup destination is the live library database"},
      {"no such folder", tmp.file("none/copy.db"), "opening backup " + tmp.file("none/copy.db")},
      {"a folder", tmp.file("folder"), "opening backup " + tmp.file("folder")},
      {"a text file", text, "running backup"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.dest), c.want) << c.name;
  // A refusal must also leave the files as they were, so the text and the live database are
  // checked after all the attempts.
  EXPECT_EQ(db::test::read_file(text), "my notes, not a database\n");
  EXPECT_EQ(rows_of(live), "3:/music/2.flac");
  EXPECT_EQ(integrity(live), "ok");
}

TEST_F(Backup, FinishesWhileAnotherConnectionKeepsWriting) {
  // Enough pages for a few hundred steps, so the writer commits between them.
  {
    // One transaction spares a commit for each of the 8000 rows, which carry about 8 MB of titles.
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    add_tracks(conn, 3, 8000, 1000);
    ASSERT_TRUE(tx->commit().ok());
  }
  std::atomic<bool> done{false}, started{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto c = db::open_database(live);
    ASSERT_TRUE(c.ok());
    for (int i = 0; !done.load(); ++i) {
      // Numbers from 100000 up stay clear of the 0 to 8002 already there, so each turn adds a row.
      add_tracks(*c, 100000 + i, 1);
      // Counted after the insert, so the value later read into before covers only rows already in
      // the database.
      ++written;
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  const std::string dest = tmp.file("copy.db");
  // A loaded machine may not run the writer during one copy; a few copies give it its turn.
  std::string got;
  int before = 0, during = 0;
  for (int attempt = 0; attempt < 5 && during == 0; ++attempt) {
    before = written.load();
    got = error_of(dest);
    during = written.load() - before;
    // Leaves the error in got, to be reported once the writer has been joined.
    if (got != "<ok>") break;
  }
  // Stopping and joining must precede the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  done = true;
  writer.join();
  ASSERT_EQ(got, "<ok>");
  EXPECT_GT(during, 0);
  EXPECT_EQ(integrity(dest), "ok");
  // A consistent snapshot: every track written before the copy began, none after it ended.
  auto c = db::Connection::open(dest, {.create = false, .read_only = true});
  ASSERT_TRUE(c.ok());
  const int rows = std::stoi(scalar(*c, "SELECT COUNT(*) FROM tracks"));
  // 8003 is the 3 rows from SetUp plus the 8000 added above. With before at 40, the copy must hold
  // at least 8043 rows.
  EXPECT_GE(rows, 8003 + before);
  EXPECT_LE(rows, 8003 + before + during);
}
