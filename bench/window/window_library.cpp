// Writes the window benchmark's library (100,000 tracks in 8,000 albums, with rows the health report
// flags and copies for the duplicates page) into <data>/Tambrel/library.db.
//   tb-window-bench-library <data folder>
#include <cstdio>
#include <filesystem>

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
  shape.flagged_rows = true;
  shape.copies = true;
  return tb::bench::generate_library(*conn, shape) ? 0 : 1;
}
