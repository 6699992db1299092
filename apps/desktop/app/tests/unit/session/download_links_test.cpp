// The download history's link from a finished download to its file, over a real library and download
// folder: the file the daemon's completion event named for that transfer, never one found by its name;
// handed on (rescan, organising) once, in whichever round the row first has it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../library_fixture.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/db/transfers.hpp"

namespace fs = std::filesystem;
namespace app = tb::app;

namespace {

tb::slsk::Transfer listed(const std::string& id, const std::string& user, const std::string& state) {
  tb::slsk::Transfer t;
  t.id = id;
  t.username = user;
  t.filename = "Shared\\Album\\song.mp3";
  t.size = 5;
  t.bytes_transferred = 5;
  t.state = state;
  return t;
}

struct World {
  tbtest::Library lib;
  fs::path downloads;
  std::vector<std::vector<std::string>> handed;  // the files of each hand-off, in order

  World() {
    downloads = lib.dir() / "downloads";
    fs::create_directories(downloads / "Album");
    lib.state().config.lock()->download_dir = downloads;
  }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = downloads / "Album" / name;
    std::ofstream(p) << content;
    return p.string();
  }
  void note(const std::string& id, const std::string& path) {
    auto conn = lib.state().db.lock();
    ASSERT_TRUE(tb::db::note_download_file(*conn, id, path).ok());
  }
  void sync(const std::vector<tb::slsk::Transfer>& list) {
    app::SyncHooks hooks;
    hooks.on_completed = [this](const std::vector<std::string>& files) { handed.push_back(files); };
    app::sync_transfers_with(lib.state(), list, static_cast<int64_t>(app::unix_ms_now()), hooks);
  }
  std::optional<std::string> path_of(const std::string& user) {
    auto conn = lib.state().db.lock();
    auto rows = tb::db::transfer_list_query(*conn);
    if (rows)
      for (const auto& r : *rows)
        if (r.username == user) return r.local_path;
    return std::nullopt;
  }
};

TEST(DownloadLinks, AFinishedDownloadHasTheFileItsEventNamedFromThatRoundOnAndIsHandedOnOnce) {
  World w;
  // bob's copy has landed under the shared name; ann's, finished too, is still on its way.
  const std::string bobs = w.file("song.mp3", "bob's");
  w.note("t-bob", bobs);
  const std::vector<tb::slsk::Transfer> list{listed("t-ann", "ann", "Completed, Succeeded"),
                                             listed("t-bob", "bob", "Completed, Succeeded")};
  w.sync(list);
  EXPECT_EQ(w.path_of("bob"), bobs);
  EXPECT_EQ(w.path_of("ann"), std::nullopt);  // not bob's file of the same name
  ASSERT_EQ(w.handed, (std::vector<std::vector<std::string>>{{bobs}}));

  // ann's event comes rounds later, with the renamed file: handed on in that round, and only then.
  w.sync(list);
  EXPECT_EQ(w.handed.size(), 1u);
  const std::string anns = w.file("song_639000000000000000.mp3", "ann's");
  w.note("t-ann", anns);
  w.sync(list);
  EXPECT_EQ(w.path_of("ann"), anns);
  EXPECT_EQ(w.path_of("bob"), bobs);
  ASSERT_EQ(w.handed, (std::vector<std::vector<std::string>>{{bobs}, {anns}}));
  w.sync(list);
  EXPECT_EQ(w.handed.size(), 2u);

  // A file that has left the download folder: no path, and not handed again when it comes back.
  fs::rename(anns, w.lib.dir() / "elsewhere.mp3");
  w.sync(list);
  EXPECT_EQ(w.path_of("ann"), std::nullopt);
  fs::rename(w.lib.dir() / "elsewhere.mp3", anns);
  w.sync(list);
  EXPECT_EQ(w.path_of("ann"), anns);
  EXPECT_EQ(w.handed.size(), 2u);
}

TEST(DownloadLinks, ALinkStoredBeforeTheEventsWereReadStaysUnlessItIsAnotherTransfersFile) {
  struct Case {
    const char* what;
    bool other_transfers_file;  // the stored path is the file another transfer's event named
    bool file_there;
    bool kept;
  } cases[] = {
      {"linked earlier, file there", false, true, true},
      {"linked earlier, file gone", false, false, false},
      {"an earlier download's file of the same name", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const std::string stored = w.file("song.mp3", "x");
    if (c.other_transfers_file) w.note("t-earlier", stored);
    if (!c.file_there) fs::remove(stored);
    {
      auto conn = w.lib.state().db.lock();
      tb::db::TransferRecord r;
      r.username = "ann";
      r.filename = "Shared\\Album\\song.mp3";
      r.state = "completed";
      r.local_path = stored;
      r.finished_at = 1;
      ASSERT_TRUE(tb::db::upsert_transfer(*conn, r).ok());
    }
    w.sync({listed("t-now", "ann", "Completed, Succeeded")});
    EXPECT_EQ(w.path_of("ann"), c.kept ? std::optional<std::string>(stored) : std::nullopt);
    EXPECT_TRUE(w.handed.empty());
  }
}

}  // namespace
