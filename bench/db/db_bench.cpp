// Library writes at scan scale: 50,000 track upserts, each with its artist and album get-or-create,
// once batched (a transaction per 1,000 tracks, a savepoint per track, as the scan does) and once with
// every statement committing on its own. Prints tracks per second for both.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"

using namespace tb::db;

namespace {

constexpr int kTracks = 50000;
constexpr int kPerTransaction = 1000;
constexpr double kTargetBatched = 20000.0;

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

bool import_one(Connection& c, const NewTrack& t) {
  return get_or_create_artist(c, *t.artist).ok() && get_or_create_album(c, *t.album, t.album_artist).ok() &&
         upsert_track(c, t).ok();
}

// Tracks per second, or a negative value on failure.
double run(const std::string& path, bool batched) {
  auto c = open_database(path);
  if (!c.ok()) {
    std::fprintf(stderr, "open: %s\n", c.error().full().c_str());
    return -1;
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTracks;) {
    if (batched) {
      auto tx = Transaction::begin(*c);
      if (!tx.ok()) return -1;
      for (int end = std::min(kTracks, i + kPerTransaction); i < end; ++i) {
        auto sp = Savepoint::begin(*c);
        if (!sp.ok() || !import_one(*c, make(i)) || !sp->release().ok()) return -1;
      }
      if (!tx->commit().ok()) return -1;
    } else {
      if (!import_one(*c, make(i++))) return -1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kTracks / secs;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-db-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir(tmpl);
  double batched = run((dir / "batched.db").string(), true);
  double unbatched = run((dir / "unbatched.db").string(), false);
  fs::remove_all(dir);
  if (batched < 0 || unbatched < 0) {
    std::printf("tb-bench-db: a write failed\n");
    return 1;
  }
  std::printf("db upsert batched: %.0f tracks/s (target >= %.0f tracks/s) %s\n", batched, kTargetBatched,
              batched >= kTargetBatched ? "MET" : "MISSED");
  std::printf("db upsert unbatched: %.0f tracks/s (no target; one commit per statement)\n", unbatched);
  return 0;
}
