// The organiser's apply over 10,000 files on one file system, as organize_apply runs it: the run file
// written first, then per file the folder made, the no-replace rename, the row's path updated on its own
// (the database lock taken and released per file) and the run's marks appended. Prints files per second.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/files/organize.hpp"

using namespace tb;

namespace {

constexpr int kFiles = 10000;
constexpr double kTarget = 1000.0;  // files per second

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-bench-organize-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  auto conn = db::open_database((dir / "library.db").string());
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().full().c_str());
    return 1;
  }
  std::vector<files::OrganizeChange> changes;
  (void)conn->exec("BEGIN");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "Song " + std::to_string(i) + ".flac";
    const std::string from = (dir / "music/in" / std::to_string(i / 100) / name).string();
    const std::string to =
        (dir / "music/Artist" / std::to_string(i / 120) / ("Album " + std::to_string(i / 12)) / name)
            .string();
    db::NewTrack t;
    t.path = from;
    t.title = name;
    t.format = "FLAC";
    auto id = db::upsert_track(*conn, t);
    if (!id) return 1;
    changes.push_back({*id, from, to, std::nullopt});
  }
  (void)conn->exec("COMMIT");
  for (const auto& c : changes) {
    std::filesystem::create_directories(std::filesystem::path(c.from).parent_path());
    std::ofstream(c.from) << "audio";
  }

  std::mutex db_lock;
  const files::WithDb with_db = [&](const std::function<Status(db::Connection&)>& fn) {
    std::lock_guard lk(db_lock);
    return fn(*conn);
  };
  const auto start = std::chrono::steady_clock::now();
  auto run = files::apply_organize_move(with_db, changes, {}, files::JournalUse::Replace,
                                        (dir / "organize-journal").string());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (run.error || run.moved != kFiles) {
    std::fprintf(stderr, "apply failed after %llu files: %s\n", static_cast<unsigned long long>(run.moved),
                 run.error ? run.error->full().c_str() : "?");
    return 1;
  }
  const double rate = kFiles / secs;
  std::printf("organize_apply %d files on one file system: %.0f files/s (target >= %.0f files/s)%s\n", kFiles,
              rate, kTarget, rate >= kTarget ? "" : "  NOT MET");
  return 0;
}
