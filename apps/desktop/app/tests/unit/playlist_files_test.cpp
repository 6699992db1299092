// The playlist file commands and the backup through the real command table: their answers' shapes and
// the texts the interface shows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library_fixture.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/smart_rules.hpp"

using tb::Json;
namespace fs = std::filesystem;

namespace {

using tbtest::slurp;
using tbtest::spit;

// Runs the playlist import, export and backup commands by name on a fixture library whose folder
// also holds one real, tagged FLAC file. Each test writes its own input under `lib.dir()` (list
// files, an XML library or a data folder), calls the command and compares its JSON answer or its
// exact error text. Where the answer alone proves too little, the test also reads the written file
// or queries the database. `music` is set in `SetUp`, since it lies inside the fixture's folder.
class PlaylistFileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    music = lib.dir() / "music";
    fs::create_directories(music / "Artist");
    // The tags are part of the expected results: the export test looks for "Rid Udu - Night" and
    // the XML test for the title "Night". The 0.3 second tone is why the exported `#EXTINF` line
    // shows a length of 0.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.3' -c:a flac "
        "-metadata title=Night -metadata artist='Rid Udu' '" +
        (music / "Artist/01.flac").string() + "'";
    // A fatal failure in `SetUp` keeps the test body from running, so a machine without ffmpeg
    // fails here and not at a puzzling count later.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  tbtest::Library lib;
  fs::path music;
};

}  // namespace

TEST_F(PlaylistFileCommands, M3uImportAndExportAnswerTheirCounts) {
  fs::create_directories(music / "lists");
  // Entries are resolved against the list's own folder: from `music/lists`, `../Artist/01.flac`
  // leads to `music/Artist/01.flac`. The second entry names no file.
  spit(music / "lists/Road Trip.m3u8", "#EXTM3U\n../Artist/01.flac\nmissing.flac\n");
  auto imported = lib.call("import_playlist_m3u", {{"path", (music / "lists/Road Trip.m3u8").string()}});
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_TRUE(imported.value.is_array());
  const int64_t id = imported.value[0].get<int64_t>();
  // The answer is the new playlist's id and two counts, one for the entry that led to a file and
  // one for the entry that did not.
  EXPECT_EQ(imported.value.dump(), "[" + std::to_string(id) + ",1,1]");

  const fs::path out = lib.dir() / "out.m3u8";
  auto exported = lib.call("export_playlist_m3u", {{"playlistId", id}, {"dest", out.string()}});
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.value, Json(1));
  // The exported path is absolute although the imported list held a relative one.
  EXPECT_EQ(slurp(out), "#EXTM3U\n#EXTINF:0,Rid Udu - Night\n" + (music / "Artist/01.flac").string() + "\n");

  auto missing = lib.call("export_playlist_m3u", {{"playlistId", 42}, {"dest", out.string()}});
  EXPECT_EQ(missing.error, "playlist 42 not found");
  auto folder = lib.call("import_playlist_m3u", {{"path", lib.dir().string()}});
  EXPECT_EQ(folder.error, "Is a directory (os error 21)");
  // An endless device behind a list's name, or handed to the library import, is refused without a read.
  fs::create_symlink("/dev/zero", music / "lists/zero.m3u");
  // The link is followed, so what it points to decides, not its `.m3u` name.
  auto zero = lib.call("import_playlist_m3u", {{"path", (music / "lists/zero.m3u").string()}});
  EXPECT_EQ(zero.error, "not a regular file");
  auto device = lib.call("import_itunes_xml", {{"path", "/dev/zero"}});
  EXPECT_EQ(device.error, "parsing XML: not a regular file");
  // A listed folder answers its path and the reader's whole chain.
  spit(music / "lists/f.m3u", "../Artist\n");
  auto bad = lib.call("import_playlist_m3u", {{"path", (music / "lists/f.m3u").string()}});
  // `rfind(text, 0) == 0` tests for a prefix; what follows is the reader's own reason and is left
  // open.
  EXPECT_EQ(
      bad.error.rfind((music / "Artist").string() + ": reading " + (music / "Artist").string() + ": ", 0), 0u)
      << bad.error;
}

TEST_F(PlaylistFileCommands, LibraryImportAnswersTracksPlaylistsSkipped) {
  const fs::path xml = lib.dir() / "Library.xml";
  // Track 1 has a Location and is imported; track 2 has only a Name, so it counts as skipped. The
  // playlist refers to track 1 through its Track ID.
  spit(xml,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Tracks</key><dict>"
       "<key>1</key><dict><key>Location</key><string>file://" +
           (music / "Artist/01.flac").string() +
           "</string></dict>"
           "<key>2</key><dict><key>Name</key><string>gone</string></dict>"
           "</dict><key>Playlists</key><array><dict><key>Name</key><string>Mix</string><key>Playlist "
           "Items</key><array><dict><key>Track ID</key><integer>1</integer></dict></array></dict></array>"
           "</dict></plist>\n");
  auto r = lib.call("import_itunes_xml", {{"path", xml.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), "[1,1,1]");
  {
    // The block hands the connection back before the next command is called.
    auto conn = lib.state().db.lock();
    auto tracks = tb::db::playlist_tracks_query(*conn, 1, 10);
    ASSERT_TRUE(tracks.ok());
    ASSERT_EQ(tracks->size(), 1u);
    // The XML gives track 1 no name, so this title can only come from the file's tags.
    EXPECT_EQ((*tracks)[0].title, "Night");
  }

  // This text parses but has no tracks, so its error lacks the "parsing XML: " prefix that the
  // absent file gets below.
  spit(xml, "<plist><dict/></plist>");
  EXPECT_EQ(lib.call("import_itunes_xml", {{"path", xml.string()}}).error, "no Tracks section");
  EXPECT_EQ(lib.call("import_itunes_xml", {{"path", (lib.dir() / "none.xml").string()}}).error,
            "parsing XML: No such file or directory (os error 2)");
  EXPECT_EQ(
      lib.call("import_itunes_xml", {}).error.rfind("invalid args `path` for command `import_itunes_xml`", 0),
      0u);
}

TEST_F(PlaylistFileCommands, BackupCopiesTheLibraryOfTheDataFolder) {
  const fs::path root = lib.dir() / "data";
  const char* old = std::getenv("XDG_DATA_HOME");
  // `setenv` may invalidate the pointer `getenv` returned, so the value is copied first;
  // afterwards `old` only tells whether the variable was set.
  const std::string saved = old ? old : "";
  // The command is given a destination only; it finds the library to copy through this variable.
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  {
    // This connection stays open during the backup, so the copy is taken from a database in use.
    auto live = tb::db::open_database((root / "Tambrel/library.db").string());
    ASSERT_TRUE(live.ok()) << live.error().full();
    ASSERT_TRUE(live->exec("INSERT INTO playlists(name) VALUES ('kept')").ok());
    const fs::path dest = lib.dir() / "tambrel-library.db";
    auto r = lib.call("backup_database", {{"dest", dest.string()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    // With `create` off, a backup that was never written fails to open instead of appearing as a
    // new, empty database.
    auto copy = tb::db::Connection::open(dest.string(), {.create = false, .read_only = true});
    ASSERT_TRUE(copy.ok());
    auto st = copy->prepare("SELECT name FROM playlists");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->row().get_text(0), "kept");

    EXPECT_EQ(lib.call("backup_database", {{"dest", (root / "Tambrel/library.db").string()}}).error,
              "backup destination is the live library database");
    EXPECT_EQ(lib.call("backup_database", {{"dest", (lib.dir() / "no/x.db").string()}}).error,
              "opening backup " + (lib.dir() / "no/x.db").string());
  }
  // Unset and empty are different states, so a variable that was absent is removed again.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}
