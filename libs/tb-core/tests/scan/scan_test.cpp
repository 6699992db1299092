// The scan and the import of one file over a real library database and real audio files.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>

#include "fixtures.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace {

using namespace tb::scan;
namespace fs = std::filesystem;

struct Library {
  fx::TempDir dir;
  tb::db::Connection conn;
  fs::path music, art;
  std::vector<ScanProgress> events;

  Library() {
    auto c = tb::db::open_database((dir / "library.db").string());
    EXPECT_TRUE(c.ok()) << c.error().full();
    conn = std::move(c).value();
    music = dir / "music";
    art = dir / "artwork";
    fs::create_directories(music);
  }
  tb::Result<ScanSummary> scan(std::vector<fs::path> folders = {}) {
    if (folders.empty()) folders = {music};
    events.clear();
    return scan_folders(conn, folders, art, [&](const ScanProgress& p) { events.push_back(p); });
  }
  int64_t count(const std::string& where = "1") {
    auto st = conn.prepare("SELECT count(*) FROM tracks WHERE " + where);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(*st->step());
    return st->row().get_i64(0);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql).ok()) << sql; }
};
// 60 files of four kinds in album folders, a PNG cover in every third one.
void fill(const fs::path& music, int n) {
  const char* kinds[] = {"flac", "mp3", "ogg", "m4a"};
  for (int i = 0; i < n; ++i) {
    const std::string ext = kinds[i % 4];
    const fs::path p = fx::copy_base(
        ext, music / ("album" + std::to_string(i / 10)) / ("t" + std::to_string(i) + "." + ext));
    std::vector<fx::Pic> pics;
    if (i % 3 == 0) pics.push_back({3, "image/png", fx::png_bytes()});
    fx::tag_file(p,
                 {{"TITLE", "Track " + std::to_string(i)},
                  {"ALBUM", "Album " + std::to_string(i / 10)},
                  {"ARTIST", "Artist"}},
                 pics);
  }
}

// An edit within the same second may keep size and time; move the time on as a later edit would.
void touch_later(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  struct timeval tv[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ::utimes(p.c_str(), tv);
}

std::string describe(const std::vector<ScanProgress>& ev) {
  std::string out;
  for (const auto& e : ev) out += tb::json::dump(to_json(e)) + "\n";
  return out;
}

TEST(Scan, SixtyFilesReportPhasesAndCountsInOrder) {
  Library lib;
  fill(lib.music, 60);
  auto r = lib.scan();
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(tb::json::dump(to_json(*r)),
            R"({"added":60,"updated":0,"unchanged":0,"removed":0,"errors":0,"total":60})");
  const std::string want =
      R"({"phase":"collecting","processed":0,"total":null,"added":0,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"scanning","processed":0,"total":60,"added":0,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"scanning","processed":25,"total":60,"added":25,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"scanning","processed":50,"total":60,"added":50,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"scanning","processed":60,"total":60,"added":60,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"cleanup","processed":60,"total":60,"added":60,"updated":0,"errors":0})"
      "\n"
      R"({"phase":"done","processed":60,"total":60,"added":60,"updated":0,"errors":0})"
      "\n";
  EXPECT_EQ(describe(lib.events), want);
  EXPECT_EQ(lib.count(), 60);
  EXPECT_EQ(lib.count("art_path IS NOT NULL"), 20);

  // An edited file is updated, the rest unchanged.
  fx::tag_file(lib.music / "album0" / "t1.mp3", {{"TITLE", "Edited"}});
  touch_later(lib.music / "album0" / "t1.mp3");
  r = lib.scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tb::json::dump(to_json(*r)),
            R"({"added":0,"updated":1,"unchanged":59,"removed":0,"errors":0,"total":60})");
}

TEST(Scan, EmptyFolderListAndFolderCounts) {
  struct Case {
    int files;
    std::vector<uint64_t> scanning;  // processed counts of the "scanning" events
  };
  for (const auto& c : std::vector<Case>{{0, {0}}, {25, {0, 25}}, {26, {0, 25, 26}}, {50, {0, 25, 50}}}) {
    Library lib;
    fill(lib.music, c.files);
    auto r = lib.scan();
    ASSERT_TRUE(r.ok());
    std::vector<uint64_t> got;
    for (const auto& e : lib.events)
      if (e.phase == "scanning") got.push_back(e.processed);
    EXPECT_EQ(got, c.scanning) << c.files;
  }
  Library lib;
  auto r = scan_folders(lib.conn, {}, lib.art, [&](const ScanProgress& p) { lib.events.push_back(p); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ScanSummary{});
  EXPECT_EQ(lib.events.size(), 4u);
}

TEST(Scan, UnchangedRescanOpensNoAudioFile) {
  Library lib;
  fill(lib.music, 12);
  ASSERT_TRUE(lib.scan().ok());
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  for (const auto& e : fs::recursive_directory_iterator(lib.music))
    if (e.is_directory()) inotify_add_watch(in, e.path().c_str(), IN_OPEN);
  auto r = lib.scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->unchanged, 12u);
  char buf[8192];
  int file_opens = 0;
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (!(ev->mask & IN_ISDIR)) ++file_opens;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(file_opens, 0);
}

TEST(Scan, MissingFilesAreDeletedOrMarkedButUnlistedFoldersLoseNothing) {
  Library lib;
  fill(lib.music, 4);
  const fs::path other = lib.dir / "elsewhere";
  fill(other, 1);
  ASSERT_TRUE(lib.scan({lib.music, other}).ok());
  lib.exec("UPDATE tracks SET device_id = 'phone' WHERE path LIKE '%t1.mp3'");
  fs::remove(lib.music / "album0" / "t0.flac");
  fs::remove(lib.music / "album0" / "t1.mp3");
  fs::remove(other / "album0" / "t0.flac");  // outside the folders of the next scan
  auto r = lib.scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(lib.count(), 4);
  EXPECT_EQ(lib.count("unavailable = 1"), 1);
  r = lib.scan();  // marked once; a later scan counts it nowhere
  EXPECT_EQ(r->removed, 0u);

  // The whole music folder renamed away (an unmounted drive looks the same): nothing is removed.
  fs::rename(lib.music, lib.dir / "moved");
  r = lib.scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total, 0u);
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(lib.count(), 4);
  // An empty but readable folder does clean up.
  fs::create_directories(lib.music);
  r = lib.scan();
  EXPECT_EQ(r->removed, 2u);
}

TEST(Scan, AnUnreadableSubfolderKeepsItsTracks) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Library lib;
  fill(lib.music, 20);  // album0 and album1, ten files each
  ASSERT_TRUE(lib.scan().ok());
  fs::remove(lib.music / "album0" / "t0.flac");
  lib.conn.close();
  // Root lists every folder, so the scan runs as `nobody`, for whom album1 cannot be listed.
  ::chmod((lib.music / "album1").c_str(), 0700);
  ::chmod(lib.dir.path.c_str(), 0777);
  for (const auto& e : fs::directory_iterator(lib.dir.path))
    if (e.is_regular_file()) ::chmod(e.path().c_str(), 0666);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    auto c = tb::db::open_database((lib.dir / "library.db").string());
    if (!c.ok()) ::_exit(98);
    auto r = scan_folders(*c, {lib.music}, lib.art, [](const ScanProgress&) {});
    ::_exit(r.ok() ? static_cast<int>(r->removed) : 97);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "only the deleted file of the readable folder goes";
  auto c = tb::db::open_database((lib.dir / "library.db").string());
  ASSERT_TRUE(c.ok());
  lib.conn = std::move(c).value();
  EXPECT_EQ(lib.count(), 19);
  EXPECT_EQ(lib.count("path LIKE '%/album1/%'"), 10);
}

TEST(Scan, ArtFilesAreNamedByPathAndWrittenOnce) {
  Library lib;
  const fs::path png = fx::copy_base("flac", lib.music / "png.flac");
  fx::tag_file(png, {{"TITLE", "p"}}, {{3, "image/png", fx::png_bytes()}});
  const fs::path jpg = fx::copy_base("mp3", lib.music / "jpg.mp3");
  fx::tag_file(jpg, {{"TITLE", "j"}}, {{3, "image/jpg", fx::jpeg_bytes('1')}});
  const fs::path gif = fx::copy_base("mp3", lib.music / "gif.mp3");
  fx::tag_file(gif, {{"TITLE", "g"}}, {{3, "image/gif", "GIF89a"}});
  ASSERT_TRUE(lib.scan().ok());
  EXPECT_EQ(art_file_name("abc", "jpg"), "ba7816bf8f01cfea414140de5dae2223.jpg");
  const fs::path png_art = lib.art / art_file_name(png.string(), "png");
  const fs::path jpg_art = lib.art / art_file_name(jpg.string(), "jpg");
  EXPECT_EQ(fx::slurp(png_art), fx::png_bytes());
  EXPECT_EQ(fx::slurp(jpg_art), fx::jpeg_bytes('1'));
  EXPECT_EQ(std::distance(fs::directory_iterator(lib.art), fs::directory_iterator()), 2);
  EXPECT_EQ(lib.count("art_path IS NULL"), 1);

  // A new picture in a changed file leaves the first art file as it was.
  struct stat before {};
  ::stat(jpg_art.c_str(), &before);
  fx::tag_file(jpg, {{"TITLE", "j2"}}, {{3, "image/jpeg", fx::jpeg_bytes('2')}});
  touch_later(jpg);
  auto r = lib.scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->updated, 1u);
  struct stat after {};
  ::stat(jpg_art.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fx::slurp(jpg_art), fx::jpeg_bytes('1'));
}

TEST(Scan, HostileFilesOnlyCountAsErrors) {
  Library lib;
  fill(lib.music, 2);
  std::string flac = fx::slurp(fx::base_dir() / "base.flac");
  fx::spit(lib.music / "truncated.flac", flac.substr(0, 60));
  fx::spit(lib.music / "empty.mp3", "");
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  fx::spit(lib.music / "random.m4a", noise);
  // An ID3v2 header that claims 256 MB in a small file.
  fx::spit(lib.music / "huge-id3.mp3",
           std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + noise.substr(0, 4096));
  ASSERT_EQ(::mkfifo((lib.music / "pipe.mp3").c_str(), 0644), 0);
  fs::create_directories(lib.music / "Album.flac");
  fs::create_symlink(lib.music / "album0", lib.music / "linked");
  fs::create_symlink(lib.music / "album0" / "t0.flac", lib.music / "link.flac");
  const std::string bad_name = (lib.music / "bad\xff.mp3").string();
  fs::copy_file(fx::base_dir() / "base.mp3", bad_name);

  int warnings = 0;
  tb::log::set_writer_for_tests([&](std::string_view line) {
    if (line.find("scan failed for file") != std::string_view::npos) ++warnings;
  });
  struct rusage ru0 {
  }, ru1{};
  ::getrusage(RUSAGE_SELF, &ru0);
  auto r = lib.scan();
  ::getrusage(RUSAGE_SELF, &ru1);
  tb::log::set_writer_for_tests(nullptr);
  for (const char* n : {"truncated.flac", "empty.mp3", "random.m4a", "huge-id3.mp3"})
    if (tb::db::track_by_path(lib.conn, (lib.music / n).string())->has_value())
      ADD_FAILURE() << n << " imported";
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Collected: 2 good, truncated, empty, random, huge-id3, bad name; never the FIFO, the folder named
  // Album.flac or the links.
  EXPECT_EQ(r->total, 7u);
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->errors, 5u);
  EXPECT_EQ(warnings, 5);
  EXPECT_LT(ru1.ru_maxrss - ru0.ru_maxrss, 64 * 1024) << "KiB";

  // A FIFO handed straight to the import fails instead of blocking.
  auto fifo = import_audio_file(lib.art, lib.conn, lib.music / "pipe.mp3");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "reading " + (lib.music / "pipe.mp3").string());
  auto gone = import_audio_file(lib.art, lib.conn, lib.music / "nope.mp3");
  EXPECT_EQ(gone.error().message(), "stat " + (lib.music / "nope.mp3").string());
}

TEST(Scan, ImportOutcomesAndUnavailableMark) {
  Library lib;
  const fs::path p = fx::copy_base("flac", lib.music / "a.flac");
  fx::tag_file(p, {{"ALBUM", "T"}, {"ALBUMARTIST", "A"}, {"ARTIST", "X"}});
  const fs::path q = fx::copy_base("flac", lib.music / "b.flac");
  fx::tag_file(q, {{"ALBUM", "T"}, {"ALBUMARTIST", "B"}});
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Added);
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, q), ImportOutcome::Added);
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Unchanged);
  // One title of two album artists is two albums.
  auto albums =
      lib.conn.prepare("SELECT group_concat(artist, ',') FROM (SELECT artist FROM albums ORDER BY 1)");
  ASSERT_TRUE(*albums->step());
  EXPECT_EQ(albums->row().get_text(0), "A,B");
  auto artists =
      lib.conn.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM artists ORDER BY name)");
  ASSERT_TRUE(*artists->step());
  EXPECT_EQ(artists->row().get_text(0), "A,B,X");

  lib.exec("UPDATE tracks SET unavailable = 1");
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Unchanged);
  EXPECT_EQ(lib.count("unavailable = 1"), 2);
  fx::tag_file(p, {{"TITLE", "changed"}});
  touch_later(p);
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Updated);
  EXPECT_EQ(lib.count("unavailable = 1"), 1);

  // An art folder that cannot be created fails the import before the row is written.
  const fs::path r = fx::copy_base("mp3", lib.music / "c.mp3");
  fx::tag_file(r, {{"TITLE", "c"}}, {{3, "image/png", fx::png_bytes()}});
  fx::spit(lib.dir / "blocker", "");
  auto res = import_audio_file(lib.dir / "blocker" / "art", lib.conn, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "creating " + (lib.dir / "blocker" / "art").string());
  EXPECT_FALSE(tb::db::track_by_path(lib.conn, r.string())->has_value());
}

TEST(Scan, BatchSizesDownToZeroImportEveryFile) {
  for (size_t batch : {size_t{0}, size_t{1}, size_t{2}}) {
    Library lib;
    fill(lib.music, 5);
    auto r = scan_folders(
        lib.conn, {lib.music}, lib.art, [](const ScanProgress&) {}, ScanOptions{batch, 50, {}});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->added, 5u) << batch;
    EXPECT_EQ(lib.count(), 5) << batch;
  }
}

TEST(Scan, HoldsTheLockPerBatchAndDoesNotCountRolledBackFiles) {
  Library lib;
  fill(lib.music, 60);
  // Stands in for SQLite rolling a whole transaction back (disk full, I/O error).
  lib.exec(
      "CREATE TRIGGER poison BEFORE INSERT ON tracks WHEN NEW.path LIKE '%/t30.%' "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END;");
  int batches = 0;
  auto r = scan_folders(
      [&](const std::function<void(tb::db::Connection&)>& fn) {
        ++batches;
        EXPECT_FALSE(lib.conn.in_transaction()) << "a batch left its transaction open across the lock";
        fn(lib.conn);
        EXPECT_FALSE(lib.conn.in_transaction());
      },
      {lib.music}, lib.art, [](const ScanProgress&) {});
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_GE(batches, 4);  // three import batches and the clean-up
  const int64_t rows = lib.count();
  EXPECT_EQ(r->added, static_cast<uint64_t>(rows));
  EXPECT_LT(rows, 60);
  EXPECT_EQ(r->added + r->errors, 60u);
}

TEST(Scan, AFileRolledBackOnItsFirstListingIsImportedAgainOnItsSecond) {
  Library lib;
  fill(lib.music, 40);
  // Every fourth insert rolls the transaction back, dropping the three before it.
  lib.exec(
      "CREATE TRIGGER poison BEFORE INSERT ON tracks WHEN (SELECT count(*) FROM tracks) = 3 "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END;");
  const fs::path album3 = lib.music / "album3";
  // album3 is listed first on its own, then again inside the whole folder; no batch ends on time.
  auto r = scan_folders(
      lib.conn, {album3, lib.music}, lib.art, [](const ScanProgress&) {}, ScanOptions{25, 1'000'000, {}});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // A second listing counts as unchanged only a file whose first import is really in the database.
  EXPECT_LE(r->unchanged, static_cast<uint64_t>(lib.count("path LIKE '%/album3/%'")));
  EXPECT_EQ(r->added, static_cast<uint64_t>(lib.count()));
}

TEST(Scan, AudioExtensionsAndFolderPrefixes) {
  struct Ext {
    const char* path;
    bool audio;
  };
  for (const auto& c : std::vector<Ext>{{"Track.MP3", true},
                                        {"Track.Opus", true},
                                        {"._Track.mp3", true},
                                        {"a.b.Flac", true},
                                        {"x/y.z/t.wav", true},
                                        {"Track.mp4", false},
                                        {"song.m4b", false},
                                        {".mp3", false},
                                        {"Track", false},
                                        {"x.mp3/..", false},
                                        {"song.", false},
                                        {"bad.\xff", false}})
    EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
  struct Under {
    const char *path, *folder;
    bool under;
  };
  for (const auto& c : std::vector<Under>{{"/m/a.mp3", "/m", true},
                                          {"/m/a.mp3", "/m/", true},
                                          {"/m//x/a.mp3", "/m/x", true},
                                          {"/m2/a.mp3", "/m", false},
                                          {"/M/a.mp3", "/m", false},
                                          {"m/a.mp3", "/m", false}})
    EXPECT_EQ(path_is_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

TEST(Scan, AMusicFolderThatIsALinkIsWalked) {
  Library lib;
  fill(lib.music, 3);
  fs::create_symlink(lib.music, lib.dir / "link-to-music");
  auto r = lib.scan({lib.dir / "link-to-music"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 3u);
}

// A home folder as the music folder holds the program's own folders; those are never entered, however
// the folder to pass by is written or the walk reaches it.
TEST(Scan, SkippedFoldersAreNeverEntered) {
  Library lib;
  const fs::path own = lib.music / ".local" / "own";
  fill(lib.music / "mine", 2);
  fill(own / "incomplete", 3);
  fx::copy_base("mp3", own / "deep" / "x.mp3");
  fs::create_symlink(lib.music, lib.dir / "home-link");
  struct Case {
    const char* what;
    std::vector<fs::path> roots, skip;
    uint64_t total;
  } cases[] = {
      {"nothing skipped", {lib.music}, {}, 6},
      {"the folder as written", {lib.music}, {own}, 2},
      {"another spelling of it", {lib.music}, {lib.music / ".local" / "." / "own" / ""}, 2},
      {"reached through a link to the folder above", {lib.dir / "home-link"}, {own}, 2},
      {"a subfolder of it only", {lib.music}, {own / "incomplete"}, 3},
      {"a root that is the skipped folder", {own, lib.music / "mine"}, {own}, 2},
      {"a skipped folder that does not exist", {lib.music}, {lib.dir / "nowhere"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanOptions o;
    o.skip_folders = c.skip;
    auto r = scan_folders(
        lib.conn, c.roots, lib.art, [](const ScanProgress&) {}, o);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->total, c.total);
  }
}

TEST(Scan, NestedFoldersCollectTwice) {
  Library lib;
  fill(lib.music, 3);
  auto r = lib.scan({lib.music, lib.music / "album0"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total, 6u);
  EXPECT_EQ(r->added, 3u);
  EXPECT_EQ(r->unchanged, 3u);
}

}  // namespace

namespace {

// Two tag writes of the same length that keep size and whole-second time: the plain import takes the
// row for current, the re-import after our own write reads the file again.
TEST(Scan, AReimportAfterOurWriteReadsTheFileWhateverItsSizeAndTime) {
  Library lib;
  const fs::path p = fx::copy_base("flac", lib.music / "a.flac");
  TagWriteFields first;
  first.title = "Take A";
  ASSERT_TRUE(write_track_tags(p, first).ok());
  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Added);
  struct stat before {};
  ::stat(p.c_str(), &before);

  TagWriteFields second;
  second.title = "Take B";
  ASSERT_TRUE(write_track_tags(p, second).ok());
  // Put the time back to the same second, as a second write within one second leaves it.
  struct timeval tv[2] = {{before.st_mtim.tv_sec, 0}, {before.st_mtim.tv_sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  struct stat after {};
  ::stat(p.c_str(), &after);
  ASSERT_EQ(after.st_size, before.st_size);

  EXPECT_EQ(*import_audio_file(lib.art, lib.conn, p), ImportOutcome::Unchanged);
  EXPECT_EQ(tb::db::track_by_path(lib.conn, p.string())->value().title, "Take A");
  EXPECT_EQ(*reimport_audio_file(lib.art, lib.conn, p), ImportOutcome::Updated);
  EXPECT_EQ(tb::db::track_by_path(lib.conn, p.string())->value().title, "Take B");
  EXPECT_EQ(lib.count(), 1);
}

}  // namespace

namespace {

// Tracks that share a picture each get their art file under their own name with the picture's bytes;
// the bytes are stored once. Files whose first copy vanished mid-scan still get their picture, and
// again one stored file for them all.
TEST(Scan, ArtFilesOfOnePictureAreOneStoredFile) {
  Library lib;
  constexpr int kFiles = 700;
  constexpr size_t kLate = 600;  // files read only after the first hundred were written
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = fx::copy_base(i % 2 ? "mp3" : "flac",
                                     lib.music / ("t" + std::to_string(i) + (i % 2 ? ".mp3" : ".flac")));
    fx::tag_file(p, {{"TITLE", "t" + std::to_string(i)}},
                 {{3, "image/jpeg", fx::jpeg_bytes(i == 5 || i == 695 ? 'b' : 'a')}});
  }
  std::vector<fs::path> removed;
  auto r = scan_folders(lib.conn, {lib.music}, lib.art, [&](const ScanProgress& p) {
    // While the first hundred files are written, the art files so far are deleted: the scan reads four
    // chunks of a hundred ahead of the one it writes, so the last hundred files are read after that,
    // and their pictures must be written anew.
    if (p.phase == "scanning" && p.processed == 25)
      for (const auto& e : fs::directory_iterator(lib.art)) {
        removed.push_back(e.path());
        fs::remove(e.path());
      }
  });
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->added, static_cast<uint64_t>(kFiles));
  EXPECT_GE(removed.size(), 100u);
  // The rows in the order the scan met their files.
  auto rows = lib.conn.prepare("SELECT path, art_path FROM tracks ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, std::string>> met;
  while (*rows->step()) met.emplace_back(rows->row().get_text(0), rows->row().get_text(1));
  ASSERT_EQ(met.size(), static_cast<size_t>(kFiles));
  std::map<std::pair<dev_t, ino_t>, int> stored;  // the files of the common picture after the deletion
  int names = 0, common_late = 0;
  for (size_t k = 0; k < met.size(); ++k) {
    const fs::path file = met[k].first, art = lib.art / art_file_name(file.string(), "jpg");
    EXPECT_EQ(met[k].second, art.string());
    const bool gone = std::find(removed.begin(), removed.end(), art) != removed.end();
    EXPECT_FALSE(k >= kLate && gone) << file;
    if (gone) continue;
    ++names;
    const bool own = file.stem() == "t5" || file.stem() == "t695";
    EXPECT_EQ(fx::slurp(art), fx::jpeg_bytes(own ? 'b' : 'a')) << file;
    struct stat st {};
    ASSERT_EQ(::stat(art.c_str(), &st), 0) << art;
    if (!own && k >= kLate) {
      ++stored[{st.st_dev, st.st_ino}];
      ++common_late;
    }
  }
  EXPECT_EQ(names + static_cast<int>(removed.size()), kFiles);
  ASSERT_EQ(stored.size(), 1u);  // one stored file under every name of the common picture
  EXPECT_EQ(stored.begin()->second, common_late);
  EXPECT_GE(common_late, 98);
}

// A row the database refuses fails its own file alone; the other files of its group are imported.
TEST(Scan, ARefusedRowFailsItsFileAloneInItsGroup) {
  for (const char* raise : {"RAISE(ABORT, 'refused')", "RAISE(FAIL, 'refused')", "RAISE(IGNORE)"}) {
    Library lib;
    fill(lib.music, 30);
    lib.exec(std::string(
                 "CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.path LIKE '%/t12.%' BEGIN SELECT ") +
             raise + "; END;");
    auto r = lib.scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->added, 29u) << raise;
    EXPECT_EQ(r->errors, 1u) << raise;  // a skipped row is no row either
    EXPECT_EQ(lib.count(), 29) << raise;
    EXPECT_EQ(lib.count("path LIKE '%/t12.%'"), 0) << raise;
  }
}

// Files come in the order the folders list them, depth first, however many threads list the folders:
// the track ids follow that order.
TEST(Scan, FilesAreImportedInListingOrderDepthFirst) {
  Library lib;
  int n = 0;
  for (int a = 0; a < 6; ++a) {
    const fs::path top = lib.music / ("artist" + std::to_string(a));
    fx::copy_base("mp3", top / ("loose" + std::to_string(n++) + ".mp3"));
    for (int b = 0; b < 4; ++b)
      for (int t = 0; t < 2; ++t)
        fx::copy_base("mp3", top / ("album" + std::to_string(b)) / ("t" + std::to_string(n++) + ".mp3"));
  }
  fx::copy_base("mp3", lib.music / "top.mp3");
  std::vector<std::string> listed;
  for (const auto& e : fs::recursive_directory_iterator(lib.music))
    if (e.is_regular_file() && !e.is_symlink()) listed.push_back(e.path().string());
  auto r = lib.scan();
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->added, listed.size());
  std::vector<std::string> by_id;
  auto q = lib.conn.prepare("SELECT path FROM tracks ORDER BY id");
  ASSERT_TRUE(q.ok());
  while (*q->step()) by_id.emplace_back(q->row().get_text(0));
  EXPECT_EQ(by_id, listed);
}

// The rows the scan reads at its start stand only while nobody else writes: a row changed, added or
// removed meanwhile, on the scan's own connection or through another, is what the scan goes by.
TEST(Scan, AnotherWritersChangesDuringTheScanAreSeen) {
  struct Case {
    const char* what;
    int call;         // the lock-taking call of the scan before which the other writer writes
    bool other_conn;  // through a connection of its own
    const char* sql;  // %M is the music folder
    uint64_t added, updated, unchanged, removed;
  };
  const std::vector<Case> cases = {
      {"times changed before the look-ups", 2, false, "UPDATE tracks SET mtime = mtime - 1", 0, 30, 0, 0},
      {"times changed through another connection", 2, true, "UPDATE tracks SET mtime = mtime - 1", 0, 30, 0,
       0},
      {"rows deleted before the look-ups", 2, false, "DELETE FROM tracks WHERE path LIKE '%/album1/%'", 10, 0,
       20, 0},
      {"a row of a missing file added before the look-ups", 2, true,
       "INSERT INTO tracks(path, title, duration_ms, format) VALUES ('%M/album0/gone.mp3', 'g', 1, 'mp3')", 0,
       0, 30, 1},
      {"a row of a missing file added before the clean-up", 3, false,
       "INSERT INTO tracks(path, title, duration_ms, format) VALUES ('%M/album0/gone.mp3', 'g', 1, 'mp3')", 0,
       0, 30, 1},
  };
  for (const auto& c : cases) {
    Library lib;
    fill(lib.music, 30);
    ASSERT_TRUE(lib.scan().ok());
    std::string sql = c.sql;
    if (auto at = sql.find("%M"); at != std::string::npos) sql.replace(at, 2, lib.music.string());
    tb::db::Connection other;
    if (c.other_conn) other = std::move(tb::db::open_database((lib.dir / "library.db").string())).value();
    int calls = 0;
    auto r = scan_folders(
        [&](const std::function<void(tb::db::Connection&)>& fn) {
          if (++calls == c.call) {
            EXPECT_TRUE((c.other_conn ? other : lib.conn).exec(sql).ok()) << sql;
          }
          fn(lib.conn);
        },
        {lib.music}, lib.art, [](const ScanProgress&) {});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->added, c.added) << c.what;
    EXPECT_EQ(r->updated, c.updated) << c.what;
    EXPECT_EQ(r->unchanged, c.unchanged) << c.what;
    EXPECT_EQ(r->removed, c.removed) << c.what;
    EXPECT_EQ(lib.count(), 30) << c.what;
  }
}

}  // namespace

namespace album_rows {

// A first scan keeps albums by title and artist: twenty artists' "Greatest Hits" are twenty albums, a
// compilation tagged without album artist is one, and the rows made on the way for its first tracks go.
TEST(Scan, AFirstScanKeepsAlbumsByTitleAndArtist) {
  Library lib;
  auto put = [&](const std::string& rel, const std::map<std::string, std::string>& tags) {
    fx::tag_file(fx::copy_base("mp3", lib.music / rel), tags);
  };
  for (const char* who : {"A", "B"})
    for (int i = 1; i <= 2; ++i)
      put(std::string(who) + "/Greatest Hits/" + std::to_string(i) + ".mp3",
          {{"TITLE", "t" + std::to_string(i)},
           {"ARTIST", i == 2 ? std::string(who) + " feat. Z" : who},
           {"ALBUM", "Greatest Hits"}});
  for (const char* who : {"X", "Y", "Z"})
    put(std::string("Now/") + who + ".mp3", {{"TITLE", who}, {"ARTIST", who}, {"ALBUM", "Now"}});
  ASSERT_TRUE(lib.scan().ok());
  auto rows = lib.conn.prepare(
      "SELECT group_concat(title || '/' || COALESCE(artist, '-'), ',') FROM "
      "(SELECT title, artist FROM albums ORDER BY title, artist)");
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->row().get_text(0), "Greatest Hits/A,Greatest Hits/B,Now/-");
}

}  // namespace album_rows
