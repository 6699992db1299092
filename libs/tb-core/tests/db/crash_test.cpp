// A process killed with SIGKILL while it migrates or writes batches never leaves a database that fails
// the integrity check or cannot be opened again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "db_test_util.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/track_queries.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

constexpr int kBatch = 40;

// Runs `body` in a child process and SIGKILLs it `after` the body calls its `ready` (so a slow start on a
// loaded machine never moves the kill before the work); the child never returns into the test.
void run_and_kill(const std::function<void(const std::function<void()>& ready)>& body,
                  std::chrono::milliseconds after) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    bool told = false;
    body([&] {
      if (!told && write(fds[1], "r", 1) == 1) told = true;
    });
    _exit(0);
  }
  close(fds[1]);
  char byte = 0;
  ssize_t n;
  do n = read(fds[0], &byte, 1);
  while (n == -1 && errno == EINTR);
  close(fds[0]);
  EXPECT_EQ(n, 1) << "the child ended before it started its work";
  std::this_thread::sleep_for(after);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed; give it more work";
}

void expect_sound(const std::string& path) {
  auto c = open_database(path);
  ASSERT_TRUE(c.ok()) << path << ": " << c.error().full();
  EXPECT_EQ(scalar(*c, "PRAGMA integrity_check"), "ok") << path;
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM schema_history"), "10") << path;
  EXPECT_TRUE(c->exec("INSERT INTO tracks_fts(tracks_fts) VALUES ('integrity-check')").ok()) << path;
}

unsigned seed() {
  unsigned s = std::random_device{}();
  std::printf("kill timing seed %u\n", s);
  return s;
}

}  // namespace

TEST(KillNine, DuringBatchesOfWritesLeavesWholeBatchesAndASoundFile) {
  TempDir dir;
  std::string path = dir.file("library.db");
  { ASSERT_TRUE(open_database(path).ok()); }
  std::mt19937 rng(seed());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    run_and_kill(
        [&](const std::function<void()>& ready) {
          auto c = open_database(path);
          if (!c.ok()) _exit(2);
          int64_t next = std::stoll(scalar(*c, "SELECT count(*) FROM tracks"));
          ready();
          for (;;) {
            auto tx = Transaction::begin(*c);
            if (!tx.ok()) _exit(3);
            for (int i = 0; i < kBatch; ++i, ++next) {
              auto sp = Savepoint::begin(*c);
              NewTrack t =
                  new_track("/music/" + std::to_string(next) + ".flac", "Song " + std::to_string(next));
              t.album = "Album " + std::to_string(next / 10);
              t.artist = "Artist " + std::to_string(next / 25);
              if (!sp.ok() || !get_or_create_artist(*c, *t.artist).ok() ||
                  !get_or_create_album(*c, *t.album, t.artist).ok())
                _exit(4);
              auto id = upsert_track(*c, t);
              if (!id.ok() || !set_track_rating(*c, *id, static_cast<uint32_t>(next % 6)).ok()) _exit(5);
              if (!sp->release().ok()) _exit(6);
            }
            if (!tx->commit().ok()) _exit(7);
          }
        },
        std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 250)(rng)));
    expect_sound(path);
    auto c = open_database(path);
    ASSERT_TRUE(c.ok());
    int64_t n = std::stoll(scalar(*c, "SELECT count(*) FROM tracks"));
    EXPECT_EQ(n % kBatch, 0) << "a batch was committed in part";
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH 'song'"), std::to_string(n));
  }
}

TEST(KillNine, DuringMigrationsLeavesFilesThatOpenAndCheck) {
  TempDir dir;
  std::mt19937 rng(seed());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string sub = dir.file("r" + std::to_string(round));
    std::filesystem::create_directories(sub);
    // The child migrates fresh files one after another, so the kill lands inside some migration.
    run_and_kill(
        [&](const std::function<void()>& ready) {
          for (int k = 0; k < 100000; ++k) {
            auto c = open_database(sub + "/" + std::to_string(k) + ".db");
            if (!c.ok()) _exit(2);
            ready();  // one file is whole: the kill lands in a later migration
          }
        },
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(sub)) {
      if (e.path().extension() != ".db") continue;
      ++files;
      expect_sound(e.path().string());
    }
    EXPECT_GT(files, 0);
  }
}

// A kill while a playlist is being reordered never leaves it shorter: the clearing and the rewrite of
// a move are one transaction. The child reports each finished move through a pipe, so the kill lands
// after the loop is running, at a random point of a move.
TEST(KillNine, DuringPlaylistMovesNeverLosesEntries) {
  TempDir dir;
  const std::string path = dir.file("library.db");
  constexpr int kEntries = 2000;
  int64_t playlist = 0;
  {
    auto c = open_database(path);
    ASSERT_TRUE(c.ok());
    auto tx = Transaction::begin(*c);
    ASSERT_TRUE(tx.ok());
    auto pl = insert_playlist(*c, "long");
    ASSERT_TRUE(pl.ok());
    playlist = *pl;
    for (int i = 0; i < kEntries; ++i) {
      auto id = upsert_track(*c, new_track("/m/" + std::to_string(i) + ".flac", "t" + std::to_string(i)));
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(append_playlist_track(*c, playlist, *id).ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  std::mt19937 rng(seed());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      close(fds[0]);
      auto c = open_database(path);
      if (!c.ok()) _exit(2);
      std::mt19937 child_rng(static_cast<unsigned>(getpid()));
      for (;;) {
        const auto from = static_cast<uint32_t>(child_rng() % kEntries);
        const auto to = static_cast<uint32_t>(child_rng() % kEntries);
        if (!move_playlist_entry(*c, playlist, from, to).ok()) _exit(3);
        const char one = 1;
        if (write(fds[1], &one, 1) != 1) _exit(4);
      }
    }
    close(fds[1]);
    // Wait for a few finished moves, then kill somewhere inside a later one.
    const int moves = std::uniform_int_distribution<int>(1, 4)(rng);
    char buf;
    for (int i = 0; i < moves; ++i) ASSERT_EQ(read(fds[0], &buf, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    expect_sound(path);
    auto c = open_database(path);
    ASSERT_TRUE(c.ok());
    const std::string where = " FROM playlist_tracks WHERE playlist_id = " + std::to_string(playlist);
    EXPECT_EQ(scalar(*c, "SELECT count(*)" + where), std::to_string(kEntries));
    EXPECT_EQ(scalar(*c, "SELECT count(DISTINCT track_id)" + where), std::to_string(kEntries));
    EXPECT_EQ(scalar(*c, "SELECT min(position) || '-' || max(position)" + where),
              "0-" + std::to_string(kEntries - 1));
  }
}
