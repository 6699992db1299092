// The search for finished downloads by their leaf names, on a download folder wide enough that its
// subfolders are listed ahead by helpers: the answers are those of the walk in its own order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tb/app/session/transfer_sync.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tb-search-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The root's subfolders in the order the file system lists them.
  std::vector<std::string> listed_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(DownloadSearch, ManyFoldersAnswerInTheWalksOrderWithinItsFolderLimit) {
  Tree t;
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path f = t.root / ("Album " + std::to_string(i));
    t.file(f / "same.flac");
    t.file(f / ("own " + std::to_string(i) + ".flac"));
    t.file(f / "Disc" / ("deep " + std::to_string(i) + ".flac"));
  }
  std::vector<std::string> leaves{"same.flac", "missing.flac"};
  for (int i = 0; i < kFolders; ++i) {
    leaves.push_back("own " + std::to_string(i) + ".flac");
    leaves.push_back("deep " + std::to_string(i) + ".flac");
  }
  const auto order = t.listed_folders();
  ASSERT_EQ(order.size(), static_cast<size_t>(kFolders));
  const std::string root = t.root.string();
  for (int round = 0; round < 3; ++round) {
    const auto found = tb::app::find_downloaded_files(t.root, leaves);
    // The last folder listed is read first; each own file is found wherever it is.
    EXPECT_EQ(found.at("same.flac"), root + "/" + order.back() + "/same.flac");
    EXPECT_FALSE(found.count("missing.flac"));
    for (int i = 0; i < kFolders; ++i) EXPECT_TRUE(found.count("own " + std::to_string(i) + ".flac")) << i;
    // Depth first: the root, then each of the last four folders listed with its Disc folder pushed and
    // read next; from then on 8 folders have been read and no Disc folder is pushed.
    std::set<std::string> deep;
    for (const auto& [leaf, path] : found)
      if (leaf.rfind("deep ", 0) == 0)
        deep.insert(fs::path(path).parent_path().parent_path().filename().string());
    EXPECT_EQ(deep, (std::set<std::string>(order.end() - 4, order.end()))) << round;
  }
  // A file of that name in the download folder itself comes before every subfolder's.
  t.file(t.root / "same.flac");
  EXPECT_EQ(tb::app::find_downloaded_files(t.root, {"same.flac"}).at("same.flac"), root + "/same.flac");
}

}  // namespace
