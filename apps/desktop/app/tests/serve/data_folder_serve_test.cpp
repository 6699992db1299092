// The data folder when something outside the program meets it: a second program on it, a killed one, a
// folder that is read-only, full or refused, a library file damaged or written by a newer version, and
// a scan cut short. Each through the real `tambrel --serve`, with real mounts where the fault is a disk's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/scan/metadata.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Named, not anonymous: the test files are compiled as one unit.
namespace data_folder_test {

std::string error_of(const Json& env) {
  return env.value("ok", false) ? std::string("<ok>") : env.value("error", std::string());
}

// A fresh XDG_DATA_HOME, removed at the end.
struct DataHome {
  fs::path path;
  DataHome() {
    char tmpl[] = "/tmp/tb-data-test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~DataHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path folder() const { return path / "Tambrel"; }
};

// A small tmpfs mounted on `at` for the test's length (root only; the test skips without it).
struct Tmpfs {
  fs::path at;
  bool mounted = false;
  Tmpfs(const fs::path& where, const char* size) : at(where) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  bool read_only() { return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  ~Tmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Fills the file system that holds `dir` to its last byte.
void fill(const fs::path& dir) {
  std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fputc('x', f);  // the last partial block
  std::fclose(f);
}

std::string slurp(const fs::path& p) {
  return tbtest::read_file(p.string());
}

// A WAV file of 50 ms of silence: small and quick to make by the thousand, and read as audio.
void silent_wav(const fs::path& p) {
  const uint32_t rate = 8000, samples = 400, data = samples * 2;
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string b = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
                  le32(rate * 2) + le16(2) + le16(16) + "data" + le32(data) + std::string(data, '\0');
  std::ofstream(p, std::ios::binary) << b;
}

int64_t track_count(Tambrel& t) {
  Json v = t.ipc("get_stats");
  return v.value("ok", false) ? v["value"].value("track_count", int64_t(-1)) : -1;
}

TEST(DataFolder, ASecondProgramIsRefusedNamingTheFirstAndAKilledOneNeverBlocksTheNext) {
  DataHome home;
  Tambrel::Options o;
  o.data_home = home.path.string();
  auto first = std::make_unique<Tambrel>(o);
  ASSERT_TRUE(first->ipc("get_app_version").value("ok", false));

  Tambrel::Options second_opts = o;
  second_opts.wait_ready = false;
  Tambrel second(second_opts);
  auto st = second.wait_exit(30s);
  ASSERT_TRUE(st.has_value()) << "the second program still runs";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
  EXPECT_NE(second.stderr_text().find("Tambrel (process id " + std::to_string(first->pid()) +
                                      ") is already running on the data folder " + home.folder().string()),
            std::string::npos)
      << second.stderr_text();
  // The first one never noticed.
  EXPECT_TRUE(first->ipc("get_app_version").value("ok", false));

  // Killed as hard as a process can be: the kernel drops its lock, and the next start goes ahead.
  ASSERT_TRUE(first->signal_and_wait(SIGKILL, 10s).has_value());
  first.reset();
  Tambrel next(o);
  EXPECT_TRUE(next.ipc("get_app_version").value("ok", false));
}

// A start that cannot go on says why in plain words, naming the file or folder, and writes nothing.
TEST(DataFolder, AStartOnAnUnusableLibrarySaysWhyAndLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    // Prepares the data folder; returns the plain words the start must show, or "" to skip.
    std::function<std::string(DataHome&)> prepare;
  };
  // A library made by this version, with enough tracks that their table spans many pages.
  auto library = [](DataHome& h) {
    const fs::path db = h.folder() / "library.db";
    auto c = tb::db::open_database(db.string());
    EXPECT_TRUE(c.ok()) << c.error().full();
    if (!c) return db;
    EXPECT_TRUE(c->exec("BEGIN").ok());
    for (int i = 0; i < 400; ++i)
      EXPECT_TRUE(c->exec("INSERT INTO tracks(path, title, duration_ms, format) VALUES('/music/a long folder "
                          "name/track " +
                          std::to_string(i) + ".flac', 'Track number " + std::to_string(i) +
                          "', 1000, 'FLAC')")
                      .ok());
    EXPECT_TRUE(c->exec("COMMIT").ok());
    return db;
  };
  std::unique_ptr<Tmpfs> mount;
  const Case cases[] = {
      {"damaged tracks table",
       [&](DataHome& h) {
         const fs::path db = library(h);
         int64_t root = 0;
         {
           auto c = tb::db::open_database(db.string());
           auto st = c->prepare("SELECT rootpage FROM sqlite_master WHERE name = 'tracks'");
           EXPECT_TRUE(st->step().value());
           root = st->row().get_i64(0);
         }  // closed: every page is in the file, no write-ahead log is left
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp((root - 1) * 4096);
         const std::string garbage(4096, '\x5a');
         f.write(garbage.data(), std::streamsize(garbage.size()));
         return "the library file " + db.string() + " is damaged";
       }},
      {"written by a newer version",
       [&](DataHome& h) {
         const fs::path db = library(h);
         auto c = tb::db::open_database(db.string());
         EXPECT_TRUE(
             c->exec("INSERT INTO schema_history VALUES(11, 'later', '2031-01-01T00:00:00Z', '1')").ok());
         return "the library file " + db.string() + " was written by a newer version of Tambrel";
       }},
      {"read-only data folder",
       [&](DataHome& h) -> std::string {
         if (::geteuid() != 0) return "";
         mount = std::make_unique<Tmpfs>(h.folder(), "4m");
         if (!mount->mounted || !mount->read_only()) return "";
         return h.folder().string() + " is on a disk that is mounted read-only";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    fs::create_directories(home.folder());
    const std::string words = c.prepare(home);
    if (words.empty()) {
      std::printf("  (skipped %s: needs root and a tmpfs mount)\n", c.name);
      continue;
    }
    const std::string before = slurp(home.folder() / "library.db");
    Tambrel::Options o;
    o.data_home = home.path.string();
    o.wait_ready = false;
    Tambrel t(o);
    auto st = t.wait_exit(30s);
    ASSERT_TRUE(st.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
    EXPECT_NE(t.stderr_text().find("Failed to setup app: error encountered during setup hook: "),
              std::string::npos);
    EXPECT_NE(t.stderr_text().find(words), std::string::npos) << t.stderr_text();
    EXPECT_EQ(slurp(home.folder() / "library.db"), before);
    mount.reset();
  }
}

// A full disk, a read-only disk and a folder the system refuses: the answer says which, naming the
// folder, and a settings change that could not be saved is not kept as if it were. The settings live
// in the data folder; the backup goes where the person points it.
TEST(DataFolder, AFullReadOnlyOrRefusedFolderIsSaidInPlainWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and the immutable flag need root";
  struct Case {
    const char* name;
    bool tmpfs;        // the folder is a tmpfs of its own; else a folder on /tmp's file system
    bool data_folder;  // the fault is in the data folder itself, else in the backup's folder only
    std::function<bool(Tmpfs*, const fs::path&)> fault;
    std::function<void(const fs::path&)> undo;
    std::string words;  // with {} for the folder
  };
  auto immutable = [](Tmpfs*, const fs::path& dir) {
    return std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str()) == 0;
  };
  auto mutable_again = [](const fs::path& dir) {
    (void)std::system(("chattr -i '" + dir.string() + "'").c_str());
  };
  const Case cases[] = {
      {"full data disk", true, true,
       [](Tmpfs*, const fs::path& dir) {
         fill(dir);
         return true;
       },
       nullptr, "the disk that holds {} is full"},
      // Root passes every permission check but this one: nothing may be made in an immutable folder.
      {"refused data folder", false, true, immutable, mutable_again, "no permission to write in {}"},
      // A disk cannot turn read-only under files the program holds open for writing (the kernel refuses
      // the remount), so a read-only data folder is met at start (the start test); here the backup's.
      {"read-only backup disk", true, false, [](Tmpfs* m, const fs::path&) { return m->read_only(); },
       nullptr, "{} is on a disk that is mounted read-only"},
      {"full backup disk", true, false,
       [](Tmpfs*, const fs::path& dir) {
         fill(dir);
         return true;
       },
       nullptr, "the disk that holds {} is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    const fs::path dir = c.data_folder ? home.folder() : home.path / "backups";
    std::unique_ptr<Tmpfs> mount;
    if (c.tmpfs) {
      mount = std::make_unique<Tmpfs>(dir, "2m");
      if (!mount->mounted) {
        std::printf("  (skipped %s: no tmpfs mount)\n", c.name);
        continue;
      }
    } else {
      fs::create_directories(dir);
    }
    Tambrel::Options o;
    o.data_home = home.path.string();
    {
      Tambrel t(o);
      ASSERT_EQ(error_of(t.ipc("set_organize_config",
                               {{"pattern", "%artist%/%title%"}, {"autoOrganizeDownloads", false}})),
                "<ok>");
      const bool full_data = std::string(c.name) == "full data disk";
      const fs::path music = home.path / "music";
      if (full_data) {
        fs::create_directories(music);
        silent_wav(music / "a.wav");
        ASSERT_EQ(error_of(t.ipc("set_music_folders", {{"folders", Json::array({music.string()})}})), "<ok>");
        t.listen_events();
        ASSERT_EQ(error_of(t.ipc("scan_library")), "<ok>");
        ASSERT_TRUE(t.wait_event("scan://done", 60s));
        ASSERT_EQ(track_count(t), 1);
      }
      const std::string saved = slurp(home.folder() / "config.toml");
      if (!c.fault(mount.get(), dir)) {
        std::printf("  (skipped %s: this machine cannot make the fault)\n", c.name);
        continue;
      }
      std::string words = c.words;
      words.replace(words.find("{}"), 2, dir.string());

      if (c.data_folder) {
        const std::string save = error_of(
            t.ipc("set_organize_config", {{"pattern", "%album%/%title%"}, {"autoOrganizeDownloads", true}}));
        EXPECT_EQ(save, "writing config file: " + words);
        // The live settings stay as the file holds them: what the next start will read.
        Json cfg = t.ipc("get_config")["value"];
        EXPECT_EQ(cfg["organize"]["pattern"], "%artist%/%title%");
        EXPECT_EQ(cfg["organize"]["auto_organize_downloads"], false);
        EXPECT_EQ(slurp(home.folder() / "config.toml"), saved);
        if (full_data) {
          // The library's writes too: its log takes the space it has, and once that is used up
          // (a few thousand commits at most), the next write fails with the same words.
          std::string created = "<ok>";
          for (int i = 0; i < 5000 && created == "<ok>"; ++i)
            created = error_of(t.ipc("create_playlist", {{"name", "Mix " + std::to_string(i)}}));
          EXPECT_EQ(created, "creating playlist: " + words);
          // A tag edit: the file on its own disk takes the new title, the library cannot record it,
          // and the answer says both.
          const Json row = t.ipc("all_tracks")["value"][0];
          const std::string edited = error_of(
              t.ipc("tag_editor_save", {{"trackId", row["id"]}, {"fields", {{"title", "Renamed"}}}}));
          EXPECT_EQ(edited, "the tags were written into " + (music / "a.wav").string() +
                                ", but the library could not record them: " + words);
          auto now = tb::scan::read_track_metadata(music / "a.wav");
          ASSERT_TRUE(now.ok());
          EXPECT_EQ(now->title, "Renamed");
          // A scan whose rows cannot be written ends with its errors and why: the two new files and the
          // edited one.
          for (const char* f : {"b.wav", "c.wav"}) silent_wav(music / f);
          ASSERT_EQ(error_of(t.ipc("scan_library")), "<ok>");
          auto done = t.wait_nth_event("scan://done", 2, 60s);
          ASSERT_TRUE(done);
          Json summary = Json::parse(done->data);
          EXPECT_EQ(summary["errors"], 3) << done->data;
          EXPECT_EQ(summary.value("cause", ""), words) << done->data;
        }
      }
      const std::string backup = error_of(t.ipc("backup_database", {{"dest", (dir / "backup.db").string()}}));
      EXPECT_NE(backup.find(": " + words), std::string::npos) << backup;
    }
    if (c.undo) c.undo(dir);
  }
}

// The program killed half-way through a scan: the next start scans again, and every file has its row.
TEST(DataFolder, AScanKilledHalfWayIsFinishedByTheNextStart) {
  DataHome home;
  const fs::path music = home.path / "music";
  fs::create_directories(music);
  const int files = 3000;
  for (int i = 0; i < files; ++i) {
    const fs::path album = music / ("album " + std::to_string(i / 20));
    if (i % 20 == 0) fs::create_directories(album);
    silent_wav(album / ("track " + std::to_string(i) + ".wav"));
  }
  Tambrel::Options o;
  o.data_home = home.path.string();
  {
    Tambrel t(o);
    t.listen_events();
    ASSERT_EQ(error_of(t.ipc("set_music_folders", {{"folders", Json::array({music.string()})}})), "<ok>");
    ASSERT_EQ(error_of(t.ipc("scan_library")), "<ok>");
    // Killed at its first step with rows written: part of the library is in, the rest not yet.
    bool under_way = false;
    for (size_t n = 1; n < 200 && !under_way; ++n) {
      auto ev = t.wait_nth_event("scan://progress", n, 60s);
      ASSERT_TRUE(ev) << t.stdout_text();
      Json p = Json::parse(ev->data);
      under_way = p["phase"] == "scanning" && p["processed"].get<int64_t>() > 0;
    }
    ASSERT_TRUE(under_way);
    ASSERT_TRUE(t.signal_and_wait(SIGKILL, 10s).has_value());
  }
  ASSERT_TRUE(fs::exists(home.folder() / "scan-unfinished.json"));
  {
    // The kill came before the scan's end: some files have no row yet.
    auto c = tb::db::open_database((home.folder() / "library.db").string());
    ASSERT_TRUE(c.ok()) << c.error().full();
    auto st = c->prepare("SELECT COUNT(*) FROM tracks");
    ASSERT_TRUE(st.ok() && st->step().value());
    ASSERT_LT(st->row().get_i64(0), files);
  }

  Tambrel again(o);
  // Nothing else starts a scan here: no command asks for one and no file changes under the watcher.
  int64_t rows = -1;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    rows = track_count(again);
    if (rows == files) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, files) << again.stdout_text();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       fs::exists(home.folder() / "scan-unfinished.json") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(home.folder() / "scan-unfinished.json"));
}

}  // namespace data_folder_test
