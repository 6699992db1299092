// The user's own share folders read from the disk (depth and entry limits, links, loops, names that
// are not UTF-8) and the privacy report read from the settings and the daemon's configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "../library_fixture.hpp"
#include "tb/app/soulseek/privacy.hpp"
#include "tb/app/soulseek/shares.hpp"

using namespace tbtest;
namespace fs = std::filesystem;
using tb::app::share_folder_tree;

namespace {

// Builds real folders and files under the library's directory and checks the two reports made from
// them. share_folder_tree walks a single folder, own_shares does so for each folder named in the
// settings, and privacy_report combines settings with ports read from slskd.yml in the data
// folder. Tests lay out the disk and the settings first and call the report afterwards. The touch
// helper creates missing parent folders, so a test can name a deep file directly.
void touch(const fs::path& p, size_t size = 0) {
  fs::create_directories(p.parent_path());
  spit(p, std::string(size, 'x'));
}

// Sorted because the system lists a folder in no fixed order. The key is "filename" for files and
// "name" for folders.
std::vector<std::string> names(const tb::Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key]);
  std::sort(out.begin(), out.end());
  return out;
}

class OwnShares : public ::testing::Test {
 protected:
  Library lib;
  // Initialized from lib, so it has to stay declared after it.
  fs::path root = lib.dir() / "share";
  void SetUp() override { fs::create_directories(root); }
  tb::Json shares(std::vector<fs::path> folders) {
    // The lock is a temporary that ends with this statement, before own_shares reads the same
    // settings.
    lib.state().config.lock()->soulseek.share_folders = std::move(folders);
    return tb::app::own_shares(lib.state());
  }
};

TEST_F(OwnShares, NoFoldersAndAMissingFolder) {
  // The outermost node has no name, unlike the node of each share below it.
  EXPECT_EQ(shares({}).dump(), R"({"directories":[],"files":[]})");
  // Neither folder exists, yet each gets an empty entry under its last component, and the trailing
  // slash of "sub/" does not make that name empty.
  EXPECT_EQ(
      shares({lib.dir() / "gone", root / "sub/"}).dump(),
      R"({"directories":[{"directories":[],"files":[],"name":"gone"},{"directories":[],"files":[],"name":"sub"}],"files":[]})");
  // A root has no last component.
  EXPECT_EQ(share_folder_tree("/", tb::app::kShareDepthLimit)["name"], "?");
}

TEST_F(OwnShares, FilesCarryTheirOwnNameAndSize) {
  touch(root / "Album" / "01.flac", 1234);
  touch(root / "cover.jpg", 7);
  const tb::Json t = share_folder_tree(root);
  EXPECT_EQ(t["name"], "share");
  // Pins the order of the keys in the output, which the comparisons of dumped text rely on.
  EXPECT_EQ(t.begin().key(), "directories");
  ASSERT_EQ(t["files"].size(), 1u);
  EXPECT_EQ(t["files"][0].dump(), R"({"filename":"cover.jpg","size":7})");
  EXPECT_EQ(t["directories"][0]["files"][0].dump(), R"({"filename":"01.flac","size":1234})");
}

TEST_F(OwnShares, FoldersAtTheDepthLimitAreListedEmpty) {
  // Makes a chain d1 to d6 with one file in each, deeper than the walk goes.
  fs::path p = root;
  for (int i = 1; i <= 6; ++i) {
    p /= "d" + std::to_string(i);
    touch(p / ("f" + std::to_string(i)));
  }
  tb::Json node = share_folder_tree(root);
  // Goes down one level per pass: d1 to d4 must each show their own file.
  for (int depth = 1; depth <= 4; ++depth) {
    ASSERT_EQ(node["directories"].size(), 1u) << depth;
    node = node["directories"][0];
    EXPECT_EQ(node["files"].size(), 1u) << depth;
  }
  ASSERT_EQ(node["directories"].size(), 1u);
  // On disk d5 holds f5 and d6, but the walk stops there and gives only its name.
  const tb::Json fifth = node["directories"][0];
  EXPECT_EQ(fifth.dump(), R"({"directories":[],"files":[],"name":"d5"})");
}

TEST_F(OwnShares, AtMost2000EntriesOfAFolderInListingOrder) {
  // With the ten folders below this makes 2500 entries, 500 over the limit.
  for (int i = 0; i < 2490; ++i) touch(root / ("t" + std::to_string(i) + ".mp3"));
  for (int i = 0; i < 10; ++i) fs::create_directories(root / ("dir" + std::to_string(i)));
  const tb::Json t = share_folder_tree(root);
  // Files and folders share the one limit.
  EXPECT_EQ(t["files"].size() + t["directories"].size(), 2000u);
  // The first 2000 as the system lists them.
  std::vector<std::string> listed;
  // Relies on a second listing of the unchanged folder coming in the same order as the one the
  // walk saw.
  for (const auto& e : fs::directory_iterator(root)) listed.push_back(e.path().filename().string());
  listed.resize(2000);
  std::vector<std::string> taken = names(t["files"], "filename"), dirs = names(t["directories"], "name");
  taken.insert(taken.end(), dirs.begin(), dirs.end());
  // The tree keeps files and folders apart, which loses their common order, so both sides are
  // sorted and compared as sets.
  std::sort(taken.begin(), taken.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(taken, listed);
}

TEST_F(OwnShares, LinksAreFollowedButNeverBackIntoTheWalk) {
  touch(root / "real" / "song.flac", 3);
  touch(lib.dir() / "elsewhere" / "far.flac", 5);
  touch(lib.dir() / "target.mp3", 11);
  fs::create_directory_symlink(lib.dir() / "elsewhere", root / "linked");
  fs::create_symlink(lib.dir() / "target.mp3", root / "file-link.mp3");
  fs::create_symlink(lib.dir() / "missing.mp3", root / "broken.mp3");
  fs::create_directory_symlink(root, root / "real" / "up");  // back to the share folder
  fs::create_directory_symlink(root / "real", root / "real" / "self");
  const tb::Json t = share_folder_tree(root);
  // A link to a folder appears under the link's own name.
  EXPECT_EQ(names(t["directories"], "name"), (std::vector<std::string>{"linked", "real"}));
  for (const auto& d : t["directories"]) {
    if (d["name"] == "linked") {
      EXPECT_EQ(d["files"][0].dump(), R"({"filename":"far.flac","size":5})");
    }
    if (d["name"] == "real") {
      // Both up and self lead to a folder the walk is already inside, so they are left out
      // altogether, not shown as empty folders.
      EXPECT_TRUE(d["directories"].empty()) << d.dump();
      EXPECT_EQ(names(d["files"], "filename"), (std::vector<std::string>{"song.flac"}));
    }
  }
  // The file link has its target's size; the broken one is left out.
  EXPECT_EQ(t["files"].dump(), R"([{"filename":"file-link.mp3","size":11}])");
}

// The daemon's data folder (slskd.yml: the Soulseek password, the API key) is listed by no share,
// whether a share holds it, reaches it through a link, is a link to a folder that holds it, or lies in it.
TEST_F(OwnShares, NothingOfTheProgramsOwnFoldersIsListed) {
  const fs::path own = lib.dir() / "own";
  touch(own / "slskd.yml", 5);
  touch(own / "app" / "data" / "events.db", 5);
  // This setting is what marks the folder as the program's own; its name plays no part.
  lib.state().config.lock()->slskd.data_dir = own;
  touch(root / "song.flac", 3);
  fs::create_directory_symlink(own, root / "mine");
  fs::create_symlink(own / "slskd.yml", root / "key.yml");
  // This link leads to the folder that holds the link itself, the share and the data folder.
  fs::create_directory_symlink(lib.dir(), lib.dir() / "up");
  // The last path resolves to the data folder itself, so comparing the text of the paths would not
  // catch it.
  const tb::Json t = shares({root, lib.dir() / "up", own / "app", own / "." / "app" / ".."});
  const auto& d = t["directories"];
  // Each configured share keeps its entry, even when nothing in it may be shown.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].dump(), R"({"directories":[],"files":[{"filename":"song.flac","size":3}],"name":"share"})");
  const auto up = names(d[1]["directories"], "name");
  // Finding the share here proves that the link was walked, so the absence of "own" does not come
  // from an empty listing.
  EXPECT_EQ(std::count(up.begin(), up.end(), "share"), 1) << d[1].dump();
  EXPECT_EQ(std::count(up.begin(), up.end(), "own"), 0) << d[1].dump();
  for (size_t i : {2, 3}) EXPECT_TRUE(d[i]["directories"].empty() && d[i]["files"].empty()) << d[i].dump();
}

TEST_F(OwnShares, NamesThatAreNotUtf8ShowAsAQuestionMark) {
  touch(root / "ok.flac");
  // The byte 0xff occurs in no UTF-8 text, and neither does 0xfe below.
  touch(root / std::string("bad\xff.flac"));
  fs::create_directories(root / std::string("dir\xfe"));
  const tb::Json t = share_folder_tree(root);
  // The question mark replaces the whole name, not only the bad byte, and the file stays in the
  // list.
  EXPECT_EQ(names(t["files"], "filename"), (std::vector<std::string>{"?", "ok.flac"}));
  EXPECT_EQ(t["directories"][0]["name"], "?");
}

class Privacy : public ::testing::Test {
 protected:
  Library lib;
  // Only the path is set; the folder is not created, so a test begins without a configuration
  // file.
  void SetUp() override { lib.state().config.lock()->slskd.data_dir = lib.dir() / "slskd"; }
};

TEST_F(Privacy, ReportsTheSettingsAndThePortsAsText) {
  {
    // The inner block gives the settings lock back before the report reads them.
    auto cfg = lib.state().config.lock();
    cfg->soulseek.username = "me";
    // Only the number of folders reaches the report, not their paths.
    cfg->soulseek.share_folders = {"/a", "/b", "/c"};
    cfg->soulseek.sharing_paused = true;
    cfg->soulseek.upload_slots = 3;
    cfg->soulseek.upload_speed_limit_kbps = 250;
    cfg->soulseek.keep_chat_history = false;
  }
  // Before any daemon start there is no configuration file.
  EXPECT_EQ(tb::app::privacy_report(lib.state()).dump(),
            R"({"keep_chat_history":false,"listen_port":null,"share_count":3,"sharing_paused":true,)"
            R"("upload_slots":3,"upload_speed_limit_kbps":250,"username":"me","web_port":null})");
  fs::create_directories(lib.dir() / "slskd");
  spit(lib.dir() / "slskd" / "slskd.yml",
       "web:\n  port: \"5030\"\n  https:\n    disabled: true\nsoulseek:\n  listen_port: 50300\r\n");
  const tb::Json r = tb::app::privacy_report(lib.state());
  // The port is written bare with a carriage return after it, the web port in quotes; both come
  // out as plain digits.
  EXPECT_EQ(r["listen_port"], "50300");
  EXPECT_EQ(r["web_port"], "5030");
  // A username that is not set is reported as null, not as empty text.
  lib.state().config.lock()->soulseek.username.reset();
  EXPECT_TRUE(tb::app::privacy_report(lib.state())["username"].is_null());
  // A file that is not UTF-8 reads as empty.
  spit(lib.dir() / "slskd" / "slskd.yml", "web:\n  port: 5030\xff\n");
  // The digits before the bad byte are readable, but the file is rejected as a whole, so no port
  // is taken from it.
  EXPECT_TRUE(tb::app::privacy_report(lib.state())["web_port"].is_null());
  auto vpn = lib.call("privacy_vpn_check");
  ASSERT_TRUE(vpn.ok) << vpn.error;
  EXPECT_EQ(vpn.value.dump(), "[]");
}

}  // namespace
