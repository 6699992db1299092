// Library match and playlist reads on a generated library of 100,000 tracks: a library match of 500
// search-result entries (target <= 50 ms), the tracks of a 5,000-entry playlist (target <= 50 ms) and
// of a smart playlist of three rules (target <= 50 ms). Prints median and p95 of each with its target;
// exits non-zero when a call fails or the match disagrees with one count per entry.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/library_gen.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/library_match.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/smart_rules.hpp"
#include "tb/core/db/track_queries.hpp"

using namespace tb::db;

namespace {

using tb::bench::kTracks;
using tb::bench::stats;
using tb::bench::Stats;

const std::vector<std::string> kGenres = {"Rock", "Jazz", "Pop", "Electronic", "Classical", "Folk"};

// Wall and CPU time of each run: on a busy machine the wall time also counts waiting for a core.
struct Runs {
  std::vector<double> wall, cpu;
};

template <typename F>
void time_run(Runs& runs, F&& f) {
  const double c0 = tb::bench::thread_cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  f();
  runs.cpu.push_back(tb::bench::thread_cpu_ms() - c0);
  runs.wall.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

void report(const char* what, const Runs& runs, double target) {
  const Stats s = stats(runs.wall), c = stats(runs.cpu);
  std::printf("%s: median %.2f ms, p95 %.2f ms (target median <= %.0f ms) %s\n", what, s.median, s.p95,
              target, s.median <= target ? "ok" : "MISSED");
  std::printf("  CPU time only: median %.2f ms, p95 %.2f ms (target median <= %.0f ms) %s\n", c.median, c.p95,
              target, c.median <= target ? "ok" : "MISSED");
}

// Search-result entries as the page derives them: half are titles from the library in another letter
// case (some with the artist, some with another artist), half are titles the library does not hold.
std::vector<TitleQuery> search_entries(Connection& c) {
  std::mt19937 rng(99);
  std::vector<TitleQuery> out;
  for (int i = 0; i < 500; ++i) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % kTracks);
    auto t = get_track(c, id);
    TitleQuery q;
    if (i % 2 == 0 && t.ok() && *t) {
      q.title = (*t)->title;
      for (char& ch : q.title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (i % 4 == 0) q.artist = (*t)->artist;
      if (i % 8 == 0) q.artist = "Nobody In Particular";
    } else {
      q.title = "Unheard Song " + std::to_string(rng());
      if (i % 3 == 0) q.artist = "Artist " + std::to_string(i);
    }
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-bench-editing-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  int rc = 0;
  {
    auto c = open_database(dir + "/library.db");
    if (!c.ok()) {
      std::fprintf(stderr, "open: %s\n", c.error().full().c_str());
      return 1;
    }
    if (!tb::bench::generate_library(*c, tb::bench::LibraryShape{4242, kGenres, false, true})) return 1;

    // Library match: one pass per batch, checked against one count per entry.
    const auto entries = search_entries(*c);
    std::vector<bool> got;
    Runs match_ms;
    for (int run = 0; run < 15; ++run) {
      time_run(match_ms, [&] {
        auto r = match_titles(*c, entries);
        if (!r.ok()) {
          std::fprintf(stderr, "match: %s\n", r.error().full().c_str());
          rc = 1;
        } else {
          got = *r;
        }
      });
    }
    size_t hits = 0;
    for (size_t i = 0; i < entries.size() && !got.empty(); ++i) {
      auto one = count_title_matches(*c, entries[i].title, entries[i].artist);
      if (!one.ok() || *one != got[i]) {
        std::fprintf(stderr, "match disagrees with the count for entry %zu\n", i);
        rc = 1;
      }
      hits += got[i];
    }
    report("library_match_batch, 500 entries over 100000 tracks (15 runs)", match_ms, 50);
    std::printf("  (%zu of 500 entries matched)\n", hits);

    // A plain playlist of 5,000 entries.
    auto pid = insert_playlist(*c, "big");
    if (!pid.ok()) return 1;
    {
      auto tx = Transaction::begin(*c);
      if (!tx.ok()) return 1;
      for (int i = 0; i < 5000; ++i) {
        if (!append_playlist_track(*c, *pid, 1 + (static_cast<int64_t>(i) * 19) % kTracks).ok()) return 1;
      }
      if (!tx->commit().ok()) return 1;
    }
    Runs plain_ms;
    size_t plain_n = 0;
    for (int run = 0; run < 15; ++run) {
      time_run(plain_ms, [&] {
        auto r = playlist_tracks_query(*c, *pid, 2000);
        if (!r.ok()) {
          std::fprintf(stderr, "playlist: %s\n", r.error().full().c_str());
          rc = 1;
        } else {
          plain_n = r->size();
        }
      });
    }
    report("playlist_tracks, 5000-entry playlist (15 runs)", plain_ms, 50);
    std::printf("  (%zu tracks)\n", plain_n);

    // A smart playlist of three rules, as the rule editor writes them.
    auto sid =
        insert_smart_playlist(*c, "smart",
                              R"({"match":"all","rules":[{"field":"genre","op":"contains","value":"rock"},)"
                              R"({"field":"rating","op":"gt","value":"2"},)"
                              R"({"field":"date_added","op":"gt","value":"365d"}]})");
    if (!sid.ok()) return 1;
    Runs smart_ms;
    size_t smart_n = 0;
    for (int run = 0; run < 15; ++run) {
      time_run(smart_ms, [&] {
        auto r = playlist_tracks_query(*c, *sid, 2000);
        if (!r.ok()) {
          std::fprintf(stderr, "smart playlist: %s\n", r.error().full().c_str());
          rc = 1;
        } else {
          smart_n = r->size();
        }
      });
    }
    report("smart_playlist_tracks, three rules (15 runs)", smart_ms, 50);
    std::printf("  (%zu tracks)\n", smart_n);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
