// The organiser and the renames over the application state: a real library database, real audio files
// with real tag writes, and the events collected instead of pushed to a window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "library_fixture.hpp"
#include "tb/app/editing/renames.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/player.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/metadata.hpp"
#include "tb/core/scan/tag_writer.hpp"

using namespace tb;
using namespace tb::app;
namespace fs = std::filesystem;

namespace {

struct Events {
  std::mutex m;
  std::vector<std::string> names;
  std::function<void(std::string_view, const Json&)> fn() {
    return [this](std::string_view name, const Json&) {
      std::lock_guard lk(m);
      names.emplace_back(name);
    };
  }
  size_t count() {
    std::lock_guard lk(m);
    return names.size();
  }
};

bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// One short tone per format, made once and copied where a test needs a file.
fs::path tone(const std::string& ext) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(ext);
  if (it != made.end()) return it->second;
  std::string tmpl = (fs::temp_directory_path() / "tb-organize-tone-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path file = dir / ("tone." + ext);
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed for " + ext);
  return made[ext] = file;
}

class OrganizeApp : public ::testing::Test {
 protected:
  tbtest::Library lib;
  Events ev;
  fs::path music = lib.dir() / "music";
  std::string run_file = (lib.dir() / "organize-journal").string();

  void SetUp() override {
    lib.state().config.lock()->music_folders = {music};
    lib.state().wiring.emit.set(ev.fn());  // the runs tell the page through this hook
  }

  int64_t add_file(const fs::path& path, const std::string& title, std::optional<std::string> album = "Album",
                   std::optional<std::string> artist = "Band") {
    fs::create_directories(path.parent_path());
    fs::copy_file(tone(path.extension() == ".flac" ? "flac" : "mp3"), path);
    // The file carries the row's tags, so a tag left alone can be told from one never written.
    scan::TagWriteFields fields;
    fields.title = title;
    fields.album = album;
    fields.artist = artist;
    auto written = scan::write_track_tags(path, fields);
    if (!written) throw std::runtime_error(written.error().full());
    return lib.add(
        {.path = path.string(), .title = title, .artist = artist, .album = album, .album_artist = artist});
  }
  std::string path_of(int64_t id) {
    auto conn = lib.state().db.lock();
    auto t = db::get_track(*conn, id);
    return t.ok() && *t ? (*t)->path : "<none>";
  }
  std::string tag(const std::string& path, const char* key) {
    auto m = scan::read_track_metadata(path);
    if (!m) return "<" + m.error().full() + ">";
    Json j = scan::to_json(*m);
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
  }
  std::vector<OrganizeChange> moves(const std::string& pattern) {
    auto plan = organizer::preview(lib.state(), pattern);
    EXPECT_TRUE(plan.ok()) << plan.error().full();
    std::vector<OrganizeChange> out;
    for (auto& c : *plan)
      if (!c.error && !c.to.empty()) out.push_back(c);
    return out;
  }
};

TEST_F(OrganizeApp, PreviewApplyUndoAndASecondUndo) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  add_file(music / "in/y.mp3", "Song B");
  const int64_t out = lib.add({.path = "/elsewhere/z.mp3", .title = "Z"});

  // Through the table: one change per track with its reason, keys in record order; the disk untouched.
  auto preview = lib.call("organize_preview", {{"pattern", "%albumartist%/%album%/%title%"}});
  ASSERT_TRUE(preview.ok) << preview.error;
  ASSERT_EQ(preview.value.size(), 3u);
  EXPECT_EQ(preview.value[0].dump(), R"({"track_id":)" + std::to_string(a) + R"(,"from":")" +
                                         (music / "in/x.mp3").string() + R"(","to":")" +
                                         (music / "Band/Album/Song A.mp3").string() + R"(","error":null})");
  EXPECT_EQ(preview.value[2]["track_id"], out);
  EXPECT_EQ(preview.value[2]["error"], "outside the configured music folders");
  EXPECT_TRUE(on_disk(music / "in/x.mp3"));
  EXPECT_FALSE(on_disk(music / "Band"));

  auto moved = organizer::apply(lib.state(), moves("%albumartist%/%album%/%title%"), run_file);
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(ev.names, std::vector<std::string>{"library://changed"});
  EXPECT_EQ(path_of(a), (music / "Band/Album/Song A.mp3").string());
  EXPECT_EQ(lib.state().undo_journal.copy().size(), 2u);
  auto again = lib.call("organize_preview", {{"pattern", "%albumartist%/%album%/%title%"}});
  EXPECT_EQ(again.value[0]["error"], "already in place");
  EXPECT_EQ(again.value[1]["error"], "already in place");

  auto back = organizer::undo(lib.state(), run_file);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, 2u);
  EXPECT_TRUE(on_disk(music / "in/x.mp3"));
  EXPECT_EQ(path_of(a), (music / "in/x.mp3").string());
  EXPECT_FALSE(on_disk(music / "Band/Album/Song A.mp3"));
  auto second = organizer::undo(lib.state(), run_file);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(ev.count(), 3u) << "an empty undo still tells the page";
}

// A run leaves no emptied source folder behind: each folder its moves emptied goes, upward, but never a
// music folder, the download folder, or a folder that still holds anything. Its undo does the same with
// the folders it empties.
TEST_F(OrganizeApp, ApplyAndUndoRemoveTheFoldersTheyEmptied) {
  const fs::path downloads = lib.dir() / "downloads";
  lib.state().config.lock()->download_dir = downloads;
  const int64_t a = add_file(music / "in/deep/x.mp3", "Song A");
  const int64_t b = add_file(music / "keep/y.mp3", "Song B");
  std::ofstream(music / "keep/cover.jpg") << "picture";
  const int64_t c = add_file(downloads / "z.mp3", "Song C");
  std::vector<OrganizeChange> changes = moves("%albumartist%/%album%/%title%");
  changes.push_back(
      {c, (downloads / "z.mp3").string(), (music / "Band/Album/Song C.mp3").string(), std::nullopt});
  auto moved = organizer::apply(lib.state(), changes, run_file);
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  EXPECT_EQ(*moved, 3u);
  EXPECT_FALSE(on_disk(music / "in")) << "emptied, upward";
  EXPECT_TRUE(on_disk(music / "keep/cover.jpg")) << "a folder that still holds anything stays";
  EXPECT_TRUE(on_disk(music)) << "never a music folder";
  EXPECT_TRUE(on_disk(downloads)) << "never the download folder";

  auto back = organizer::undo(lib.state(), run_file);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, 3u);
  EXPECT_EQ(path_of(a), (music / "in/deep/x.mp3").string());
  EXPECT_EQ(path_of(b), (music / "keep/y.mp3").string());
  EXPECT_EQ(path_of(c), (downloads / "z.mp3").string());
  EXPECT_FALSE(on_disk(music / "Band")) << "the undo's emptied folders go too";
  EXPECT_TRUE(on_disk(music));
}

TEST_F(OrganizeApp, PatternsThatGiveNoFileNameAreRefused) {
  add_file(music / "in/x.mp3", "Song A");
  add_file(music / "in/y.mp3", "Song B");
  auto empty = lib.call("organize_preview", {{"pattern", ""}});
  EXPECT_EQ(empty.error, "the organiser pattern is empty");
  auto year = lib.call("organize_preview", {{"pattern", "%album%/%year%"}});
  EXPECT_EQ(year.error,
            "the organiser pattern gives no file name: %year% is empty for tracks without a year");
  // The settings command refuses the same patterns before anything is stored.
  const char* env = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old = env ? std::optional<std::string>(env) : std::nullopt;
  setenv("XDG_DATA_HOME", lib.dir().c_str(), 1);
  auto saved = lib.call("set_organize_config", {{"pattern", ""}, {"autoOrganizeDownloads", true}});
  EXPECT_EQ(saved.error, "the organiser pattern is empty");
  EXPECT_EQ(lib.state().config.lock()->organize.pattern, config::kDefaultOrganizePattern);
  EXPECT_FALSE(lib.state().config.lock()->organize.auto_organize_downloads);
  EXPECT_FALSE(on_disk(lib.dir() / "Tambrel/config.toml"));
  if (old)
    setenv("XDG_DATA_HOME", old->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST_F(OrganizeApp, SafeFileNameReplacesWhatAFileNameCannotHold) {
  struct Case {
    std::string name, suffix, want;
  };
  const std::string long_name(300, 'x');
  const std::vector<Case> cases = {
      {"AC/DC", ".m3u8", "AC_DC.m3u8"},
      {"<i>Night</i>", ".m3u8", "_i_Night__i_.m3u8"},
      {"a\\b: c? *d* \"e\" |f|", ".m3u8", "a_b_ c_ _d_ _e_ _f_.m3u8"},
      {"  Night Mix ", ".m3u8", "Night Mix.m3u8"},
      {"...", ".m3u8", "Unknown.m3u8"},
      {"..", ".m3u8", "Unknown.m3u8"},
      {"Café ☕", ".m3u8", "Café ☕.m3u8"},
      {long_name, ".m3u8", std::string(250, 'x') + ".m3u8"},
  };
  for (const auto& c : cases) {
    auto r = lib.call("safe_file_name", {{"name", c.name}, {"suffix", c.suffix}});
    ASSERT_TRUE(r.error.empty()) << c.name << ": " << r.error;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
  // The suffix is the caller's ending and never a way into another folder.
  for (const std::string suffix : {"/../x.m3u8", "\\x.m3u8"}) {
    auto r = lib.call("safe_file_name", {{"name", "Mix"}, {"suffix", suffix}});
    EXPECT_EQ(r.error, "a file name suffix cannot hold a separator: " + suffix);
  }
}

TEST_F(OrganizeApp, OfTwoTracksWithOneTargetTheFirstKeepsTheClaimAndMoves) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  const int64_t b = add_file(music / "in/y.mp3", "Song B");
  // A pattern without %title%: both go to Album.mp3. The list runs by title, so Song A comes first.
  auto clash = lib.call("organize_preview", {{"pattern", "%album%"}});
  ASSERT_TRUE(clash.ok) << clash.error;
  ASSERT_EQ(clash.value.size(), 2u);
  EXPECT_EQ(clash.value[0]["track_id"], a);
  EXPECT_EQ(clash.value[0]["to"], (music / "Album.mp3").string());
  EXPECT_TRUE(clash.value[0]["error"].is_null()) << clash.value[0].dump();
  EXPECT_EQ(clash.value[1]["track_id"], b);
  EXPECT_EQ(clash.value[1]["error"], "conflicts with track " + std::to_string(a));

  // The page sends only the moves: the first claimant moves, the later one stays where it was.
  auto moved = organizer::apply(lib.state(), moves("%album%"), run_file);
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(path_of(a), (music / "Album.mp3").string());
  EXPECT_EQ(tag((music / "Album.mp3").string(), "title"), "Song A");
  EXPECT_FALSE(on_disk(music / "in/x.mp3"));
  EXPECT_EQ(path_of(b), (music / "in/y.mp3").string());
  EXPECT_TRUE(on_disk(music / "in/y.mp3"));
  // Now the first is in place and claims nothing, so the second is free to go there, and is passed over
  // at apply because the file is there.
  auto after = lib.call("organize_preview", {{"pattern", "%album%"}});
  EXPECT_EQ(after.value[0]["error"], "already in place");
  EXPECT_TRUE(after.value[1]["error"].is_null());
}

TEST_F(OrganizeApp, SubmittedMovesThatShareATargetAreEachReportedAndNothingMoves) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  const int64_t b = add_file(music / "in/y.mp3", "Song B");
  const int64_t c = add_file(music / "in/z.mp3", "Song C");
  const std::string to = (music / "same.mp3").string();
  auto r = organizer::apply(lib.state(),
                            {{a, (music / "in/x.mp3").string(), to, std::nullopt},
                             {b, (music / "in/y.mp3").string(), to, std::nullopt},
                             {c, (music / "in/z.mp3").string(), to, std::nullopt}},
                            run_file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "track " + std::to_string(b) + " conflicts with track " + std::to_string(a) +
                                     " at " + to + "; track " + std::to_string(c) + " conflicts with track " +
                                     std::to_string(a) + " at " + to);
  EXPECT_FALSE(on_disk(to));
  EXPECT_EQ(path_of(a), (music / "in/x.mp3").string());
  EXPECT_TRUE(ev.names.empty());
}

TEST_F(OrganizeApp, SubmittedRecordsTheLibraryDoesNotBackAreRefusedAndNothingMoves) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  const int64_t b = add_file(music / "in/y.mp3", "Song B");
  const fs::path home = lib.dir() / "home";
  fs::create_directories(home);
  fs::copy_file(tone("mp3"), home / "private.mp3");
  fs::create_directory_symlink(home, music / "escape");  // a sub-folder of the music folder that leads out
  const std::string x = (music / "in/x.mp3").string(), y = (music / "in/y.mp3").string();
  const std::string id_a = std::to_string(a), id_b = std::to_string(b);
  struct Case {
    const char* name;
    OrganizeChange bad;
    std::string error;
  } cases[] = {
      {"an unknown id", {999999, x, (music / "n.mp3").string(), std::nullopt}, "track 999999 not found"},
      {"a from that is no library file",
       {a, (home / "private.mp3").string(), (music / "p.mp3").string(), std::nullopt},
       "track " + id_a + " is not at " + (home / "private.mp3").string()},
      {"a target outside every music folder",
       {b, y, (home / "y.mp3").string(), std::nullopt},
       "target " + (home / "y.mp3").string() + " of track " + id_b + " is outside the music folders"},
      {"a target through a linked sub-folder",
       {b, y, (music / "escape/y.mp3").string(), std::nullopt},
       "target " + (music / "escape/y.mp3").string() + " of track " + id_b + " is outside the music folders"},
      {"a target climbing out",
       {b, y, (music / "new/../../y.mp3").string(), std::nullopt},
       "target " + (music / "new/../../y.mp3").string() + " of track " + id_b +
           " is outside the music folders"},
  };
  const OrganizeChange good{a, x, (music / "ok/x.mp3").string(), std::nullopt};
  for (const auto& c : cases) {
    // The good change beside the bad one stays put too.
    auto r = organizer::apply(lib.state(), {good, c.bad}, run_file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().full(), c.error) << c.name;
    EXPECT_EQ(path_of(a), x) << c.name;
    EXPECT_EQ(path_of(b), y) << c.name;
    EXPECT_TRUE(on_disk(x) && on_disk(y) && on_disk(home / "private.mp3")) << c.name;
    EXPECT_FALSE(on_disk(music / "ok") || on_disk(home / "y.mp3") || on_disk(lib.dir() / "y.mp3")) << c.name;
    EXPECT_TRUE(lib.state().undo_journal.copy().empty()) << c.name;
  }
  // Every refused record is named, in the order sent; changes with an error or no target are not looked at.
  auto r = organizer::apply(lib.state(),
                            {cases[0].bad,
                             {7777, "/nowhere", "", std::nullopt},
                             {8888, "/nowhere", "/x", std::string("already in place")},
                             cases[2].bad},
                            run_file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), cases[0].error + "; " + cases[2].error);
  EXPECT_TRUE(ev.names.empty());
}

// A run that stops after some moves says how many moved before the stop's own text; those moves join the
// journal, so the undo puts them back. A stop before any move answers the stop's text alone.
TEST_F(OrganizeApp, ARunThatStopsAfterMovesSaysHowManyAndItsUndoPutsThemBack) {
  const int64_t a = add_file(music / "in/a.mp3", "Song A");
  const int64_t b = add_file(music / "in/b.mp3", "Song B");
  add_file(music / "in/c.mp3", "Song C");
  const auto plan = moves("%title%");
  ASSERT_EQ(plan.size(), 3u);
  fs::remove(music / "in/c.mp3");  // gone from its place by the time its turn comes
  auto r = organizer::apply(lib.state(), plan, run_file);
  ASSERT_FALSE(r.ok());
  const std::string cause = r.error().chain().at(r.error().chain().size() - 2);
  EXPECT_EQ(r.error().message(), "2 files moved before the organiser stopped: " + cause);
  EXPECT_NE(cause.find("c.mp3"), std::string::npos) << cause;
  EXPECT_EQ(path_of(a), (music / "Song A.mp3").string());
  EXPECT_EQ(ev.names, std::vector<std::string>{"library://changed"}) << "the library did change";
  EXPECT_EQ(lib.state().undo_journal.copy().size(), 2u);

  auto back = organizer::undo(lib.state(), run_file);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, 2u);
  EXPECT_EQ(path_of(a), (music / "in/a.mp3").string());
  EXPECT_EQ(path_of(b), (music / "in/b.mp3").string());
  EXPECT_TRUE(on_disk(music / "in/a.mp3"));
  EXPECT_FALSE(on_disk(music / "Song B.mp3"));

  // The first move stops the run: nothing moved, nothing to count, the journal as it was.
  auto none = organizer::apply(lib.state(), {plan[2]}, run_file);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), cause);
  EXPECT_TRUE(lib.state().undo_journal.copy().empty());
}

TEST_F(OrganizeApp, NoRunBesideAScanAndNoScanBesideARun) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  const auto plan = moves("%title%");
  lib.state().scanning.store(true);
  auto refused = organizer::apply(lib.state(), plan, run_file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a scan is already running");
  EXPECT_EQ(organizer::undo(lib.state(), run_file).error().message(), "a scan is already running");
  EXPECT_TRUE(lib.state().scanning.load()) << "the scan keeps its flag";
  EXPECT_EQ(path_of(a), (music / "in/x.mp3").string());
  lib.state().scanning.store(false);
  ASSERT_TRUE(organizer::apply(lib.state(), plan, run_file).ok());
  EXPECT_FALSE(lib.state().scanning.load()) << "the run gives the flag back";
}

TEST_F(OrganizeApp, RecoveryAtStartFillsTheJournalFromTheRunFile) {
  const int64_t a = add_file(music / "in/x.mp3", "Song A");
  // A run file as a crash leaves it: the move started and the file is at its target, the row not yet.
  fs::create_directories(music / "out");
  fs::rename(music / "in/x.mp3", music / "out/x.mp3");
  const OrganizeChange m{a, (music / "in/x.mp3").string(), (music / "out/x.mp3").string(), std::nullopt};
  Json head = {{"kind", "apply"}, {"journal", Json::array()}, {"moves", Json::array({files::to_json(m)})}};
  std::ofstream(run_file) << head.dump() << "\na 0\n";
  ASSERT_TRUE(organizer::recover(lib.state(), run_file).ok());
  EXPECT_EQ(path_of(a), (music / "out/x.mp3").string());
  const auto journal = lib.state().undo_journal.copy();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].from, (music / "out/x.mp3").string());
  EXPECT_FALSE(on_disk(run_file));
}

TEST_F(OrganizeApp, ApplyArgumentsAreReadAsChangeRecords) {
  auto bad = lib.call("organize_apply", {{"changes", Json::array({"x"})}});
  EXPECT_EQ(
      bad.error,
      "invalid args `changes` for command `organize_apply`: invalid type: string \"x\", expected struct "
      "OrganizeChange");
}

// ---- renames ----

class RenameApp : public OrganizeApp {
 protected:
  std::vector<std::string> rescanned;
  renames::RescanFn rescan() {
    return [this](const std::string& p) { rescanned.push_back(p); };
  }
  int64_t album_id(const std::string& title) {
    auto conn = lib.state().db.lock();
    auto id = db::get_or_create_album(*conn, title, std::optional<std::string>("Band"));
    return *id;
  }
};

TEST_F(RenameApp, TrackRenameByMode) {
  const int64_t id = add_file(music / "a/Track01.MP3", "Old");
  auto st = renames::track_rename(lib.state(), rescan(), id, "  Song \t", "both", run_file);
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(path_of(id), (music / "a/Song.mp3").string());
  EXPECT_FALSE(on_disk(music / "a/Track01.MP3"));
  EXPECT_EQ(tag((music / "a/Song.mp3").string(), "title"), "Song");
  EXPECT_EQ(rescanned, std::vector<std::string>{(music / "a/Song.mp3").string()});
  EXPECT_EQ(ev.names, std::vector<std::string>{"library://changed"});

  // Metadata only: the tag and the row change, the file stays, and it is re-imported where it is.
  st = renames::track_rename(lib.state(), rescan(), id, "AC/DC: Live?", "metadata", run_file);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(path_of(id), (music / "a/Song.mp3").string());
  EXPECT_EQ(tag((music / "a/Song.mp3").string(), "title"), "AC/DC: Live?");
  // File name only: the sanitiser's characters are replaced in the name alone.
  st = renames::track_rename(lib.state(), rescan(), id, "AC/DC: Live?", "filename", run_file);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(path_of(id), (music / "a/AC_DC_ Live_.mp3").string());

  // Never over an existing file; errors before anything is read.
  add_file(music / "a/Taken.mp3", "Taken");
  st = renames::track_rename(lib.state(), rescan(), id, "Taken", "filename", run_file);
  EXPECT_EQ(st.error().message(), (music / "a/Taken.mp3").string() + " already exists");
  // In "both" the taken name is found before the title is written: tag and row stay as they were.
  st = renames::track_rename(lib.state(), rescan(), id, "Taken", "both", run_file);
  EXPECT_EQ(st.error().message(), (music / "a/Taken.mp3").string() + " already exists");
  EXPECT_EQ(tag(path_of(id), "title"), "AC/DC: Live?");
  {
    auto conn = lib.state().db.lock();
    EXPECT_EQ((*db::get_track(*conn, id))->title, "AC/DC: Live?");
  }
  EXPECT_EQ(renames::track_rename(lib.state(), rescan(), id, " \t ", "both", run_file).error().message(),
            "name is empty");
  EXPECT_EQ(renames::track_rename(lib.state(), rescan(), 9999, "x", "both", run_file).error().message(),
            "track not found");
  EXPECT_EQ(ev.count(), 3u) << "failures push nothing";
}

TEST_F(RenameApp, TrackRenameSendsTheFileBackWhenTheRowCannotFollow) {
  const int64_t id = add_file(music / "a/one.mp3", "One");
  lib.add({.path = (music / "a/Two.mp3").string(), .title = "stale row, no file"});
  auto st = renames::track_rename(lib.state(), rescan(), id, "Two", "filename", run_file);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "updating track path");
  EXPECT_TRUE(on_disk(music / "a/one.mp3"));
  EXPECT_FALSE(on_disk(music / "a/Two.mp3"));
  EXPECT_EQ(path_of(id), (music / "a/one.mp3").string());
}

// The row cannot follow (another connection holds the write lock through the busy wait) and the file
// cannot go back (it is taken away meanwhile): the answer joins both outermost texts, the chain keeps
// each one's causes.
TEST_F(RenameApp, ARowThatCannotFollowAndAFileThatCannotGoBackKeepBothCauses) {
  const int64_t id = add_file(music / "a/one.mp3", "One");
  auto other = db::open_database((lib.dir() / "library.db").string());
  ASSERT_TRUE(other) << other.error().full();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto renamed = std::async(std::launch::async, [&] {
    return renames::track_rename(lib.state(), rescan(), id, "Two", "filename", run_file);
  });
  const fs::path to = music / "a/Two.mp3";
  while (!on_disk(to) && renamed.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
  }
  ASSERT_TRUE(fs::remove(to));
  auto st = renamed.get();
  ASSERT_TRUE(other->exec("ROLLBACK"));
  ASSERT_FALSE(st.ok());
  const std::string back = "copy " + to.string() + " -> " + (music / "a/one.mp3").string();
  EXPECT_EQ(
      st.error().message().rfind("updating track path; the file stays at " + to.string() + ": " + back, 0),
      0u)
      << st.error().message();
  const std::string full = st.error().full();
  EXPECT_NE(full.find(": moving the file back: " + back), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with(": updating track path: database is locked")) << full;
  // The row was left behind: the run file stays. The file is at neither place now, so the recovery
  // keeps it too and every other rename is refused, until the track itself is gone from the library.
  EXPECT_TRUE(on_disk(run_file));
  auto r = organizer::recover(lib.state(), run_file);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("is at neither"), std::string::npos) << r.error().full();
  EXPECT_TRUE(on_disk(run_file));
  const int64_t other_id = add_file(music / "b/three.mp3", "Three");
  auto refused = renames::track_rename(lib.state(), rescan(), other_id, "Four", "both", run_file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("an earlier rename or organiser run could not be finished", 0),
            0u)
      << refused.error().message();
  EXPECT_EQ(tag(path_of(other_id), "title"), "Three") << "refused before its tag is written";
  {
    auto conn = lib.state().db.lock();
    ASSERT_TRUE(db::delete_track(*conn, id));
  }
  ASSERT_TRUE(organizer::recover(lib.state(), run_file).ok());
  EXPECT_FALSE(on_disk(run_file));
  EXPECT_TRUE(renames::track_rename(lib.state(), rescan(), other_id, "Four", "both", run_file).ok());
}

TEST_F(RenameApp, AlbumRenameInFolderMode) {
  const int64_t t1 = add_file(music / "Band/Old/01.mp3", "One", "Old");
  const int64_t t2 = add_file(music / "Band/Old/02.mp3", "Two", "Old");
  const int64_t other = add_file(music / "Else/Old/01.mp3", "Other", "Old", "Someone else");
  std::ofstream(music / "Band/Old/cover.jpg") << "picture";
  auto n = renames::album_rename(lib.state(), album_id("Old"), "New: Live", "both", run_file);
  ASSERT_TRUE(n.ok()) << n.error().full();
  EXPECT_EQ(*n, 2u) << "only the album's own tracks";
  EXPECT_EQ(path_of(t1), (music / "Band/New_ Live/01.mp3").string());
  EXPECT_EQ(path_of(t2), (music / "Band/New_ Live/02.mp3").string());
  EXPECT_EQ(tag(path_of(t1), "album"), "New: Live");
  EXPECT_TRUE(on_disk(music / "Band/Old/cover.jpg")) << "the old folder stays while it holds other files";
  EXPECT_EQ(path_of(other), (music / "Else/Old/01.mp3").string());
  EXPECT_EQ(tag(path_of(other), "album"), "Old");

  // With nothing else in it the old folder goes.
  n = renames::album_rename(lib.state(), album_id("New: Live"), "Newer", "filename", run_file);
  ASSERT_TRUE(n.ok()) << n.error().full();
  EXPECT_FALSE(on_disk(music / "Band/New_ Live"));
  EXPECT_EQ(path_of(t2), (music / "Band/Newer/02.mp3").string());
  EXPECT_EQ(tag(path_of(t2), "album"), "New: Live") << "folder mode writes no tag";
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unmounts what a test mounted, the last first, however the test ends.
struct Mounts {
  std::vector<fs::path> points;
  bool mount(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    points.push_back(at);
    return true;
  }
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

// The album's folder on a file system of its own and its parent on a small one: the new folder's files
// are copied across and the small disk fills part-way. What had moved goes back, so the album lies in
// one folder with its rows naming it, and the answer says how many had moved and why it stopped.
TEST_F(RenameApp, AnAlbumRenameStoppedByAFullDiskMovesBackWhatItMoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path band = music / "Band", old_dir = band / "Old";
  Mounts mounts;
  ASSERT_TRUE(mounts.mount(band, "1m"));
  ASSERT_TRUE(mounts.mount(old_dir, "16m"));
  std::vector<int64_t> ids;
  for (int i = 1; i <= 20; ++i)
    ids.push_back(add_file(old_dir / ((i < 10 ? "0" : "") + std::to_string(i) + ".mp3"), "Song", "Old"));
  // Room for ten of the files on the album folder's parent.
  const uintmax_t pages = (fs::file_size(path_of(ids[0])) + 4095) / 4096;
  ASSERT_EQ(::mount("tmpfs", band.c_str(), "tmpfs", MS_REMOUNT,
                    ("size=" + std::to_string(10 * pages * 4096)).c_str()),
            0);
  std::vector<std::string> bytes;
  for (int64_t id : ids) bytes.push_back(read_bytes(path_of(id)));

  auto n = renames::album_rename(lib.state(), album_id("Old"), "New", "filename", run_file);
  ASSERT_FALSE(n.ok());
  const std::string answer = n.error().message();
  EXPECT_NE(answer.find(" of 20 files had moved when the rename stopped; they were moved back to " +
                        old_dir.string() + ": "),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
  const int had_moved = std::stoi(answer);
  EXPECT_GT(had_moved, 0) << answer;
  EXPECT_LT(had_moved, 20) << answer;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(fs::path(path_of(ids[i])).parent_path(), old_dir) << "row " << i;
    EXPECT_EQ(read_bytes(path_of(ids[i])), bytes[i]) << "file " << i;
  }
  EXPECT_FALSE(on_disk(band / "New")) << "the new folder goes again";
  EXPECT_FALSE(on_disk(run_file));
  EXPECT_TRUE(ev.names.empty()) << "a stopped rename pushes nothing";
  // Not split, so the same rename can be asked again (here it stops the same way).
  auto again = renames::album_rename(lib.state(), album_id("Old"), "New", "filename", run_file);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().find("multiple folders"), std::string::npos) << again.error().message();
}

TEST_F(RenameApp, AlbumRenameRefusals) {
  add_file(music / "Band/Two/cd1/01.mp3", "One", "Two Discs");
  add_file(music / "Band/Two/cd2/01.mp3", "Two", "Two Discs");
  auto n = renames::album_rename(lib.state(), album_id("Two Discs"), "Renamed", "filename", run_file);
  EXPECT_EQ(n.error().message(),
            "this album's tracks live in multiple folders — file renaming needs a single album folder. Use "
            "metadata-only.");
  // Both: refused before any tag is written, so the files are not left half renamed.
  n = renames::album_rename(lib.state(), album_id("Two Discs"), "Renamed", "both", run_file);
  EXPECT_EQ(n.error().message(),
            "this album's tracks live in multiple folders — file renaming needs a single album folder. Use "
            "metadata-only.");
  EXPECT_EQ(tag((music / "Band/Two/cd1/01.mp3").string(), "album"), "Two Discs");
  n = renames::album_rename(lib.state(), album_id("Two Discs"), "Renamed", "metadata", run_file);
  EXPECT_TRUE(n.ok()) << "metadata alone works";

  // An album whose folder is a music folder or the download folder itself keeps its files.
  const fs::path solo = lib.dir() / "Some Album";
  lib.state().config.lock()->music_folders = {music, solo};
  const int64_t s = add_file(solo / "01.mp3", "Solo", "Some Album");
  n = renames::album_rename(lib.state(), album_id("Some Album"), "Other", "both", run_file);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(),
            "this album's folder " + solo.string() +
                " is a music folder — renaming it would move its files out of the library. "
                "Use metadata-only.");
  EXPECT_EQ(path_of(s), (solo / "01.mp3").string());
  EXPECT_TRUE(on_disk(solo));

  const fs::path dl = lib.dir() / "downloads";
  lib.state().config.lock()->download_dir = dl.string() + "/";
  add_file(dl / "01.mp3", "Downloaded", "Fresh");
  n = renames::album_rename(lib.state(), album_id("Fresh"), "Other", "filename", run_file);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().message().find("is the download folder"), std::string::npos) << n.error().message();
  EXPECT_TRUE(on_disk(dl / "01.mp3"));

  // A sibling folder of the new name already there.
  add_file(music / "Band/Mine/01.mp3", "Mine", "Mine");
  fs::create_directories(music / "Band/Taken");
  n = renames::album_rename(lib.state(), album_id("Mine"), "Taken", "filename", run_file);
  EXPECT_EQ(n.error().message(), (music / "Band/Taken").string() + " already exists");
  EXPECT_EQ(renames::album_rename(lib.state(), 9999, "x", "both", run_file).error().message(),
            "album has no tracks");
}

// A scan reads the rows, then looks at their files with the database free: a rename moving a file and
// pointing its row at the new place in between must never cost the row (and its rating, plays and
// playlist entries). Tracks and an album are renamed back and forth while scans of 2,000 files run.
TEST_F(RenameApp, RenamesWhileScansRunLoseNoRow) {
  const fs::path bulk = music / "bulk";
  fs::create_directories(bulk);
  for (int i = 0; i < 2000; ++i) fs::copy_file(tone("mp3"), bulk / (std::to_string(i) + ".mp3"));
  std::vector<int64_t> singles;
  for (int i = 0; i < 4; ++i)
    singles.push_back(
        add_file(music / "singles" / ("s" + std::to_string(i) + "-a.mp3"), "S" + std::to_string(i)));
  std::vector<int64_t> album;
  for (int i = 0; i < 3; ++i)
    album.push_back(
        add_file(music / "Disc A" / (std::to_string(i) + ".mp3"), "D" + std::to_string(i), "Disc"));
  const int64_t disc = album_id("Disc");
  std::vector<int64_t> kept = singles;
  kept.insert(kept.end(), album.begin(), album.end());
  lib.sql("INSERT INTO playlists(name) VALUES ('Kept')");
  for (size_t k = 0; k < kept.size(); ++k) {
    lib.sql("UPDATE tracks SET rating = 4, play_count = 7, loved = 1 WHERE id = " + std::to_string(kept[k]));
    lib.sql("INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES (1, " +
            std::to_string(kept[k]) + ", " + std::to_string(k) + ")");
  }
  const fs::path art = lib.dir() / "artwork";
  AppState& st = lib.state();
  scanning::library_scan_task(st, art, {music});
  auto count = [&](const std::string& sql) {
    auto conn = st.db.lock();
    auto q = conn->prepare(sql);
    EXPECT_TRUE(q.ok() && *q->step()) << sql;
    return q.ok() ? q->row().get_i64(0) : -1;
  };
  ASSERT_EQ(count("SELECT count(*) FROM tracks"), 2007);

  size_t renames_done = 0, refused = 0;
  std::string refusals;
  auto note = [&](const Status& s) {
    if (s.ok()) return ++renames_done, void();
    ++refused;
    if (refusals.find(s.error().message()) == std::string::npos) refusals += s.error().message() + "\n";
  };
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> done{false};
    std::thread scan([&] {
      scanning::library_scan_task(st, art, {music});
      done = true;
    });
    for (int pass = 0; !done || pass == 0; ++pass) {
      const std::string side = (round * 1000 + pass) % 2 ? "a" : "b";
      for (size_t i = 0; i < singles.size(); ++i)
        note(renames::track_rename(
            st, [](const std::string&) {}, singles[i], "s" + std::to_string(i) + "-" + side, "filename",
            run_file));
      auto n = renames::album_rename(st, disc, side == "a" ? "Disc A" : "Disc B", "filename", run_file);
      note(n.ok() ? Status{} : Status(std::move(n).error()));
    }
    scan.join();
  }
  // Every rename completes: no scan made a row at a file's new place before its own row got there.
  EXPECT_EQ(refused, 0u) << refusals;
  EXPECT_GE(renames_done, 50u * (singles.size() + 1));
  EXPECT_EQ(count("SELECT count(*) FROM tracks"), 2007);
  for (int64_t id : kept) {
    const std::string p = path_of(id);
    EXPECT_TRUE(on_disk(p)) << id << " at " << p;
    EXPECT_EQ(
        count("SELECT rating * 100 + play_count * 10 + loved FROM tracks WHERE id = " + std::to_string(id)),
        471)
        << id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM playlist_tracks WHERE playlist_id = 1"), int64_t(kept.size()));
}

TEST_F(RenameApp, ArtistRenameCountsOnlyTheArtistsOwnRows) {
  const int64_t own = add_file(music / "a/1.mp3", "One", "A", "Band");
  const int64_t only_album_artist = add_file(music / "a/2.mp3", "Two", "A", "Guest");
  {
    auto conn = lib.state().db.lock();
    (void)conn->exec("UPDATE tracks SET album_artist = 'Band' WHERE id = " +
                     std::to_string(only_album_artist));
  }
  int64_t artist = 0;
  {
    auto conn = lib.state().db.lock();
    artist = *db::get_or_create_artist(*conn, "Band");
  }
  auto n = renames::artist_rename(lib.state(), artist, " The Band ");
  ASSERT_TRUE(n.ok()) << n.error().full();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(tag(path_of(own), "artist"), "The Band");
  EXPECT_EQ(tag(path_of(only_album_artist), "artist"), "Guest");
  EXPECT_EQ(renames::artist_rename(lib.state(), 9999, "x").error().message(), "loading artist");
}

}  // namespace

// The queue names its files by path. After an organise, its undo and an album rename, Next plays each
// track from where its file lies now, not from the name it left.
TEST_F(RenameApp, TheQueueFollowsItsTracksThroughAnOrganiseAnUndoAndAnAlbumRename) {
  AppState& st = lib.state();
  const int64_t a = add_file(music / "Band/Album/1.flac", "One");
  const int64_t b = add_file(music / "Band/Album/2.flac", "Two");
  const int64_t c = add_file(music / "Band/Album/3.flac", "Three");
  auto started = playercmd::set_queue_and_play(st, {a, b, c}, 0);
  ASSERT_TRUE(started.ok()) << started.error().full();
  playercmd::player_set_repeat(st, "all");
  auto next_plays = [&](int64_t id) {
    auto played = playercmd::player_next(st);
    ASSERT_TRUE(played.ok()) << played.error().full();
    auto pl = st.player.lock();
    ASSERT_TRUE(pl->current);
    EXPECT_EQ(pl->queue[*pl->current].id, id);
    EXPECT_EQ(pl->queue[*pl->current].path, path_of(id));
    ASSERT_TRUE(pl->engine.loaded());
    EXPECT_EQ(pl->engine.loaded()->path, path_of(id));
    EXPECT_EQ(pl->state(), player::PlaybackState::Playing);
  };

  auto moved = organizer::apply(st, moves("%albumartist%/%album%/%title%"), run_file);
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  ASSERT_EQ(*moved, 3u);
  ASSERT_FALSE(on_disk(music / "Band/Album/2.flac"));
  next_plays(b);

  ASSERT_TRUE(organizer::undo(st, run_file).ok());
  ASSERT_TRUE(on_disk(music / "Band/Album/3.flac"));
  next_plays(c);

  auto renamed = renames::album_rename(st, album_id("Album"), "Tides", "both", run_file);
  ASSERT_TRUE(renamed.ok()) << renamed.error().full();
  ASSERT_EQ(path_of(a), (music / "Band/Tides/1.flac").string());
  next_plays(a);  // around the end, repeat all
  next_plays(b);
  // The entry playing when its file moved follows as well, and so does the monitor's note of it.
  ASSERT_TRUE(renames::album_rename(st, album_id("Tides"), "Waves", "both", run_file).ok());
  EXPECT_EQ(st.player.lock()->queue[1].path, (music / "Band/Waves/2.flac").string());
  const auto np = *st.now_playing.lock();
  ASSERT_TRUE(np);
  EXPECT_EQ(np->path, path_of(np->id));
}
