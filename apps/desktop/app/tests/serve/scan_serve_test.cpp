// The scan as the page reaches it: commands over HTTP to the real `tambrel --serve`, events over SSE,
// and the watcher that set_music_folders starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "harness.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The file is encoded outside the watched folders and copied in whole, so a watcher never sees its folder
// empty or the file half written, however slow the encoder is on a loaded machine.
void tone(const fs::path& p) {
  char tmpl[] = "/tmp/tb-tone-XXXXXX";
  const fs::path stage = mkdtemp(tmpl);
  const fs::path made = stage / p.filename();
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' -c:a flac '" + made.string() + "'";
  const int rc = std::system(cmd.c_str());
  if (rc == 0) {
    fs::create_directories(p.parent_path());
    fs::copy_file(made, p);
  }
  fs::remove_all(stage);
  ASSERT_EQ(rc, 0);
}

TEST(ServeScan, ScanLibraryEventsAndTheWatcher) {
  Tambrel t;
  EXPECT_EQ(t.ipc("scan_library"), (Json{{"ok", false}, {"error", "no music folders configured"}}));

  const fs::path music = fs::path(t.data_home()) / "music";
  tone(music / "a" / "one.flac");
  tone(music / "a" / "two.flac");
  t.listen_events();
  EXPECT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(t.ipc("scan_library"), (Json{{"ok", true}, {"value", nullptr}}));
  auto done = t.wait_event("scan://done", 60s);
  ASSERT_TRUE(done) << t.stdout_text();
  EXPECT_EQ(Json::parse(done->data),
            Json::parse(R"({"added":2,"updated":0,"unchanged":0,"removed":0,"errors":0,"total":2})"));
  EXPECT_TRUE(t.wait_event("library://changed", 60s));
  EXPECT_EQ(t.ipc("get_stats")["value"]["track_count"], 2);

  // The watcher set up by set_music_folders starts the next scan by itself, 2 s after the change.
  // The album is made outside and moved in whole, so a slow encoder never splits it over two scans.
  const fs::path staging = fs::path(t.data_home()) / "staging" / "New Album";
  tone(staging / "three.flac");
  fs::rename(staging, music / "New Album");
  auto next = t.wait_nth_event("scan://done", 2, 60s);
  ASSERT_TRUE(next) << t.stdout_text();
  EXPECT_EQ(Json::parse(next->data)["added"], 1);
}

// The home folder as the music folder (the home a temporary folder here): accepted and scanned, and
// nothing of the program's own data folder inside it (art, the daemon's files, its incomplete folder)
// enters the library, while a finished download in the default download folder, which lies in the data
// folder, does. A download folder inside the home is accepted too, the incomplete folder staying in the
// data folder.
TEST(ServeScan, TheHomeFolderAsTheMusicFolder) {
  char tmpl[] = "/tmp/tb-home-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const fs::path data = home / ".local" / "share" / "Tambrel";
  tone(home / "Music" / "a" / "one.flac");
  tone(data / "incomplete" / "part.flac");
  tone(data / "slskd" / "shared" / "x.flac");
  tone(data / "artwork" / "y.flac");
  tone(data / "downloads" / "Album" / "got.flac");
  {
    Tambrel::Options o;
    o.env["HOME"] = home.string();
    o.env["XDG_DATA_HOME"] = "";  // not set: the data folder is the home's
    Tambrel t(o);
    t.listen_events();
    EXPECT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({home.string()})}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(t.ipc("get_config")["value"]["download_dir"], (data / "downloads").string());
    EXPECT_EQ(t.ipc("scan_library"), (Json{{"ok", true}, {"value", nullptr}}));
    auto done = t.wait_event("scan://done", 60s);
    ASSERT_TRUE(done) << t.stdout_text();
    EXPECT_EQ(Json::parse(done->data),
              Json::parse(R"({"added":2,"updated":0,"unchanged":0,"removed":0,"errors":0,"total":2})"));
    std::vector<std::string> paths;
    const Json all = t.ipc("all_tracks")["value"];
    for (const auto& track : all) paths.push_back(track["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(data / "downloads" / "Album" / "got.flac").string(),
                                               (home / "Music" / "a" / "one.flac").string()}));

    const Json dirs{{"downloadDir", (home / "Music" / "Soulseek").string()},
                    {"incompleteDir", (data / "incomplete").string()}};
    EXPECT_EQ(t.ipc("set_download_dirs", dirs), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(t.ipc("get_config")["value"]["download_dir"], (home / "Music" / "Soulseek").string());
  }
  fs::remove_all(home);
}

TEST(ServeScan, DownloadsScanLooksAtTheDownloadFolderOnly) {
  Tambrel t;
  EXPECT_EQ(t.ipc("downloads_scan"), (Json{{"ok", true}, {"value", nullptr}}));  // no folder: nothing
  const fs::path downloads = fs::path(t.data_home()) / "Tambrel" / "downloads";
  tone(downloads / "got.flac");
  t.listen_events();
  EXPECT_EQ(t.ipc("downloads_scan"), (Json{{"ok", true}, {"value", nullptr}}));
  auto done = t.wait_event("scan://done", 60s);
  ASSERT_TRUE(done) << t.stdout_text();
  EXPECT_EQ(Json::parse(done->data)["added"], 1);
}

}  // namespace
