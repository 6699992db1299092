// Files renamed or moved outside the program, found by the scan the watcher starts: each row follows
// its file and keeps what the library knows of it; a different recording is never taken for a move.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fixtures.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/core/scan/watcher.hpp"

namespace moved_files {

using namespace tb::scan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct MoveLibrary {
  fx::TempDir dir;
  tb::db::Connection conn;
  fs::path music, art;

  MoveLibrary() {
    auto c = tb::db::open_database((dir / "library.db").string());
    EXPECT_TRUE(c.ok()) << c.error().full();
    conn = std::move(c).value();
    music = dir / "music";
    art = dir / "artwork";
    fs::create_directories(music);
  }
  int64_t one(const std::string& sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return -1;
    auto row = st->step();
    if (!row.ok() || !*row) return -1;
    return st->row().get_i64(0);
  }
  int64_t id_of(const fs::path& p) { return one("SELECT id FROM tracks WHERE path = '" + p.string() + "'"); }
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql).ok()) << sql; }
};

// A tone of its own length, so its audio differs from the shared fixtures'.
fs::path tone(const fs::path& to, double secs) {
  fs::create_directories(to.parent_path());
  fx::sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=f=300:d=" + std::to_string(secs) +
         "' -ac 2 -map_metadata -1 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_id3v1 0 '" +
         to.string() + "'");
  return to;
}

void tagged(const fs::path& p, const std::string& title) {
  fx::tag_file(p, {{"TITLE", title}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}});
}

// What the library keeps of a track that no file carries.
struct Kept {
  int64_t rating, loved, play_count, playlist_place;
  bool operator==(const Kept&) const = default;
};

Kept kept(MoveLibrary& lib, int64_t id) {
  const std::string where = " WHERE id = " + std::to_string(id);
  return {lib.one("SELECT rating FROM tracks" + where), lib.one("SELECT loved FROM tracks" + where),
          lib.one("SELECT play_count FROM tracks" + where),
          lib.one("SELECT position FROM playlist_tracks WHERE track_id = " + std::to_string(id))};
}

// The library as the user left it: two rated, loved tracks in a playlist, and a third rated one whose
// file is later deleted and replaced by another recording with the same tags and name.
struct Before {
  fs::path renamed_from, moved_from, replaced;
  int64_t renamed_id, moved_id, replaced_id;

  explicit Before(MoveLibrary& lib) {
    renamed_from = fx::copy_base("mp3", lib.music / "Album" / "01 First.mp3");
    moved_from = fx::copy_base("flac", lib.music / "Album" / "02 Second.flac");
    replaced = tone(lib.music / "Album" / "03 Third.mp3", 0.7);
    tagged(renamed_from, "First");
    tagged(moved_from, "Second");
    tagged(replaced, "Third");
    fx::copy_base("ogg", lib.music / "Album" / "04 Stays.ogg");
    auto r = scan_folders(lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {});
    EXPECT_TRUE(r.ok() && r->added == 4);
    renamed_id = lib.id_of(renamed_from);
    moved_id = lib.id_of(moved_from);
    replaced_id = lib.id_of(replaced);
    lib.exec("UPDATE tracks SET rating = 5, loved = 1, play_count = 7 WHERE id = " +
             std::to_string(renamed_id));
    lib.exec("UPDATE tracks SET rating = 3, loved = 1, play_count = 2 WHERE id = " +
             std::to_string(moved_id));
    lib.exec("UPDATE tracks SET rating = 4 WHERE id = " + std::to_string(replaced_id));
    lib.exec("INSERT INTO playlists(name) VALUES ('Mix')");
    lib.exec("INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES (1, " +
             std::to_string(moved_id) + ", 0), (1, " + std::to_string(renamed_id) + ", 1), (1, " +
             std::to_string(replaced_id) + ", 2)");
  }

  // What a file manager or `mv` does, and a deleted file whose name comes back with other audio.
  void change_files(MoveLibrary& lib) const {
    fs::rename(renamed_from, lib.music / "Album" / "01 First (remaster).mp3");
    fs::create_directories(lib.music / "Album" / "CD1");
    fs::rename(moved_from, lib.music / "Album" / "CD1" / "02 Second.flac");
    fs::remove(replaced);
    const fs::path other = tone(lib.dir / "elsewhere" / "03 Third.mp3", 1.3);
    tagged(other, "Third");  // same tags, another recording
    fs::create_directories(lib.music / "Album" / "CD2");
    fs::rename(other, lib.music / "Album" / "CD2" / "03 Third.mp3");
  }

  void check(MoveLibrary& lib, const std::string& how) const {
    EXPECT_EQ(lib.id_of(lib.music / "Album" / "01 First (remaster).mp3"), renamed_id) << how;
    EXPECT_EQ(lib.id_of(lib.music / "Album" / "CD1" / "02 Second.flac"), moved_id) << how;
    EXPECT_EQ(kept(lib, renamed_id), (Kept{5, 1, 7, 1})) << how;
    EXPECT_EQ(kept(lib, moved_id), (Kept{3, 1, 2, 0})) << how;
    const int64_t third = lib.id_of(lib.music / "Album" / "CD2" / "03 Third.mp3");
    EXPECT_GT(third, 0) << how;
    EXPECT_NE(third, replaced_id) << how << ": another recording is a new track";
    EXPECT_EQ(lib.one("SELECT rating FROM tracks WHERE id = " + std::to_string(third)), 0) << how;
    EXPECT_EQ(lib.one("SELECT count(*) FROM tracks WHERE id = " + std::to_string(replaced_id)), 0) << how;
    EXPECT_EQ(lib.one("SELECT count(*) FROM tracks"), 4) << how;
  }
};

TEST(MovedFiles, TheWatchersScanLetsRowsFollowTheirFiles) {
  MoveLibrary lib;
  Before setup(lib);
  // The scans run on the watcher's thread and use the connection alone: the test reads it only once
  // the watcher has stopped and no scan can be running.
  std::mutex m;
  std::condition_variable cv;
  bool found_all = false, stopped = false;
  auto w = start_library_watcher(
      {lib.music},
      [&] {
        std::lock_guard lk(m);
        if (stopped) return;
        auto r = scan_folders(lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {});
        // The changes come as one burst, but a slow machine may split it: wait for a scan that saw
        // them all.
        found_all = r.ok() && lib.id_of(lib.music / "Album" / "CD2" / "03 Third.mp3") > 0 &&
                    lib.id_of(lib.music / "Album" / "CD1" / "02 Second.flac") > 0 &&
                    lib.id_of(lib.music / "Album" / "01 First (remaster).mp3") > 0 &&
                    lib.id_of(lib.music / "Album" / "01 First.mp3") < 0;
        cv.notify_all();
      },
      300ms);
  ASSERT_TRUE(w.ok()) << w.error().full();
  setup.change_files(lib);
  std::unique_lock lk(m);
  const bool seen = cv.wait_for(lk, 30s, [&] { return found_all; });
  stopped = true;
  lk.unlock();
  w->reset();
  ASSERT_TRUE(seen) << "no scan found the changed files";
  setup.check(lib, "watcher");
}

// The rows read at the scan's start answer the move test while they stand; another writer sends it to
// the database, which must answer the same.
TEST(MovedFiles, TheMoveTestHoldsWhetherOrNotTheScansRowsStand) {
  struct Case {
    const char* what;
    bool other_writer;
  };
  for (const Case c : {Case{"rows read at the start", false}, Case{"rows changed meanwhile", true}}) {
    MoveLibrary lib;
    Before setup(lib);
    setup.change_files(lib);
    tb::db::Connection other = std::move(tb::db::open_database((lib.dir / "library.db").string())).value();
    int calls = 0;
    auto r = scan_folders(
        [&](const std::function<void(tb::db::Connection&)>& fn) {
          // Before the look-ups: a play counted elsewhere, as the player does while a scan runs.
          if (++calls == 2 && c.other_writer) {
            EXPECT_TRUE(other.exec("UPDATE tracks SET last_played = 1 WHERE path LIKE '%Stays%'").ok());
          }
          fn(lib.conn);
        },
        {lib.music}, lib.art, [](const ScanProgress&) {});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->added, 1u) << c.what;
    EXPECT_EQ(r->updated, 2u) << c.what;
    EXPECT_EQ(r->removed, 1u) << c.what;
    setup.check(lib, c.what);
  }
}

// Two copies of one recording gone and one come back: which row it is cannot be told, so neither is
// taken; and a row outside the scanned folders, or a file that still exists, is never taken.
TEST(MovedFiles, OnlyOneGoneRowUnderTheScannedFoldersIsTaken) {
  MoveLibrary lib;
  const fs::path a = fx::copy_base("mp3", lib.music / "x" / "a.mp3");
  const fs::path b = fx::copy_base("mp3", lib.music / "y" / "a.mp3");
  tagged(a, "Same");
  tagged(b, "Same");
  ASSERT_TRUE(scan_folders(lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {}).ok());
  const int64_t ida = lib.id_of(a), idb = lib.id_of(b);
  fs::rename(a, lib.music / "a.mp3");
  fs::remove(b);
  ASSERT_TRUE(scan_folders(lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {}).ok());
  const int64_t now = lib.id_of(lib.music / "a.mp3");
  EXPECT_NE(now, ida);
  EXPECT_NE(now, idb);

  // A copy: the first file stays, so its row stays with it.
  fs::copy_file(lib.music / "a.mp3", lib.music / "copy.mp3");
  ASSERT_TRUE(scan_folders(lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {}).ok());
  EXPECT_EQ(lib.id_of(lib.music / "a.mp3"), now);
  EXPECT_NE(lib.id_of(lib.music / "copy.mp3"), now);
}

}  // namespace moved_files
