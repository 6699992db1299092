// The real `tambrel --serve` killed (SIGKILL, by the preloaded crash_shim.cpp at a chosen call of rename,
// unlink or rmdir) in the middle of album and track renames that move files, then started again and
// scanned: every row
// keeps its rating, plays, loved mark, lyrics and playlist places, each file has one row, and the
// album's files lie in one folder, the one its rows name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "harness.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/scan/tag_writer.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kAlbumFiles = 8;

// One short tone, made once; each track is a copy with tags of its own.
const fs::path& tone() {
  static const fs::path made = [] {
    char tmpl[] = "/tmp/tb-rename-tone-XXXXXX";
    const fs::path file = fs::path(mkdtemp(tmpl)) / "tone.flac";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' -c:a flac '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
    return file;
  }();
  return made;
}

void track_file(const fs::path& p, const std::string& title, const std::string& album, uint32_t no) {
  fs::create_directories(p.parent_path());
  fs::copy_file(tone(), p);
  tb::scan::TagWriteFields f;
  f.title = title;
  f.album = album;
  f.artist = "Band";
  f.album_artist = "Band";
  f.track_no = no;
  auto w = tb::scan::write_track_tags(p, f);
  if (!w) throw std::runtime_error(w.error().full());
}

struct Kept {
  int64_t rating, plays, loved;
  std::string lyrics;
  bool operator==(const Kept&) const = default;
};
void PrintTo(const Kept& k, std::ostream* os) {
  *os << "{rating " << k.rating << ", plays " << k.plays << ", loved " << k.loved << ", " << k.lyrics << "}";
}

// What a row carries that no file holds, by track id.
using Marks = std::map<int64_t, Kept>;

struct Case {
  const char* name;
  const char* command;  // album_rename or track_rename
  const char* mode;     // the rename's mode
  // Where the renaming program dies (the preloaded shim's rule: "<before|after>:<call>:<path text>:<n>"),
  // and the first start after it (its recovery); "" for none.
  const char* crash_at;
  const char* recover_crash_at;
  bool folder_renamed;  // whether the files end in the new place
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RenameFixture : public ::testing::Test {
 protected:
  fs::path home, music, data_home;
  fs::path old_album, new_album, single, renamed_single;
  int album_files = kAlbumFiles;

  void SetUp() override {
    char tmpl[] = "/tmp/tb-rename-crash-XXXXXX";
    home = mkdtemp(tmpl);
    music = home / "music";
    data_home = home;
    old_album = music / "Band" / "Old Album";
    new_album = music / "Band" / "New Album";
    single = music / "Singles" / "one.flac";
    renamed_single = music / "Singles" / "Renamed.flac";
    for (int i = 1; i <= album_files; ++i) {
      const std::string no = (i < 10 ? "0" : "") + std::to_string(i);
      track_file(old_album / (no + " Song.flac"), "Song " + std::to_string(i), "Old Album", i);
    }
    track_file(single, "One", "Singles", 1);
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path run_file() const { return data_home / "Tambrel" / "organize-journal"; }

  Tambrel::Options options(const std::string& crash_at = "", bool wait_ready = true) {
    Tambrel::Options o;
    o.env["XDG_DATA_HOME"] = data_home.string();
    if (!crash_at.empty()) {
      o.env["LD_PRELOAD"] = TB_CRASH_SHIM;
      o.env["TB_CRASH_AT"] = crash_at;
    }
    o.wait_ready = wait_ready;
    return o;
  }

  tb::db::Connection db() {
    auto c = tb::db::open_database((data_home / "Tambrel" / "library.db").string());
    if (!c) throw std::runtime_error(c.error().full());
    return std::move(*c);
  }
  static int64_t number(tb::db::Connection& c, const std::string& sql) {
    auto q = c.prepare(sql);
    if (!q || !*q->step()) throw std::runtime_error("no answer to " + sql);
    return q->row().get_i64(0);
  }
  static std::vector<std::pair<int64_t, std::string>> rows(tb::db::Connection& c) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto q = c.prepare("SELECT id, path FROM tracks ORDER BY id");
    while (q && *q->step()) out.emplace_back(q->row().get_i64(0), std::string(q->row().get_text(1)));
    return out;
  }
  static Marks marks(tb::db::Connection& c) {
    Marks out;
    auto q = c.prepare("SELECT id, rating, play_count, loved, coalesce(lyrics, '') FROM tracks");
    while (q && *q->step())
      out[q->row().get_i64(0)] = {q->row().get_i64(1), q->row().get_i64(2), q->row().get_i64(3),
                                  std::string(q->row().get_text(4))};
    return out;
  }
  static std::vector<std::pair<int64_t, int64_t>> entries(tb::db::Connection& c) {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto q = c.prepare("SELECT position, track_id FROM playlist_tracks ORDER BY position");
    while (q && *q->step()) out.emplace_back(q->row().get_i64(0), q->row().get_i64(1));
    return out;
  }
  std::vector<fs::path> audio_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(music))
      if (e.is_regular_file() && e.path().extension() == ".flac") out.push_back(e.path());
    return out;
  }

  // Scans and waits for the scan's end; gives its counts.
  static Json scan(Tambrel& t) {
    EXPECT_EQ(t.ipc("scan_library"), (Json{{"ok", true}, {"value", nullptr}}));
    auto done = t.wait_event("scan://done", 60s);
    if (!done) throw std::runtime_error("no scan://done; stdout: " + t.stdout_text());
    return Json::parse(done->data);
  }

  // Started with the music folder set and scanned, every track given what only its row holds (rating,
  // plays, loved mark, lyrics, a playlist place); answers those.
  std::pair<Marks, std::vector<std::pair<int64_t, int64_t>>> fill(Tambrel& t) {
    EXPECT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
    EXPECT_EQ(scan(t)["added"], album_files + 1);
    auto conn = db();
    EXPECT_TRUE(
        conn.exec("UPDATE tracks SET rating = 1 + id % 5, play_count = 10 + id, loved = id % 2, "
                  "lyrics = 'words of ' || id"));
    EXPECT_TRUE(conn.exec("INSERT INTO playlists(name) VALUES ('Kept')"));
    EXPECT_TRUE(
        conn.exec("INSERT INTO playlist_tracks(playlist_id, track_id, position) "
                  "SELECT (SELECT id FROM playlists), id, row_number() OVER (ORDER BY id DESC) FROM tracks"));
    return {marks(conn), entries(conn)};
  }

  Json album_rename_args(const std::string& mode) {
    auto conn = db();
    return {{"albumId", number(conn, "SELECT id FROM albums WHERE title = 'Old Album'")},
            {"newName", "New Album"},
            {"mode", mode}};
  }

  // Renames the album in a program that kills itself at `crash_at`.
  void killed_album_rename(Tambrel& t, const std::string& mode, const std::string& crash_at) {
    EXPECT_THROW(t.ipc("album_rename", album_rename_args(mode)), std::runtime_error);
    auto status = t.wait_exit(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "the program was not killed at " << crash_at << "; stderr: " << t.stderr_text();
  }

  // Nothing lost and nothing split: every mark and playlist place kept, one row per file and one file
  // per row, the album's files in `album_folder`, the one its rows name.
  void expect_whole(const Marks& before, const std::vector<std::pair<int64_t, int64_t>>& playlist,
                    const fs::path& album_folder) {
    auto conn = db();
    EXPECT_EQ(marks(conn), before) << "ratings, plays, loved marks and lyrics";
    EXPECT_EQ(entries(conn), playlist) << "playlist entries";
    const auto all = rows(conn);
    const auto files = audio_files();
    EXPECT_EQ(all.size(), files.size()) << "rows = files";
    std::set<std::string> named;
    for (const auto& [id, path] : all) {
      EXPECT_TRUE(fs::exists(path)) << "row " << id << " names " << path;
      named.insert(path);
    }
    for (const auto& f : files) EXPECT_TRUE(named.count(f.string())) << f << " has no row";
    size_t in_folder = 0;
    for (const auto& [id, path] : all) in_folder += fs::path(path).parent_path() == album_folder;
    EXPECT_EQ(in_folder, size_t(album_files)) << "the album's rows all name " << album_folder;
    for (const auto& f : files) {
      if (f.parent_path().parent_path() == music / "Band") {
        EXPECT_EQ(f.parent_path(), album_folder) << f;
      }
    }
  }

  static std::string notices(Tambrel& t) {
    const Json n = t.ipc("take_start_notices");
    EXPECT_EQ(n["ok"], true) << n.dump();
    return n["value"].dump();
  }
};

class RenameCrash : public RenameFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(RenameCrash, AKillMidRenameLosesNoRowAndTheNextStartFinishesIt) {
  const Case& c = GetParam();
  Marks before;
  std::vector<std::pair<int64_t, int64_t>> playlist;
  {
    Tambrel t(options(c.crash_at));
    t.listen_events();
    ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
    ASSERT_EQ(scan(t)["added"], kAlbumFiles + 1);

    // What only the rows hold, set on every track.
    auto conn = db();
    ASSERT_TRUE(
        conn.exec("UPDATE tracks SET rating = 1 + id % 5, play_count = 10 + id, loved = id % 2, "
                  "lyrics = 'words of ' || id"));
    ASSERT_TRUE(conn.exec("INSERT INTO playlists(name) VALUES ('Kept')"));
    ASSERT_TRUE(
        conn.exec("INSERT INTO playlist_tracks(playlist_id, track_id, position) "
                  "SELECT (SELECT id FROM playlists), id, row_number() OVER (ORDER BY id DESC) FROM tracks"));
    before = marks(conn);
    playlist = entries(conn);

    Json args;
    if (std::string(c.command) == "album_rename") {
      args = {{"albumId", number(conn, "SELECT id FROM albums WHERE title = 'Old Album'")},
              {"newName", "New Album"},
              {"mode", c.mode}};
    } else {
      args = {{"trackId", number(conn, "SELECT id FROM tracks WHERE title = 'One'")},
              {"newName", "Renamed"},
              {"mode", c.mode}};
    }
    // The program kills itself at the step; the call never gets its answer.
    EXPECT_THROW(t.ipc(c.command, args), std::runtime_error);
    auto status = t.wait_exit(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "the program was not killed at " << c.crash_at << "; stderr: " << t.stderr_text();
  }

  if (*c.recover_crash_at) {
    // Killed again, inside the recovery at its start.
    Tambrel t(options(c.recover_crash_at, false));
    auto status = t.wait_exit(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "the recovery was not killed at " << c.recover_crash_at << "; stderr: " << t.stderr_text();
  }

  Tambrel t(options());
  t.listen_events();
  const Json counts = scan(t);
  EXPECT_EQ(counts["removed"], 0) << counts.dump();
  EXPECT_EQ(counts["added"], 0) << counts.dump();

  auto conn = db();
  EXPECT_EQ(marks(conn), before) << "ratings, plays, loved marks and lyrics";
  EXPECT_EQ(entries(conn), playlist) << "playlist entries";
  const auto all = rows(conn);
  const auto files = audio_files();
  EXPECT_EQ(all.size(), files.size());
  std::set<std::string> named;
  for (const auto& [id, path] : all) {
    EXPECT_TRUE(fs::exists(path)) << "row " << id << " names " << path;
    named.insert(path);
  }
  for (const auto& f : files) EXPECT_TRUE(named.count(f.string())) << f << " has no row";

  // Each album's files in one folder, the one the rows name.
  std::set<fs::path> album_folders;
  for (const auto& [id, path] : all)
    if (fs::path(path).parent_path().parent_path() == music / "Band")
      album_folders.insert(fs::path(path).parent_path());
  ASSERT_EQ(album_folders.size(), 1u);
  const bool album_moves = std::string(c.command) == "album_rename" && c.folder_renamed;
  EXPECT_EQ(*album_folders.begin(), album_moves ? new_album : old_album);
  size_t in_folder = 0;
  for (const auto& f : files) in_folder += f.parent_path() == *album_folders.begin();
  EXPECT_EQ(in_folder, size_t(kAlbumFiles));
  EXPECT_EQ(fs::exists(old_album), !album_moves) << "the emptied old folder goes";
  const bool single_moves = std::string(c.command) == "track_rename" && c.folder_renamed;
  EXPECT_EQ(fs::exists(renamed_single), single_moves);
  EXPECT_EQ(fs::exists(single), !single_moves);
  for (const auto& e : fs::recursive_directory_iterator(music))
    EXPECT_EQ(e.path().filename().string().find(".tbpart-"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(home / "Tambrel" / "organize-journal")) << "the run file goes once finished";
}

// Album of 8 files: early (the run file written, nothing moved; the first file moved before its row),
// halfway (after the 4th row; the 5th file moved before its row), late (the last file before its row;
// every file moved before the old folder goes), the metadata written before the first move, and a
// recovery killed in turn. The track rename likewise.
INSTANTIATE_TEST_SUITE_P(
    Steps, RenameCrash,
    ::testing::Values(
        Case{"AlbumBeforeTheFirstMove", "album_rename", "filename", "after:rename:organize-journal:1", "",
             true},
        Case{"AlbumFirstFileMovedRowNot", "album_rename", "filename", "after:rename:/New Album/:1", "", true},
        Case{"AlbumHalfwayAfterARow", "album_rename", "both", "before:rename:/New Album/:5", "", true},
        Case{"AlbumHalfwayFileMovedRowNot", "album_rename", "filename", "after:rename:/New Album/:5", "",
             true},
        Case{"AlbumLastFileMovedRowNot", "album_rename", "filename", "after:rename:/New Album/:8", "", true},
        Case{"AlbumAllMovedOldFolderNotRemoved", "album_rename", "filename", "before:rmdir:Old Album:1", "",
             true},
        Case{"AlbumTagsWrittenNothingMoved", "album_rename", "both", "before:rename:organize-journal:1", "",
             false},
        Case{"AlbumRecoveryKilledInTurn", "album_rename", "filename", "after:rename:/New Album/:3",
             "after:rename:/New Album/:2", true},
        Case{"TrackBeforeTheMove", "track_rename", "filename", "after:rename:organize-journal:1", "", true},
        Case{"TrackFileMovedRowNot", "track_rename", "both", "after:rename:Renamed.flac:1", "", true},
        Case{"TrackRowUpdated", "track_rename", "filename", "before:unlink:organize-journal:1", "", true},
        Case{"TrackRecoveryKilledInTurn", "track_rename", "filename", "after:rename:organize-journal:1",
             "after:rename:Renamed.flac:1", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// An album of 20 whose rename a crash cuts short together with something else: the music folder's drive
// not there at the next start, the data disk full, the run file damaged.
class RenameUnsettled : public RenameFixture {
 protected:
  RenameUnsettled() { album_files = 20; }
  void TearDown() override {
    if (mounted) ::umount2(data_home.c_str(), MNT_DETACH);
    RenameFixture::TearDown();
  }
  // The data folder on a small file system of its own, which the test can fill.
  void data_on_small_disk() {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    data_home = home / "data";
    fs::create_directories(data_home);
    ASSERT_EQ(::mount("tmpfs", data_home.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    mounted = true;
  }
  // Fills the data disk to the last byte.
  void fill_data_disk() {
    const int fd = ::open((data_home / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 16, 'x');
    for (size_t n = block.size(); n >= 1; n /= 2)
      while (::write(fd, block.data(), n) == ssize_t(n)) {
      }
    ::close(fd);
  }
  void expect_rename_refused(Tambrel& t) {
    auto conn = db();
    const Json r =
        t.ipc("track_rename", {{"trackId", number(conn, "SELECT id FROM tracks WHERE title = 'One'")},
                               {"newName", "Other"},
                               {"mode", "both"}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_NE(r.dump().find("could not be finished"), std::string::npos) << r.dump();
    EXPECT_TRUE(fs::exists(single)) << "nothing renamed";
  }
  bool mounted = false;
};

// Killed after the first move; the next start finds the music folder empty (its drive not mounted):
// the run file stays, nothing is changed, the page is told once, and renames are refused. With the
// drive back the next start finishes the rename and the scan finds the library whole.
TEST_F(RenameUnsettled, AStartWithoutTheMusicFolderKeepsTheRunAndTheNextOneFinishesIt) {
  Marks before;
  std::vector<std::pair<int64_t, int64_t>> playlist;
  {
    Tambrel t(options("after:rename:/New Album/:1"));
    t.listen_events();
    std::tie(before, playlist) = fill(t);
    killed_album_rename(t, "filename", "after:rename:/New Album/:1");
  }
  const fs::path away = home / "unmounted";
  fs::rename(music, away);
  fs::create_directory(music);  // the empty mount point
  {
    Tambrel t(options());
    EXPECT_TRUE(fs::exists(run_file())) << "kept while its files are at neither place";
    const std::string told = notices(t);
    EXPECT_NE(told.find("An earlier rename or organiser run could not be finished"), std::string::npos)
        << told;
    EXPECT_NE(told.find("is at neither"), std::string::npos) << told;
    EXPECT_EQ(notices(t), "[]") << "told once";
    EXPECT_TRUE(fs::is_empty(music));
  }
  fs::remove(music);
  fs::rename(away, music);
  Tambrel t(options());
  t.listen_events();
  EXPECT_FALSE(fs::exists(run_file()));
  EXPECT_EQ(notices(t), "[]");
  const Json counts = scan(t);
  EXPECT_EQ(counts["removed"], 0) << counts.dump();
  EXPECT_EQ(counts["added"], 0) << counts.dump();
  expect_whole(before, playlist, new_album);
  EXPECT_FALSE(fs::exists(old_album));
}

// Killed after the 10th move; the next start has a full data disk, so no row can be written: files and
// rows stay as they were, the run file stays. Once space is freed, the watcher's scan finishes the
// rename first, and nothing is dropped or imported anew.
TEST_F(RenameUnsettled, AStartOnAFullDataDiskChangesNothingAndTheWatchersScanFinishesOnceThereIsRoom) {
  data_on_small_disk();
  if (IsSkipped()) return;
  Marks before;
  std::vector<std::pair<int64_t, int64_t>> playlist;
  {
    Tambrel t(options("after:rename:/New Album/:10"));
    t.listen_events();
    std::tie(before, playlist) = fill(t);
    killed_album_rename(t, "filename", "after:rename:/New Album/:10");
  }
  // The test's own connection stays open: it keeps the library's shared-memory index sized, so the
  // start can open the library on the full disk and fails only where it writes.
  auto keep = db();
  const auto as_left = rows(keep);
  fill_data_disk();
  Tambrel t(options());
  t.listen_events();
  EXPECT_TRUE(fs::exists(run_file()));
  const std::string told = notices(t);
  EXPECT_NE(told.find("could not be finished"), std::string::npos) << told;
  expect_rename_refused(t);
  {
    auto conn = db();
    EXPECT_EQ(rows(conn), as_left) << "no row changed";
  }
  size_t moved = 0;
  for (const auto& e : fs::directory_iterator(new_album)) moved += e.path().extension() == ".flac";
  EXPECT_EQ(moved, 10u) << "no file moved";

  fs::remove(data_home / "filler");
  fs::create_directory(music / "a new folder");  // the watcher's scan follows
  auto done = t.wait_event("scan://done", 60s);
  ASSERT_TRUE(done) << t.stderr_text();
  const Json counts = Json::parse(done->data);
  EXPECT_EQ(counts["removed"], 0) << counts.dump();
  EXPECT_EQ(counts["added"], 0) << counts.dump();
  EXPECT_FALSE(fs::exists(run_file()));
  expect_whole(before, playlist, new_album);
}

// A run file that cannot be read names nothing for sure: the scan keeps every row (the files that had
// moved are not imported anew), and a new rename is refused while it stands.
TEST_F(RenameUnsettled, ARunFileThatCannotBeReadKeepsEveryRowThroughAScan) {
  Marks before;
  std::vector<std::pair<int64_t, int64_t>> playlist;
  {
    Tambrel t(options("after:rename:/New Album/:3"));
    t.listen_events();
    std::tie(before, playlist) = fill(t);
    killed_album_rename(t, "filename", "after:rename:/New Album/:3");
  }
  std::vector<std::pair<int64_t, std::string>> as_left;
  {
    auto conn = db();
    as_left = rows(conn);
  }
  fs::resize_file(run_file(), 40);  // the header cut short
  Tambrel t(options());
  t.listen_events();
  const std::string told = notices(t);
  EXPECT_NE(told.find("reading organiser journal"), std::string::npos) << told;
  const Json counts = scan(t);
  EXPECT_EQ(counts["removed"], 0) << counts.dump();
  EXPECT_EQ(counts["added"], 0) << counts.dump();
  auto conn = db();
  EXPECT_EQ(rows(conn), as_left);
  EXPECT_EQ(marks(conn), before);
  EXPECT_EQ(entries(conn), playlist);
  expect_rename_refused(t);
  EXPECT_EQ(fs::file_size(run_file()), 40u) << "never overwritten";
}

// Killed in the tag phase (after the 9th file's album tag, before any move): the start finishes the
// rename, so after the scan the album has one title, and its files lie in one folder.
TEST_F(RenameUnsettled, AKillInTheTagPhaseLeavesOneAlbumWithOneTitle) {
  Marks before;
  std::vector<std::pair<int64_t, int64_t>> playlist;
  {
    Tambrel t(options("after:rename:/Old Album/:9"));
    t.listen_events();
    std::tie(before, playlist) = fill(t);
    killed_album_rename(t, "both", "after:rename:/Old Album/:9");
  }
  Tambrel t(options());
  t.listen_events();
  EXPECT_FALSE(fs::exists(run_file()));
  const Json counts = scan(t);
  EXPECT_EQ(counts["removed"], 0) << counts.dump();
  EXPECT_EQ(counts["added"], 0) << counts.dump();
  auto conn = db();
  auto q = conn.prepare("SELECT DISTINCT album FROM tracks WHERE title LIKE 'Song %'");
  std::set<std::string> titles;
  while (q && *q->step()) titles.insert(std::string(q->row().get_text(0)));
  EXPECT_EQ(titles, std::set<std::string>{"New Album"});
  expect_whole(before, playlist, new_album);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> named_like(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// Killed before the tag writer's rename: its whole copy of the audio file is left in the music folder.
// The next start removes it, and the settings' temporary a crash left, by the exact names the program
// made: the file itself is byte for byte as it was, and a file of the user's with a like name stays.
TEST_F(RenameFixture, TheTagWritersLeftoverIsGoneAfterTheNextStart) {
  const std::string crash_at = "before:rename:/Singles/one.flac:1";
  const std::string before = file_bytes(single);
  {
    Tambrel t(options(crash_at));
    t.listen_events();
    fill(t);
    auto conn = db();
    EXPECT_THROW(
        t.ipc("tag_editor_save", {{"trackId", number(conn, "SELECT id FROM tracks WHERE title = 'One'")},
                                  {"fields", {{"title", "Changed"}}}}),
        std::runtime_error);
    auto status = t.wait_exit(30s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << t.stderr_text();
  }
  ASSERT_EQ(named_like(single.parent_path(), ".one.flac.tbtmp-").size(), 1u) << "the crash left the copy";
  const fs::path users = single.parent_path() / ".one.flac.tbtmp-User01";
  std::ofstream(users) << "the user's own";
  const fs::path settings_temp = data_home / "Tambrel" / ".config.toml.tmp-Ab12Cd";
  std::ofstream(settings_temp) << "cut short";

  Tambrel t(options());
  EXPECT_EQ(named_like(single.parent_path(), ".one.flac.tbtmp-"), std::vector<fs::path>{users});
  EXPECT_FALSE(fs::exists(settings_temp));
  EXPECT_TRUE(fs::exists(data_home / "Tambrel" / "config.toml"));
  EXPECT_EQ(file_bytes(single), before) << "the file is as it was";
}

}  // namespace
