// The real `tambrel --serve` killed (SIGKILL, by the preloaded crash_shim.cpp at a chosen call of rename,
// unlink or rmdir) in the middle of album and track renames that move files, then started again and
// scanned: every row
// keeps its rating, plays, loved mark, lyrics and playlist places, each file has one row, and the
// album's files lie in one folder, the one its rows name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

class RenameCrash : public ::testing::TestWithParam<Case> {
 protected:
  fs::path home, music;
  fs::path old_album, new_album, single, renamed_single;

  void SetUp() override {
    char tmpl[] = "/tmp/tb-rename-crash-XXXXXX";
    home = mkdtemp(tmpl);
    music = home / "music";
    old_album = music / "Band" / "Old Album";
    new_album = music / "Band" / "New Album";
    single = music / "Singles" / "one.flac";
    renamed_single = music / "Singles" / "Renamed.flac";
    for (int i = 1; i <= kAlbumFiles; ++i)
      track_file(old_album / ("0" + std::to_string(i) + " Song.flac"), "Song " + std::to_string(i),
                 "Old Album", i);
    track_file(single, "One", "Singles", 1);
  }
  void TearDown() override { fs::remove_all(home); }

  Tambrel::Options options(const std::string& crash_at = "", bool wait_ready = true) {
    Tambrel::Options o;
    o.env["XDG_DATA_HOME"] = home.string();
    if (!crash_at.empty()) {
      o.env["LD_PRELOAD"] = TB_CRASH_SHIM;
      o.env["TB_CRASH_AT"] = crash_at;
    }
    o.wait_ready = wait_ready;
    return o;
  }

  tb::db::Connection db() {
    auto c = tb::db::open_database((home / "Tambrel" / "library.db").string());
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
};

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

}  // namespace
