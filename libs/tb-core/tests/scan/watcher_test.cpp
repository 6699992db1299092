// The watcher over real inotify events in a temporary folder.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "tb/core/scan/tag_writer.hpp"
#include "tb/core/scan/watcher.hpp"

namespace {

using namespace tb::scan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::mutex m;
  std::vector<Clock::time_point> at;
  std::function<void()> fn() {
    return [this] {
      std::lock_guard lk(m);
      at.push_back(Clock::now());
    };
  }
  size_t count() {
    std::lock_guard lk(m);
    return at.size();
  }
};

TEST(Watcher, BurstGivesOneScanTwoSecondsAfterTheLastChange) {
  fx::TempDir dir;
  Calls calls;
  auto w = start_library_watcher({dir.path}, calls.fn());
  ASSERT_TRUE(w.ok()) << w.error().full();
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    fx::spit(dir / ("s" + std::to_string(i) + ".mp3"), "x");
    last = Clock::now();
    std::this_thread::sleep_for(300ms);
  }
  const auto give_up = Clock::now() + 6s;
  while (calls.count() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(calls.count(), 1u);
  // Never before the quiet period has passed; the upper bound only allows for a slow machine.
  const auto delay = calls.at[0] - last;
  EXPECT_GE(delay, 1950ms);
  EXPECT_LT(delay, 4000ms);
}

TEST(Watcher, FiltersByNameAndWatchesNewFolders) {
  fx::TempDir dir;
  fs::create_directories(dir / "Album");
  Calls calls;
  auto w = start_library_watcher({dir.path}, calls.fn(), 150ms);
  ASSERT_TRUE(w.ok());
  auto settle = [&] { std::this_thread::sleep_for(600ms); };

  fx::spit(dir / "Album" / "cover.jpg", "jpeg");
  fx::spit(dir / "Album" / "notes.txt", "x");
  fs::rename(dir / "Album" / "cover.jpg", dir / "Album" / "cover.png");
  settle();
  EXPECT_EQ(calls.count(), 0u) << "pictures and text files are not relevant";

  fs::create_directories(dir / "Vol. 2");
  settle();
  EXPECT_EQ(calls.count(), 1u) << "a new folder is relevant whatever its name";

  fx::spit(dir / "Vol. 2" / "SONG.FLAC", "x");  // in a folder made after the watcher started
  settle();
  EXPECT_EQ(calls.count(), 2u);

  fs::rename(dir / "Vol. 2" / "SONG.FLAC", dir / "Vol. 2" / "song.bak");  // the old name is audio
  settle();
  EXPECT_EQ(calls.count(), 3u);
}

// A folder passed by (the program's own data folder inside a home music folder) gives no rescan, however
// its files change; the rest of the tree is watched as before.
TEST(Watcher, SkippedFoldersAreNotWatched) {
  fx::TempDir dir;
  fs::create_directories(dir / ".local" / "own" / "incomplete");
  fs::create_directories(dir / "Album");
  Calls calls;
  auto w = start_library_watcher({dir.path}, calls.fn(), 150ms, {dir / ".local" / "." / "own"});
  ASSERT_TRUE(w.ok());
  auto settle = [&] { std::this_thread::sleep_for(600ms); };
  fx::spit(dir / ".local" / "own" / "incomplete" / "part.flac", "x");
  fs::create_directories(dir / ".local" / "own" / "new folder");
  settle();
  EXPECT_EQ(calls.count(), 0u);
  fx::spit(dir / "Album" / "song.flac", "x");
  settle();
  EXPECT_EQ(calls.count(), 1u);
}

// An album folder moved in whole (one rename from outside the music folder) gives one rescan, and the
// folder is watched from then on.
TEST(Watcher, ADottedAlbumFolderMovedInIsScannedOnce) {
  fx::TempDir outside, music;
  fs::create_directories(outside / "Vol. 2");
  fx::spit(outside / "Vol. 2" / "01 - a.mp3", "x");
  fx::spit(outside / "Vol. 2" / "02 - b.mp3", "x");
  Calls calls;
  auto w = start_library_watcher({music.path}, calls.fn(), 150ms);
  ASSERT_TRUE(w.ok());
  auto wait_for = [&](size_t n) {
    const auto give_up = Clock::now() + 10s;
    while (calls.count() < n && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return calls.count();
  };
  ASSERT_EQ(::rename((outside / "Vol. 2").c_str(), (music / "Vol. 2").c_str()), 0);
  EXPECT_EQ(wait_for(1), 1u);
  // A change inside the moved folder is seen (it is watched), and is the only call after the move's one.
  fx::spit(music / "Vol. 2" / "03 - c.mp3", "x");
  EXPECT_EQ(wait_for(2), 2u);
}

TEST(Watcher, ATagWriteGivesOneScan) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("flac", dir / "song.flac");
  Calls calls;
  auto w = start_library_watcher({dir.path}, calls.fn(), 150ms);
  ASSERT_TRUE(w.ok());
  TagWriteFields f;
  f.title = "edited";
  ASSERT_TRUE(write_track_tags(p, f).ok());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls.count(), 1u) << "the copy's own name is passed by; the rename over the file is seen";
}

TEST(Watcher, AMissingFolderFailsTheWholeStart) {
  fx::TempDir dir;
  Calls calls;
  auto w = start_library_watcher({dir.path, dir / "missing"}, calls.fn(), 100ms);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "watching " + (dir / "missing").string());
  EXPECT_NE(w.error().full().find("(os error 2)"), std::string::npos);
  fx::spit(dir / "a.mp3", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.count(), 0u);
}

TEST(Watcher, DroppedWatcherNeverCallsAgain) {
  fx::TempDir dir;
  Calls calls;
  auto w = start_library_watcher({dir.path}, calls.fn(), 300ms);
  ASSERT_TRUE(w.ok());
  fx::spit(dir / "a.mp3", "x");
  std::this_thread::sleep_for(100ms);
  w->reset();  // the pending rescan goes with it
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.count(), 0u);
}

TEST(Watcher, RelevanceOfNames) {
  struct Case {
    const char* path;
    bool relevant;
  };
  for (const auto& c : std::vector<Case>{{"/m/a.mp3", true},
                                         {"/m/SONG.FLAC", true},
                                         {"/m/New Album", true},
                                         {"/m/.hidden", true},
                                         {"/m/cover.jpg", false},
                                         {"/m/Vol. 2", false},
                                         {"/m/notes.txt", false},
                                         {"/m/..", true},
                                         {"/m/a.tbtmp-XYZ", false}})
    EXPECT_EQ(watcher_path_relevant(c.path), c.relevant) << c.path;
  EXPECT_FALSE(watcher_event_passes(ChangeKind::Other, {"/m/a.mp3"}));
  EXPECT_FALSE(watcher_event_passes(ChangeKind::Create, {}));
  EXPECT_TRUE(watcher_event_passes(ChangeKind::Create, {"/m/Vol. 2"}, true));
  EXPECT_TRUE(watcher_event_passes(ChangeKind::Modify, {"/m/Mr. Bungle"}, true));
  EXPECT_FALSE(watcher_event_passes(ChangeKind::Create, {"/m/Vol. 2"}, false));
  EXPECT_FALSE(watcher_event_passes(ChangeKind::Other, {"/m/Vol. 2"}, true));
  EXPECT_TRUE(watcher_event_passes(ChangeKind::Modify, {"/m/notes.txt", "/m/a.mp3"}));
}

}  // namespace
