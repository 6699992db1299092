// Library writes at scan scale: 50,000 track upserts, each with its album and artist get-or-create,
// once batched as the scan writes them (a transaction per 1,000 tracks, the rows of 25 tracks upserted
// by one statement, then each track's album and artist rows) and once with every statement committing
// on its own, one track after another. Prints tracks per second for both, and the time the start's check
// of the library file (SQLite's quick check) takes over the batched library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"

using namespace tb::db;

namespace {

constexpr int kTracks = 50000;
constexpr int kPerTransaction = 1000;
constexpr int kPerStatement = 25;  // the scan's group of files
constexpr double kTargetBatched = 20000.0;
constexpr double kTargetCheckMs = 500.0;  // what the start spends making sure the file is not damaged

NewTrack make(int i) {
  NewTrack t;
  t.path = "/home/user/Music/Artist " + std::to_string(i / 120) + "/Album " + std::to_string(i / 12) + "/" +
           std::to_string(i % 12 + 1) + " Song " + std::to_string(i) + ".flac";
  t.title = "Song " + std::to_string(i);
  t.artist = "Artist " + std::to_string(i / 120);
  t.album = "Album " + std::to_string(i / 12);
  t.album_artist = t.artist;
  t.track_no = static_cast<uint32_t>(i % 12 + 1);
  t.disc_no = 1;
  t.duration_ms = 180000 + static_cast<uint64_t>(i % 1000);
  t.sample_rate = 44100;
  t.bit_depth = 16;
  t.channels = 2;
  t.bitrate_kbps = 900;
  t.format = "FLAC";
  t.year = 1990 + static_cast<uint32_t>(i % 30);
  t.genre = "Genre " + std::to_string(i % 20);
  t.file_size = 30000000;
  t.mtime = 1700000000 + i;
  t.rg_track_gain = -7.5;
  t.rg_track_peak = 0.98;
  return t;
}

// The album and artist rows of one track, after its row.
bool finish_one(Connection& c, const NewTrack& t) {
  return get_or_create_album(c, *t.album, t.album_artist).ok() && get_or_create_artist(c, *t.artist).ok() &&
         get_or_create_artist(c, *t.album_artist).ok();
}

bool import_one(Connection& c, const NewTrack& t) {
  return upsert_track(c, t).ok() && finish_one(c, t);
}

// Tracks [i, end) as the scan writes a group of files: the rows together, then album and artists.
bool import_group(Connection& c, int i, int end) {
  std::vector<NewTrack> group;
  for (int k = i; k < end; ++k) group.push_back(make(k));
  std::vector<const NewTrack*> rows;
  for (const auto& t : group) rows.push_back(&t);
  if (!upsert_tracks(c, rows).ok()) return false;
  for (const auto& t : group)
    if (!finish_one(c, t)) return false;
  return true;
}

struct Rate {
  double wall = -1;  // tracks per second of elapsed time (the figure)
  double cpu = -1;   // tracks per second of this process's CPU time (context on a busy machine)
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Tracks per second; negative values on failure.
Rate run(const std::string& path, bool batched) {
  auto c = open_database(path);
  if (!c.ok()) {
    std::fprintf(stderr, "open: %s\n", c.error().full().c_str());
    return {};
  }
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_seconds();
  for (int i = 0; i < kTracks;) {
    if (batched) {
      auto tx = Transaction::begin(*c);
      if (!tx.ok()) return {};
      for (const int end = std::min(kTracks, i + kPerTransaction); i < end;) {
        const int group_end = std::min(end, i + kPerStatement);
        if (!import_group(*c, i, group_end)) return {};
        i = group_end;
      }
      if (!tx->commit().ok()) return {};
    } else {
      if (!import_one(*c, make(i++))) return {};
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {kTracks / secs, kTracks / (cpu_seconds() - cpu_start)};
}

// Milliseconds of check_library_file over the library at `path` (opened afresh, so it reads from the
// page cache as a start does after the last run); negative on failure.
double check_ms(const std::string& path) {
  auto c = open_database(path);
  if (!c.ok()) return -1;
  auto start = std::chrono::steady_clock::now();
  if (!check_library_file(*c).ok()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// An optional argument "batched" or "unbatched" runs that half alone (for profiling).
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-db-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir(tmpl);
  Rate batched{0, 0}, unbatched{0, 0};
  double check = 0;
  if (only != "unbatched") {
    batched = run((dir / "batched.db").string(), true);
    check = check_ms((dir / "batched.db").string());
  }
  if (only != "batched") unbatched = run((dir / "unbatched.db").string(), false);
  fs::remove_all(dir);
  if (batched.wall < 0 || unbatched.wall < 0 || check < 0) {
    std::printf("tb-bench-db: a write failed\n");
    return 1;
  }
  if (only != "unbatched") {
    std::printf("db upsert batched: %.0f tracks/s (target >= %.0f tracks/s) %s; %.0f tracks per CPU second\n",
                batched.wall, kTargetBatched, batched.wall >= kTargetBatched ? "MET" : "MISSED", batched.cpu);
  }
  if (only != "unbatched") {
    std::printf("db start check: %.0f ms over %d tracks (target <= %.0f ms) %s\n", check, kTracks,
                kTargetCheckMs, check <= kTargetCheckMs ? "MET" : "MISSED");
  }
  if (only != "batched") {
    std::printf(
        "db upsert unbatched: %.0f tracks/s (no target; one commit per statement); %.0f tracks per CPU "
        "second\n",
        unbatched.wall, unbatched.cpu);
  }
  return 0;
}
