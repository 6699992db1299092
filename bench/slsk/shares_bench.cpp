// The user's own shares as `my_shares` answers them: two share folders holding 20,000 files in 220
// folders (artists, albums, a folder link and a link loop among them). Target: median <= 200 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tb/app/soulseek/shares.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

namespace fs = std::filesystem;

namespace {

// Creates a tree of small files on disk, configures its first folder as the only share and times
// 15 calls of own_shares(). The second folder is reachable through a link alone, and another link
// leads back to the top. The recursive count of the last reply must equal the number of files
// created, which shows that the linked folder was listed and the loop added nothing. Only a wrong
// count or a failed set-up gives a non-zero exit code.
std::size_t count_files(const tb::Json& node) {
  std::size_t n = node["files"].size();
  for (const auto& d : node["directories"]) n += count_files(d);
  return n;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-shares-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const std::vector<fs::path> shares = {root / "Music", root / "More"};
  int made = 0;
  for (int artist = 0; artist < 20; ++artist)
    for (int album = 0; album < 10; ++album) {
      // Even artists go to the first folder and odd ones to the second, 10 artists of 10 albums
      // with 100 files each, so each side holds 10,000 files.
      const fs::path dir = shares[artist % 2] / ("Artist " + std::to_string(artist)) /
                           ("Album " + std::to_string(album) + " (2004) [FLAC]");
      fs::create_directories(dir);
      for (int t = 0; t < 100; ++t, ++made)
        std::ofstream(dir / (std::to_string(t + 1) + " - Artist - Track " + std::to_string(t) + ".flac"))
            << t;
    }
  // Brings the second folder's 10,000 files into the first one's tree; without it the count would
  // stop at half.
  fs::create_directory_symlink(shares[1], shares[0] / "linked");
  // Points back to the folder it lies in, so a walk that followed it without noticing would meet
  // the same files again.
  fs::create_directory_symlink(shares[0], shares[0] / "Artist 0" / "loop");

  auto conn = tb::db::open_database((root / "library.db").string());
  if (!conn.ok()) {
    std::fprintf(stderr, "open: %s\n", conn.error().full().c_str());
    return 1;
  }
  tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                   std::make_shared<tb::player::ManualOutput>());
  auto st = std::make_shared<tb::app::AppState>(tb::app::AppConfig{}, std::move(*conn), std::move(player));
  st->config.lock()->soulseek.share_folders = {shares[0]};

  std::vector<double> ms;
  std::size_t files = 0;
  for (int round = 0; round < 15; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    tb::Json reply = tb::app::own_shares(*st);
    auto t1 = std::chrono::steady_clock::now();
    // One share folder is configured, so its tree is the first entry. Counting happens after the
    // clock has stopped.
    files = count_files(reply["directories"][0]);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::error_code ec;
  // remove_all deletes the links themselves and does not follow them, so the loop is harmless
  // here.
  fs::remove_all(root, ec);
  if (files != static_cast<std::size_t>(made)) {
    std::fprintf(stderr, "the reply held %zu files, not %d\n", files, made);
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("my_shares over %zu files: median %.1f ms, best %.1f ms (target <= 200 ms) %s\n", files, median,
              ms.front(), median <= 200 ? "ok" : "MISSED");
  return 0;
}
