// The M3U import and export and the library XML import over a real database and real audio files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../db/db_test_util.hpp"
#include "../scan/fixtures.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/playlist_io/import_export.hpp"

using namespace tb;
using namespace tb::playlist_io;
using db::test::column;
using db::test::scalar;
namespace fs = std::filesystem;
using fs::path;

namespace {

// Runs the playlist import, the library import and the playlist export against a real database and
// real files inside one temporary folder. The helpers put audio files, list files and rows in
// place, the import functions reach the database through the callback `with_db`, and the tests
// then read the outcome back with SQL on the same connection. `SetUp` opens that connection, so
// `conn` is ready before a test body runs. GoogleTest builds a new fixture object for each test,
// so files, rows and ids do not carry over from one test to the next.
class PlaylistFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database((dir / "library.db").string());
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a connection
    // that did not open.
    ASSERT_TRUE(c.ok()) << c.error().full();
    conn = std::move(c).value();
    // Lends the one connection by reference and runs `fn` before it returns. An import therefore
    // sees the rows a test added before, and the test sees the rows of the import straight after.
    with_db = [this](const std::function<void(db::Connection&)>& fn) {
      ++db_steps;
      fn(conn);
    };
  }

  // A tagged FLAC at `rel` under the test folder.
  std::string audio(const std::string& rel, const std::string& title, const std::string& album = "") {
    const fs::path p = dir / rel;
    fx::copy_base("flac", p);
    std::map<std::string, std::string> tags = {{"TITLE", title}, {"ARTIST", "Rid Udu"}};
    // An empty album leaves the ALBUM tag out altogether instead of writing an empty one, which is
    // how the tests get a file that must not produce an album row.
    if (!album.empty()) tags["ALBUM"] = album;
    fx::tag_file(p, tags);
    return p.string();
  }
  std::string write(const std::string& rel, const std::string& text) {
    const fs::path p = dir / rel;
    // Opening a file for writing does not create its folders, so they come first. Folders that
    // exist already are no error, and a second call with the same name replaces the file.
    fs::create_directories(p.parent_path());
    fx::spit(p, text);
    return p.string();
  }
  // Adds a row without needing a file at `path`, so the export tests can use invented paths such
  // as /m/x.flac. A failed insert is recorded with EXPECT, because ASSERT can only be used in
  // functions that return void, and the caller then gets 0.
  int64_t add_row(const std::string& path, const std::string& title) {
    db::NewTrack n;
    n.path = path;
    n.title = title;
    n.format = "FLAC";
    n.duration_ms = 1000;
    auto id = db::upsert_track(conn, n);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  std::vector<std::string> playlist_paths(int64_t id) {
    // Sorting by position gives the order of the playlist itself, which may differ from the order
    // in which the track rows were made.
    return column(conn,
                  "SELECT t.path FROM playlist_tracks pt JOIN tracks t ON t.id = pt.track_id "
                  "WHERE pt.playlist_id = " +
                      std::to_string(id) + " ORDER BY pt.position");
  }
  // The number comes back as text, so callers compare it with "2" and not with 2.
  std::string count(const std::string& table) { return scalar(conn, "SELECT COUNT(*) FROM " + table); }
  // Files that are not plain files to read whole: a link to an endless device, the device itself, a FIFO
  // nobody writes to (an open that blocks would wait for ever), and a sparse file one byte over `max`.
  std::vector<std::pair<std::string, std::string>> unreadable_inputs(const std::string& ext, uint64_t max) {
    // The extension keeps the names apart, so one test can call this for .m3u and again for .xml.
    // A second call with the same extension would fail, since the link would already exist.
    const fs::path link = dir / ("zero" + ext);
    fs::create_symlink("/dev/zero", link);
    const fs::path fifo = dir / ("pipe" + ext);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir / ("big" + ext);
    fx::spit(big, "");
    // Resizing sets the length without writing data, so even the file just over 1 GiB is quick to
    // make. One byte over `max` is the smallest size that must be refused: for 64 MiB that is
    // 67108865 bytes.
    fs::resize_file(big, max + 1);
    return {{link.string(), "not a regular file"},
            {"/dev/zero", "not a regular file"},
            {fifo.string(), "not a regular file"},
            {big.string(), "file larger than " + std::to_string(max) + " bytes"}};
  }

  // Members are destroyed in reverse order, so `dir` stands before `conn`: the connection closes
  // while the folder object still exists.
  fx::TempDir dir;
  db::Connection conn;
  scan::WithConnection with_db;
  int db_steps = 0;
};

}  // namespace

TEST_F(PlaylistFiles, M3uImportMakesAPlaylistOfItsEntries) {
  const std::string a = audio("music/Artist/01.flac", "One", "Album A");
  const std::string b = audio("lists/b.flac", "Two");
  // The list lies in lists/, so "../music" climbs to the test folder and "b.flac" means
  // lists/b.flac. The entry with the NUL needs its length given, 6 + 1 + 4 + 2 = 13 bytes, because
  // a string built from a plain literal would end at the NUL and turn into a good entry.
  const std::string m3u = write("lists/Road Trip.m3u8",
                                "\xEF\xBB\xBF#EXTM3U\r\n"
                                "#EXTINF:1,Rid Udu - One\r\n"
                                "../music/Artist/01.flac\r\n"
                                "  b.flac  \r\n"
                                "missing.flac\r\n"
                                "http://host/stream.mp3\r\n" +
                                    std::string("b.flac\0.mp3\r\n", 13) + b + "\r\n");
  auto r = import_m3u_file(with_db, m3u);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The missing file, the web address and the name with a NUL are skipped; the byte-order mark is no
  // entry; b is listed twice.
  EXPECT_EQ(json::dump(to_json(*r)), "[" + std::to_string(r->playlist_id) + ",3,3]");
  EXPECT_EQ(scalar(conn, "SELECT name FROM playlists WHERE id = " + std::to_string(r->playlist_id)),
            "Road Trip");
  // The second listing of b was counted but adds no second place in the playlist, so two paths
  // remain, in the order of the file.
  EXPECT_EQ(playlist_paths(r->playlist_id), (std::vector<std::string>{a, b}));
  EXPECT_EQ(count("tracks"), "2");
  // In SQL, joining text with NULL gives NULL, so this one comparison also shows that title,
  // artist and album are all set from the tags.
  EXPECT_EQ(
      scalar(conn, "SELECT title || '|' || artist || '|' || album FROM tracks WHERE path = '" + a + "'"),
      "One|Rid Udu|Album A");
  EXPECT_EQ(
      scalar(conn, "SELECT art_path IS NULL AND device_id IS NULL FROM tracks WHERE path = '" + a + "'"),
      "1");
  EXPECT_EQ(column(conn, "SELECT title FROM albums"), std::vector<std::string>{"Album A"});
  EXPECT_EQ(count("artists"), "0");  // the import makes no artist rows
}

TEST_F(PlaylistFiles, M3uDotDotEntriesMapToTheExistingRow) {
  const std::string a = audio("music/Artist/01.flac", "Tagged");
  const int64_t id = add_row(a, "Stored");
  // Seen from music/lists, all three spellings lead to music/Artist/01.flac. They have to be
  // reduced to that one path before the lookup, or the stored row would not be found and the same
  // file would get more rows.
  const std::string m3u =
      write("music/lists/x.m3u", "../Artist/01.flac\n./../Artist/./01.flac\n../lists/../Artist/01.flac\n");
  auto r = import_m3u_file(with_db, m3u);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->imported, 3u);
  EXPECT_EQ(count("tracks"), "1");  // no second row for the same file
  // Three entries were counted, yet the playlist holds the track once.
  EXPECT_EQ(column(conn, "SELECT track_id FROM playlist_tracks"),
            std::vector<std::string>{std::to_string(id)});
  // The existing row is used as it is: its tags are not read again.
  EXPECT_EQ(scalar(conn, "SELECT title FROM tracks"), "Stored");
}

// A list another player wrote: a byte-order mark, Windows separators in relative entries and file URLs
// (percent-escaped, with and without "localhost"). Every file that exists comes in; a URL of another
// host and a drive letter name nothing here.
TEST_F(PlaylistFiles, M3uEntriesOfOtherPlayersAreRead) {
  const std::string made = audio("Music/Made/Über Song.flac", "Made");
  const std::string spaced = audio("Music/Two Words/a b.flac", "Spaced");
  const std::string local = audio("Music/local.flac", "Local");
  const std::string bare = audio("Music/bare.flac", "Bare");
  const std::string url_dir = (dir / "Music").string();
  // The literal is cut after \x9C because a hex escape swallows every hex digit that follows, and
  // the "b" and "e" of "ber" are hex digits. The first entry climbs two levels from Lists/Sub to
  // the test folder before it goes down into Music/Made.
  const std::string m3u = write("Lists/Sub/mixed.m3u8",
                                "\xEF\xBB\xBF#EXTM3U\r\n"
                                "#EXTINF:1,Rid Udu - Made\r\n"
                                "..\\..\\Music\\Made\\\xC3\x9C"
                                "ber Song.flac\r\n"
                                "file://" +
                                    url_dir +
                                    "/Two%20Words/a%20b.flac\r\n"
                                    "FILE://localhost" +
                                    url_dir +
                                    "/local.flac\r\n"
                                    "file:" +
                                    url_dir +
                                    "/bare.flac\r\n"
                                    "file://elsewhere" +
                                    url_dir +
                                    "/local.flac\r\n"
                                    "file://" +
                                    url_dir +
                                    "/missing%00.flac\r\n"
                                    "C:\\Music\\Made\\x.flac\r\n");
  auto r = import_m3u_file(with_db, m3u);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->imported, 4u);
  // Skipped are the URL of the host "elsewhere", the URL whose %00 decodes to a NUL, and the
  // drive-letter path. Directives count neither as imported nor as skipped.
  EXPECT_EQ(r->skipped, 3u);
  EXPECT_EQ(playlist_paths(r->playlist_id), (std::vector<std::string>{made, spaced, local, bare}));
}

TEST_F(PlaylistFiles, M3uWithoutEntriesMakesAnEmptyPlaylist) {
  // Both rounds write the same file name, the second over the first. A list with directives alone
  // has to behave just like an empty file.
  for (const std::string text : {"", "#EXTM3U\n#EXTINF:3,a - b\n"}) {
    auto r = import_m3u_file(with_db, write("lists/e.m3u", text));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->imported, 0u);
    EXPECT_EQ(r->skipped, 0u);
  }
  // Names need not be unique: each import makes a new playlist, even when one of that name exists.
  EXPECT_EQ(column(conn, "SELECT name FROM playlists"), (std::vector<std::string>{"e", "e"}));
}

TEST_F(PlaylistFiles, M3uImportFailures) {
  const std::string a = audio("lists/a.flac", "A");
  // The folder really exists, so this entry is not passed over as missing; it fails when it is
  // read as audio. An entry that is absent is skipped, but one that is present and unreadable ends
  // the import.
  fs::create_directories(dir / "lists/folder");
  write("lists/broken.flac", "not audio at all");
  // `want` is compared as a prefix, because the end of some messages comes from the layer that
  // reads the audio. A zero in `entries_kept` has a second meaning: the number of playlists must
  // not change at all.
  struct Case {
    const char* name;
    std::string file;
    std::string want;
    size_t entries_kept;  // in the playlist the failing import made
  } cases[] = {
      {"missing file", (dir / "lists/none.m3u").string(), "No such file or directory (os error 2)", 0},
      {"not UTF-8", write("lists/latin.m3u", "a.flac\ncaf\xE9.flac\n"), "stream did not contain valid UTF-8",
       0},
      {"a folder entry", write("lists/f.m3u", "a.flac\nfolder\na.flac\n"),
       (dir / "lists/folder").string() + ": reading " + (dir / "lists/folder").string() + ": ", 1},
      {"unreadable audio", write("lists/u.m3u", "a.flac\nbroken.flac\n"),
       (dir / "lists/broken.flac").string() + ": reading " + (dir / "lists/broken.flac").string() + ": ", 1},
  };
  for (const auto& c : cases) {
    // Counted afresh in each round, because the cases that fail at an entry leave their playlist
    // behind and so raise the total for later rounds.
    const std::string before = count("playlists");
    auto r = import_m3u_file(with_db, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
    if (c.entries_kept == 0) {
      EXPECT_EQ(count("playlists"), before) << c.name;  // failed before the playlist was made
    } else {
      // The highest id belongs to the playlist made last. In both cases a.flac went in before the
      // bad entry was reached, so one entry stays: the work done before the failure is not rolled
      // back.
      EXPECT_EQ(scalar(conn,
                       "SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = (SELECT MAX(id) FROM "
                       "playlists)"),
                std::to_string(c.entries_kept))
          << c.name;
    }
  }
}

TEST_F(PlaylistFiles, M3uExportWritesTheWholeList) {
  const int64_t a = add_row("/m/Night.flac", "Night");
  const int64_t b = add_row("/m/x.flac", "Plain");
  // The artist and the length are set on this row alone. 215600 ms is 215.6 s and is written as
  // 216, while the other row keeps the 1000 ms from `add_row` and has no artist, so it shows
  // "Unknown".
  ASSERT_TRUE(
      conn.exec("UPDATE tracks SET artist = 'Rid Udu', duration_ms = 215600 WHERE id = " + std::to_string(a))
          .ok());
  auto pid = db::insert_playlist(conn, "p");
  ASSERT_TRUE(pid.ok());
  // The row made second is appended first, so the expected text shows that the export follows
  // playlist positions and not track ids.
  ASSERT_TRUE(db::append_playlist_track(conn, *pid, b).ok());
  ASSERT_TRUE(db::append_playlist_track(conn, *pid, a).ok());

  const path dest = dir / "out.m3u8";
  fx::spit(dest, "an older and much longer content that must go entirely\n");
  ::chmod(dest.c_str(), 0640);
  // The file exists already with its own text and mode. Its content must be replaced and not added
  // to, and the result is the number of tracks written.
  auto n = export_m3u_file(conn, *pid, dest);
  ASSERT_TRUE(n.ok()) << n.error().full();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(fx::slurp(dest),
            "#EXTM3U\n#EXTINF:1,Unknown - Plain\n/m/x.flac\n#EXTINF:216,Rid Udu - Night\n/m/Night.flac\n");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries. Keeping 0640 matters because a
  // new file put in its place would take its mode from the creation mode and the umask instead.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link is written through: it stays a link and the file it names gets the list.
  const path real = dir / "real.m3u", link = dir / "link.m3u";
  fx::spit(real, "old");
  fs::create_symlink(real, link);
  ASSERT_TRUE(export_m3u_file(conn, *pid, link).ok());
  // This check looks at the link itself and not at its target. An export that wrote a temporary
  // file and renamed it over the link would leave a plain file here and the old text in real.m3u.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fx::slurp(real), fx::slurp(dest));

  auto empty = db::insert_playlist(conn, "empty");
  // A playlist without tracks is a valid export with just the header line; only a playlist that
  // does not exist is an error.
  ASSERT_TRUE(export_m3u_file(conn, *empty, dir / "empty.m3u").ok());
  EXPECT_EQ(fx::slurp(dir / "empty.m3u"), "#EXTM3U\n");
}

TEST_F(PlaylistFiles, M3uExportFailuresWriteNothing) {
  // The database is new and holds no playlist, so 42 cannot exist. No file may be left behind,
  // which means the playlist has to be looked up before the destination is created.
  auto missing = export_m3u_file(conn, 42, dir / "none.m3u");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "playlist 42 not found");
  EXPECT_FALSE(fs::exists(dir / "none.m3u"));

  auto pid = db::insert_playlist(conn, "p");
  // The export does not create missing folders; the system's error for the failed open reaches the
  // caller.
  auto no_folder = export_m3u_file(conn, *pid, dir / "no/such/folder/x.m3u");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message(), "No such file or directory (os error 2)");
}

TEST_F(PlaylistFiles, M3uExportReadsBackAsTheSamePlaylist) {
  const std::string a = audio("music/a.flac", "A");
  // The space in the file name and the comma and dash in the title are there on purpose. They end
  // up in the path line and the info line of the export, and neither may upset reading it back.
  const std::string b = audio("music/b b.flac", "B, with - marks");
  auto first = import_m3u_file(with_db, write("lists/in.m3u", a + "\n" + b + "\n"));
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(export_m3u_file(conn, first->playlist_id, dir / "lists/out.m3u").ok());
  auto again = import_m3u_file(with_db, (dir / "lists/out.m3u").string());
  ASSERT_TRUE(again.ok()) << again.error().full();
  // The second import makes a playlist of its own, so the two are compared by their paths and not
  // by id. The track count below stays at 2 because the rows of the first import are found again.
  EXPECT_EQ(playlist_paths(again->playlist_id), playlist_paths(first->playlist_id));
  EXPECT_EQ(count("tracks"), "2");
}

// ---- the library XML import ----

namespace {

// Both arguments go in as they are, so callers must pass well-formed XML with special characters
// already escaped. An empty `playlists` leaves the whole Playlists key out, which is not the same
// as an empty array.
std::string plist(const std::string& tracks, const std::string& playlists = "") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Major Version</key><integer>1</integer>\n"
      "\t<key>Tracks</key>\n\t<dict>\n" +
      tracks + "\t</dict>\n";
  if (!playlists.empty()) s += "\t<key>Playlists</key>\n\t<array>\n" + playlists + "\t</array>\n";
  return s + "</dict>\n</plist>\n";
}
// Uses the id both as the dictionary key and as the Track ID. An empty `location` leaves the
// Location key out. The Name is a decoy: titles must come from the tags of the file, so "ignored"
// must never turn up in the database.
std::string track(int id, const std::string& location) {
  return "\t\t<key>" + std::to_string(id) + "</key>\n\t\t<dict>\n\t\t\t<key>Track ID</key><integer>" +
         std::to_string(id) + "</integer>\n\t\t\t<key>Name</key><string>ignored</string>\n" +
         (location.empty() ? "" : "\t\t\t<key>Location</key><string>" + location + "</string>\n") +
         "\t\t</dict>\n";
}
// `extra` holds finished key and value pairs and goes between the name and the items; the tests
// use it for the marks that set special playlists apart. The name is not escaped, so an ampersand
// must arrive as &amp;.
std::string playlist(const std::string& name, const std::vector<int>& ids, const std::string& extra = "") {
  std::string s = "\t\t<dict>\n\t\t\t<key>Name</key><string>" + name + "</string>\n" + extra +
                  "\t\t\t<key>Playlist Items</key>\n\t\t\t<array>\n";
  for (int id : ids)
    s += "\t\t\t\t<dict><key>Track ID</key><integer>" + std::to_string(id) + "</integer></dict>\n";
  return s + "\t\t\t</array>\n\t\t</dict>\n";
}

}  // namespace

TEST_F(PlaylistFiles, LibraryImportAddsTracksAndOrdinaryPlaylists) {
  const std::string a = audio("Music/My Album/01 Song.flac", "Song", "My Album");
  const std::string b = audio("Music/b.flac", "B");
  write("Music/broken.flac", "not audio");
  const std::string url_a = "file://" + (dir / "Music/My%20Album/01%20Song.flac").string();
  // The tracks cover each way to fail: 300 has no location, 400 names no file, 500 is not audio,
  // and 600 keeps "localhost" in front of its path and so names nothing here. Entry 700 is a
  // string and no track at all. "Library" and "Smart" carry the marks of lists that must not be
  // imported.
  const std::string xml = write(
      "lib.xml",
      plist(track(100, url_a) + track(200, "file://" + b) + track(300, "") +
                track(400, "file://" + (dir / "Music/gone.flac").string()) +
                track(500, "file://" + (dir / "Music/broken.flac").string()) +
                track(600, "file://localhost/C:/Music/x.mp3") +
                "\t\t<key>700</key><string>no track</string>\n",
            playlist("Library", {100, 200}, "\t\t\t<key>Distinguished Kind</key><integer>4</integer>\n") +
                playlist("Smart", {100}, "\t\t\t<key>Smart Info</key><data>AAAA</data>\n") +
                playlist("Mix", {200, 100, 200, 999}) + playlist("Road Trip", {300, 400}) +
                playlist("With &amp; sign", {100})));
  auto r = import_itunes_library(with_db, xml);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The numbers are tracks, playlists and skipped tracks. 300, 400, 500 and 600 make up the four
  // skipped, while 700 is not counted. Unlike in the M3U import, audio that cannot be read is
  // skipped here and does not end the import.
  EXPECT_EQ(json::dump(to_json(*r)), "[2,2,4]");
  EXPECT_EQ(column(conn, "SELECT path FROM tracks ORDER BY path"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(column(conn, "SELECT name FROM playlists ORDER BY id"),
            (std::vector<std::string>{"Mix", "Road Trip", "With & sign"}));
  // Ids 1 and 2 can be relied on because the database is new and the two special lists get no row.
  // Id 999 matches no track and is dropped without an error.
  EXPECT_EQ(playlist_paths(1), (std::vector<std::string>{b, a}));  // the repeated id stands once
  EXPECT_TRUE(playlist_paths(2).empty());                          // created, empty, not counted
  EXPECT_EQ(column(conn, "SELECT title FROM albums"), std::vector<std::string>{"My Album"});
}

TEST_F(PlaylistFiles, LibraryImportUpdatesExistingRowsAndKeepsTheirArtAndDevice) {
  const std::string a = audio("Music/a.flac", "Tagged");
  const int64_t id = add_row(a, "Stored");
  // There is a single row, so no WHERE is needed. These values do not come from the file's tags,
  // apart from a set `unavailable` flag that the import has to clear.
  ASSERT_TRUE(conn.exec("UPDATE tracks SET art_path = '/art/a.jpg', device_id = 'dev-1', rating = 4, "
                        "play_count = 7, unavailable = 1")
                  .ok());
  const std::string xml = write("lib.xml", plist(track(1, "file://" + a), playlist("P", {1})));
  // The second round shows that a repeated import gives the same counts: a row that is updated
  // counts as imported just like a new one.
  for (int round = 0; round < 2; ++round) {
    auto r = import_itunes_library(with_db, xml);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(json::dump(to_json(*r)), "[1,1,0]");
  }
  EXPECT_EQ(count("tracks"), "1");
  // The title changes from "Stored" to "Tagged" and `unavailable` goes from 1 to 0, while the id,
  // art, device, rating and play count stay. The M3U import, in contrast, leaves an existing row
  // alone.
  EXPECT_EQ(scalar(conn,
                   "SELECT id || '|' || title || '|' || art_path || '|' || device_id || '|' || rating || "
                   "'|' || play_count || '|' || unavailable FROM tracks"),
            std::to_string(id) + "|Tagged|/art/a.jpg|dev-1|4|7|0");
  // Each import creates its playlists again, over the same row.
  EXPECT_EQ(column(conn, "SELECT track_id FROM playlist_tracks"),
            (std::vector<std::string>{std::to_string(id), std::to_string(id)}));
}

TEST_F(PlaylistFiles, ImportsReadOnlyRegularFilesOfBoundedSize) {
  // The limit for a list is 64 MiB and the one for a library below is 1 GiB. The type has to be
  // checked before the content is read, since /dev/zero never ends and opening a FIFO for reading
  // can block until a writer comes.
  for (const auto& [file, want] : unreadable_inputs(".m3u", 64ull << 20)) {
    auto r = import_m3u_file(with_db, file);
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().full(), want) << file;
  }
  for (const auto& [file, want] : unreadable_inputs(".xml", 1ull << 30)) {
    auto r = import_itunes_library(with_db, file);
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().full(), "parsing XML: " + want) << file;
  }
  EXPECT_EQ(count("playlists"), "0");
  EXPECT_EQ(count("tracks"), "0");
}

TEST_F(PlaylistFiles, LibraryImportFailures) {
  const std::string a = audio("Music/a.flac", "A");
  // In the two encoding cases the index counts bytes of the decoded path: "/m/" fills 0 to 2, so
  // the bad byte stands at 3. Such a location ends the whole import instead of counting as one
  // skipped track.
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"missing file", (dir / "none.xml").string(), "parsing XML: No such file or directory (os error 2)"},
      {"not XML", write("bad.xml", "bplist00"), "parsing XML: "},
      {"array at the top", write("arr.xml", "<plist><array/></plist>"), "not a plist dictionary"},
      {"no Tracks", write("nt.xml", "<plist><dict><key>Playlists</key><array/></dict></plist>"),
       "no Tracks section"},
      {"bad byte in a location",
       write("ff.xml", plist(track(1, "file://" + a) + track(2, "file:///m/%FF.mp3"), playlist("P", {1}))),
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"cut-off byte sequence", write("cut.xml", plist(track(2, "/m/%C3"))),
       "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    auto r = import_itunes_library(with_db, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
  }
  // The track before the bad location stays; no playlist was made.
  EXPECT_EQ(column(conn, "SELECT path FROM tracks"), std::vector<std::string>{a});
  EXPECT_EQ(count("playlists"), "0");
}

TEST_F(PlaylistFiles, LibraryImportWithoutPlaylistsAnswersZeroPlaylists) {
  const std::string a = audio("Music/a.flac", "A");
  auto r = import_itunes_library(with_db, write("lib.xml", plist(track(1, a))));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(json::dump(to_json(*r)), "[1,0,0]");
}
