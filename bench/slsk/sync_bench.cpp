// The transfer sync on a large download list: 2,000 listed downloads (500 completed, their files in a
// download folder of 4,000 files in 400 folders as the daemon's completion events named them, 1,500 under
// way and moving on between calls). Each of seven
// rounds opens a new library: its first call writes every row new, ten more follow. Prints the median
// and the slowest of the first calls and the median and p95 of the following calls, each with its
// targets: <= 30 ms per call and <= 20 ms holding the database lock. Exits non-zero when a row is
// missing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/library_gen.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

namespace fs = std::filesystem;
using tb::bench::stats;

namespace {

constexpr int kListed = 2000, kCompleted = 500, kFolders = 400, kFilesPerFolder = 10;
constexpr int kRounds = 7, kLaterCalls = 10;
constexpr double kCallTarget = 30, kLockTarget = 20;

void report(const char* what, const tb::bench::Stats& call, const tb::bench::Stats& lock) {
  std::printf(
      "%s: per call median %.2f ms, p95 %.2f ms (target <= %.0f ms) %s; holding db median %.2f ms, "
      "p95 %.2f ms (target <= %.0f ms) %s\n",
      what, call.median, call.p95, kCallTarget, call.median <= kCallTarget ? "OK" : "OVER", lock.median,
      lock.p95, kLockTarget, lock.median <= kLockTarget ? "OK" : "OVER");
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-sync-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path downloads = dir / "downloads";
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(downloads / ("Album " + std::to_string(f)));
    for (int i = 0; i < kFilesPerFolder; ++i)
      std::ofstream(downloads / ("Album " + std::to_string(f)) /
                    ("track " + std::to_string(f * kFilesPerFolder + i) + ".flac"))
          << "x";
  }
  std::vector<tb::slsk::Transfer> list(kListed);
  for (int i = 0; i < kListed; ++i) {
    auto& t = list[i];
    t.id = std::to_string(i);
    t.username = "peer" + std::to_string(i % 97);
    t.size = 10'000'000;
    if (i < kCompleted) {
      // Spread over the tree, so the search walks all of it.
      const int n = (i * 7919) % (kFolders * kFilesPerFolder);
      t.filename =
          "Music\\Album " + std::to_string(n / kFilesPerFolder) + "\\track " + std::to_string(n) + ".flac";
      t.state = "Completed, Succeeded";
      t.bytes_transferred = t.size;
    } else {
      t.filename = "Music\\Wanted\\file " + std::to_string(i) + ".mp3";
      t.state = "InProgress";
    }
  }

  auto open_state = [&](int round) -> std::unique_ptr<tb::app::AppState> {
    auto conn = tb::db::open_database((dir / ("library-" + std::to_string(round) + ".db")).string());
    if (!conn) {
      std::fprintf(stderr, "open: %s\n", conn.error().full().c_str());
      return nullptr;
    }
    tb::app::AppConfig cfg;
    cfg.download_dir = downloads;
    tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                     std::make_shared<tb::player::ManualOutput>());
    // Where the daemon's completion events put the finished files.
    for (int i = 0; i < kCompleted; ++i) {
      const int n = (i * 7919) % (kFolders * kFilesPerFolder);
      const fs::path file = downloads / ("Album " + std::to_string(n / kFilesPerFolder)) /
                            ("track " + std::to_string(n) + ".flac");
      if (auto r = tb::db::note_download_file(*conn, list[i].id, file.string()); !r) {
        std::fprintf(stderr, "note: %s\n", r.error().full().c_str());
        return nullptr;
      }
    }
    return std::make_unique<tb::app::AppState>(std::move(cfg), std::move(*conn), std::move(player));
  };
  std::unique_ptr<tb::app::AppState> st;
  double held_ms = 0;
  tb::app::SyncHooks hooks;
  size_t pushed = 0, linked = 0;
  hooks.emit = [&](std::string_view, const tb::Json& payload) {
    pushed = payload.size();
    linked = 0;
    for (const auto& r : payload) linked += r["local_path"].is_string();
  };
  hooks.db_lock_held = [&](std::chrono::nanoseconds d) {
    held_ms = std::chrono::duration<double, std::milli>(d).count();
  };
  auto one_call = [&](std::vector<double>& calls, std::vector<double>& locks, std::vector<double>& cpu) {
    for (int i = kCompleted; i < kListed; ++i) {
      list[i].bytes_transferred += 4096;  // every download under way moves on
      list[i].average_speed = 1000.0 + i;
    }
    const auto listed_at = static_cast<int64_t>(tb::app::unix_ms_now());
    const double c0 = tb::bench::thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    tb::app::sync_transfers_with(*st, list, listed_at, hooks);
    calls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(tb::bench::thread_cpu_ms() - c0);
    locks.push_back(held_ms);
  };
  std::vector<double> first_call, first_lock, first_cpu, calls, locks, cpu;
  for (int round = 0; round < kRounds; ++round) {
    st = open_state(round);
    if (!st) return 1;
    one_call(first_call, first_lock, first_cpu);
    if (pushed != static_cast<size_t>(kListed) || linked != static_cast<size_t>(kCompleted)) {
      std::fprintf(stderr, "the first call pushed %zu rows (%zu with their files), not %d (%d)\n", pushed,
                   linked, kListed, kCompleted);
      return 1;
    }
    for (int r = 0; r < kLaterCalls; ++r) one_call(calls, locks, cpu);
  }
  report("sync_transfers, first call (2,000 new rows; p95 of 7 libraries is the slowest)", stats(first_call),
         stats(first_lock));
  report("sync_transfers, later calls (1,500 rows changed)", stats(calls), stats(locks));
  // On a busy machine the wall time also counts waiting for a core.
  std::printf(
      "  CPU time per call: first median %.2f ms, slowest %.2f ms; later median %.2f ms, p95 %.2f ms "
      "(target <= %.0f ms)\n",
      stats(first_cpu).median, stats(first_cpu).p95, stats(cpu).median, stats(cpu).p95, kCallTarget);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
