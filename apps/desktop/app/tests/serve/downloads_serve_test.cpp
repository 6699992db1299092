// The download folder through the real program: the overview (sorted keys, group order, gone files
// counted, the seven-day boundary), the move into the library by the pattern and flat with its undo, and
// the clean-up (Trash, delete, rows of missing files, moved marks), each batch stopping at its first
// failing id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "tb/core/db/database.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Tone {
  std::string rel;  // under the download folder
  std::string title, artist, album;
};

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tb-dl-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    dl = home / "dl";
    music = home / "music";
    fs::create_directories(dl);
    fs::create_directories(music);
    fs::create_directories(home / "Tambrel");
    std::ofstream(home / "Tambrel/config.toml")
        << "music_folders = []\n"  // no watcher: its rescans would refuse the moves meanwhile
        << "download_dir = \"" << dl.string() << "\"\n\n[organize]\npattern = \"%artist%/%album%/%title%\"\n"
        << "auto_organize_downloads = false\n";
  }
  void TearDown() override {
    t.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void start(const std::vector<Tone>& tones) {
    for (const Tone& x : tones) {
      fs::create_directories((dl / x.rel).parent_path());
      const std::string cmd =
          "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=44100:d=0.2' -metadata title='" + x.title +
          "' -metadata artist='" + x.artist + "' -metadata album='" + x.album + "' -c:a flac '" +
          (dl / x.rel).string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    Tambrel::Options o;
    o.env["XDG_DATA_HOME"] = home.string();
    t = std::make_unique<Tambrel>(o);
    t->listen_events();
    ASSERT_EQ(t->ipc("downloads_scan")["ok"], true);
    ASSERT_TRUE(t->wait_event("scan://done", 60s));
  }
  // The id of the track whose title is given.
  int64_t id(const std::string& title) {
    const Json all = t->ipc("all_tracks")["value"];
    for (const Json& tr : all)
      if (tr["title"] == title) return tr["id"].get<int64_t>();
    ADD_FAILURE() << "no track " << title;
    return -1;
  }
  void sql(const std::string& s) {
    auto conn = tb::db::open_database((home / "Tambrel/library.db").string());
    ASSERT_TRUE(conn) << conn.error().full();
    auto r = conn->exec(s);
    ASSERT_TRUE(r) << s << ": " << r.error().full();
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) { return t->ipc(cmd, args); }
  std::string error_of(const Json& envelope) {
    return envelope["ok"] == false ? envelope["error"].get<std::string>() : "<ok " + envelope.dump() + ">";
  }
  size_t changed_events() {
    size_t n = 0;
    while (t->wait_nth_event("library://changed", n + 1, 300ms)) ++n;
    return n;
  }

  fs::path home, dl, music;
  std::unique_ptr<Tambrel> t;
};

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(Downloads, OverviewKeysGroupsGoneFilesAndTheSevenDayBoundary) {
  start({{"a/1.flac", "One", "Zed", "Beta"},
         {"a/2.flac", "Two", "Zed", "Beta"},
         {"b/1.flac", "Three", "Abe", "Alpha"},
         {"c/1.flac", "Four", "Abe", "Gamma"},
         {"d/1.flac", "Five", "Moe", "Delta"}});
  // Two groups share the newest time (byte order decides), one is older, one holds only a gone file.
  sql("UPDATE tracks SET date_added = 2000 WHERE title IN ('One','Three')");
  sql("UPDATE tracks SET date_added = 1990 WHERE title = 'Two'");
  sql("UPDATE tracks SET date_added = 1000 WHERE title = 'Four'");
  fs::remove(dl / "d/1.flac");
  // A file behind a link loop cannot be read, but nothing says it is gone.
  fs::create_directory_symlink(dl / "loop", dl / "loop");
  sql("INSERT INTO tracks(path, title, format, duration_ms, date_added) VALUES ('" +
      (dl / "loop/x.flac").string() + "', 'Looped', 'FLAC', 1000, 1500)");

  Json o = call("downloads_list")["value"];
  EXPECT_EQ(keys(o), (std::vector<std::string>{"albums", "gone_count", "last_7d", "moved_tracks",
                                               "total_size", "tracks"}));
  std::vector<std::string> groups;
  for (const Json& g : o["albums"])
    groups.push_back(g["artist"].dump() + "/" + g["title"].get<std::string>());
  // Delta's date_added was set by the scan (now): newest first; then 2000 by byte order; then 1500, 1000.
  EXPECT_EQ(groups, (std::vector<std::string>{"\"Moe\"/Delta", "\"Abe\"/Alpha", "\"Zed\"/Beta",
                                              "null/Untitled", "\"Abe\"/Gamma"}));
  EXPECT_EQ(keys(o["albums"][0]),
            (std::vector<std::string>{"art_path", "artist", "newest", "title", "total_size", "track_count"}));
  EXPECT_EQ(o["albums"][2]["track_count"], 2);
  EXPECT_EQ(o["gone_count"], 1);  // Delta's file; the looped one is not counted
  std::vector<std::string> titles;
  std::vector<int64_t> added;
  for (const Json& tr : o["tracks"]) {
    titles.push_back(tr["title"]);
    added.push_back(tr["date_added"]);
  }
  EXPECT_TRUE(std::is_sorted(added.rbegin(), added.rend()));  // newest first
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Four", "Looped", "One", "Three", "Two"}));
  auto k = keys(o["tracks"][0]);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  EXPECT_EQ(k.size(), 35u);

  // Exactly 604800 s ago counts, a second more does not (repeated if the clock ticks meanwhile).
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sql("UPDATE tracks SET date_added = " + std::to_string(now - 604800) + " WHERE title = 'One'");
    sql("UPDATE tracks SET date_added = " + std::to_string(now - 604801) + " WHERE title IN ('Two','Three')");
    sql("UPDATE tracks SET date_added = 1 WHERE title IN ('Four','Looped')");
    Json again = call("downloads_list")["value"];
    const int64_t after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (after != now) continue;
    EXPECT_EQ(again["last_7d"], 1);
    break;
  }
}

TEST_F(Downloads, MoveByPatternAndFlatMarksMovedAndUndoRestores) {
  start({{"x/01 a.flac", "Song A", "Artist", "Record"},
         {"y/01 a.flac", "Song B", "Artist", "Record"},
         {"z/Keep.FLAC", "Song C", "Other", "Disc"}});
  const int64_t a = id("Song A"), b = id("Song B"), c = id("Song C");
  Json r =
      call("downloads_move", {{"trackIds", {a, c}}, {"destFolder", music.string()}, {"usePattern", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"], 2);
  EXPECT_TRUE(fs::exists(music / "Artist/Record/Song A.flac"));
  EXPECT_TRUE(fs::exists(music / "Other/Disc/Song C.flac"));
  EXPECT_FALSE(fs::exists(dl / "x/01 a.flac"));
  Json o = call("downloads_list")["value"];
  EXPECT_EQ(o["moved_tracks"].size(), 2u);

  // Flat: the same file name twice; the second is passed over but still marked.
  r = call("downloads_move",
           {{"trackIds", {b, b}}, {"destFolder", (music / "flat").string()}, {"usePattern", false}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"], 1);
  EXPECT_TRUE(fs::exists(music / "flat/01 a.flac"));
  EXPECT_EQ(call("downloads_list")["value"]["moved_tracks"].size(), 3u);

  // The journal holds the last run only: undo puts b back, a and c stay in the library.
  r = call("organize_undo");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"], 1);
  EXPECT_TRUE(fs::exists(dl / "y/01 a.flac"));
  EXPECT_TRUE(fs::exists(music / "Artist/Record/Song A.flac"));
  EXPECT_EQ(call("organize_undo")["value"], 0);

  // A relative destination is refused; an unknown id stops the run with the moves before it made.
  EXPECT_EQ(
      error_of(call("downloads_move", {{"trackIds", {b}}, {"destFolder", "rel"}, {"usePattern", false}})),
      "destination folder rel is not absolute");
  r = call("downloads_move",
           {{"trackIds", {b, 999999}}, {"destFolder", (music / "two").string()}, {"usePattern", false}});
  EXPECT_EQ(error_of(r), "track 999999 not found");
  EXPECT_TRUE(fs::exists(music / "two/01 a.flac"));
  EXPECT_EQ(call("organize_undo")["value"], 1);  // the move made before the stop can be undone
  EXPECT_TRUE(fs::exists(dl / "y/01 a.flac"));

  // A run that stops keeps the Undo of the run before it: the moves it made join that journal.
  r = call("downloads_move",
           {{"trackIds", {b}}, {"destFolder", (music / "two").string()}, {"usePattern", false}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  r = call("downloads_move",
           {{"trackIds", {c, 999999}}, {"destFolder", (music / "three").string()}, {"usePattern", false}});
  EXPECT_EQ(error_of(r), "track 999999 not found");
  EXPECT_TRUE(fs::exists(music / "three/Song C.flac"));
  r = call("organize_undo");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"], 2);
  EXPECT_TRUE(fs::exists(dl / "y/01 a.flac"));
  EXPECT_FALSE(fs::exists(music / "two/01 a.flac"));
  EXPECT_TRUE(fs::exists(music / "Other/Disc/Song C.flac"));
  EXPECT_FALSE(fs::exists(music / "three/Song C.flac"));
  for (const Json& tr : call("all_tracks")["value"]) {
    if (tr["id"] == b) {
      EXPECT_EQ(tr["path"], (dl / "y/01 a.flac").string());
    } else if (tr["id"] == c) {
      EXPECT_EQ(tr["path"], (music / "Other/Disc/Song C.flac").string());
    }
  }
}

TEST_F(Downloads, TrashAndDeleteRefuseTracksOutsideTheDownloadFolder) {
  start({{"m/1.flac", "Kept", "A", "L"}, {"m/2.flac", "Moved", "A", "L"}, {"m/3.flac", "Linked", "A", "L"}});
  const int64_t kept = id("Kept"), moved = id("Moved"), linked = id("Linked");
  // One track now lives in the music folder; another's row names the download folder through a link
  // that leads into the music folder.
  ASSERT_EQ(call("downloads_move",
                 {{"trackIds", {moved}}, {"destFolder", music.string()}, {"usePattern", false}})["ok"],
            true);
  fs::rename(dl / "m/3.flac", music / "3.flac");
  fs::create_directory_symlink(music, dl / "into-music");
  sql("UPDATE tracks SET path = '" + (dl / "into-music/3.flac").string() +
      "' WHERE id = " + std::to_string(linked));
  const size_t events = changed_events();
  const std::string refused_moved = "track " + std::to_string(moved) + " is not in the download folder";
  const std::string refused_linked = "track " + std::to_string(linked) + " is not in the download folder";
  for (const char* cmd : {"downloads_trash", "downloads_delete"}) {
    EXPECT_EQ(error_of(call(cmd, {{"trackIds", {kept, moved}}})), refused_moved) << cmd;
    EXPECT_EQ(error_of(call(cmd, {{"trackIds", {linked, kept, moved}}})),
              refused_linked + "; " + refused_moved)
        << cmd;
  }
  // Nothing went: the files, their rows and the Trash are as they were, and the page was told nothing.
  EXPECT_TRUE(fs::exists(dl / "m/1.flac"));
  EXPECT_TRUE(fs::exists(music / "2.flac"));
  EXPECT_TRUE(fs::exists(music / "3.flac"));
  EXPECT_FALSE(fs::exists(home / "Trash/files"));
  EXPECT_EQ(call("all_tracks")["value"].size(), 3u);
  EXPECT_EQ(changed_events(), events);
  // The download folder's own track still goes.
  EXPECT_EQ(call("downloads_delete", {{"trackIds", {kept}}})["value"], 1);
  EXPECT_FALSE(fs::exists(dl / "m/1.flac"));
}

TEST_F(Downloads, TrashDeleteCleanupAndClearMoved) {
  start({{"t/1.flac", "T1", "A", "L"},
         {"t/2.flac", "T2", "A", "L"},
         {"t/3.flac", "T3", "A", "L"},
         {"t/4.flac", "T4", "A", "L"},
         {"t/5.flac", "T5", "A", "L"}});
  const int64_t t1 = id("T1"), t2 = id("T2"), t3 = id("T3"), t4 = id("T4"), t5 = id("T5");
  size_t events = changed_events();

  // An empty list answers 0 and still tells the page.
  EXPECT_EQ(call("downloads_trash", {{"trackIds", Json::array()}})["value"], 0);
  EXPECT_EQ(call("downloads_delete", {{"trackIds", Json::array()}})["value"], 0);
  EXPECT_EQ(changed_events(), events + 2);
  events += 2;

  // Trash: restorable from the Trash folder, the row dropped; the failing id stops the batch.
  Json r = call("downloads_trash", {{"trackIds", {t1, 999999, t2}}});
  EXPECT_EQ(error_of(r), "track 999999 not found");
  EXPECT_FALSE(fs::exists(dl / "t/1.flac"));
  EXPECT_TRUE(fs::exists(home / "Trash/files/1.flac"));
  const std::string info = tbtest::read_file((home / "Trash/info/1.flac.trashinfo").string());
  EXPECT_NE(info.find("Path=" + (dl / "t/1.flac").string()), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(dl / "t/2.flac"));
  EXPECT_EQ(changed_events(), events);  // a batch that stops pushes nothing

  // Delete: gone for good; a file already missing fails at its id and keeps its row.
  r = call("downloads_delete", {{"trackIds", {t2}}});
  EXPECT_EQ(r["value"], 1);
  EXPECT_FALSE(fs::exists(dl / "t/2.flac"));
  fs::remove(dl / "t/3.flac");
  r = call("downloads_delete", {{"trackIds", {t3}}});
  EXPECT_EQ(error_of(r).rfind("delete " + (dl / "t/3.flac").string() + ": No such file or directory", 0), 0u)
      << error_of(r);
  r = call("downloads_trash", {{"trackIds", {t3}}});
  EXPECT_EQ(error_of(r).rfind("trash " + (dl / "t/3.flac").string() + ": ", 0), 0u) << error_of(r);

  // Clean-up removes the rows of missing files only: T3's; T4 behind an unreadable path stays.
  fs::rename(dl / "t/4.flac", dl / "t/4.real");
  fs::create_symlink(dl / "t/4.flac", dl / "t/4.flac");  // a link to itself: ELOOP, not "gone"
  EXPECT_EQ(call("downloads_cleanup")["value"], 1);
  EXPECT_EQ(call("downloads_cleanup")["value"], 0);
  std::vector<int64_t> left;
  const Json all = call("all_tracks")["value"];
  for (const Json& tr : all) left.push_back(tr["id"]);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<int64_t>{t4, t5}));

  sql("UPDATE tracks SET moved = 1");
  EXPECT_EQ(call("downloads_clear_moved")["value"], 2);
  EXPECT_EQ(call("downloads_clear_moved")["value"], 0);
}

}  // namespace
