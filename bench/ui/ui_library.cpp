// Writes the benchmark library (100,000 tracks in 8,000 albums) into <data>/Tambrel/library.db and a
// config.toml naming one music folder, so that serve mode started with XDG_DATA_HOME=<data> shows the
// shell on a full library.
//   tb-ui-bench-library <data folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/library_gen.hpp"
#include "tb/core/db/database.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  const fs::path app = fs::path(argv[1]) / "Tambrel";
  fs::create_directories(app);
  auto conn = tb::db::open_database((app / "library.db").string());
  if (!conn.ok()) {
    std::fprintf(stderr, "open: %s\n", conn.error().full().c_str());
    return 1;
  }
  tb::bench::LibraryShape shape;
  shape.genres = {"Rock", "Jazz", "Ambient", "Electronic", "Folk", "Classical"};
  if (!tb::bench::generate_library(*conn, shape)) return 1;
  std::ofstream(app / "config.toml") << "music_folders = [\"/home/user/Music\"]\n";
  return 0;
}
