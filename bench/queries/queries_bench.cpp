// Query speed on a generated library of 100,000 tracks and 8,000 albums: 1,000 mixed advanced-search
// lines (target p95 <= 10 ms), the album list (target <= 100 ms) and the full health report (target
// <= 300 ms). Prints median and p95 of each with its target; exits non-zero when a query fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/library_gen.hpp"
#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/health.hpp"

using namespace tb::db;

namespace {

using tb::bench::kAlbums;
using tb::bench::kFormats;
using tb::bench::kTracks;
using tb::bench::kWords;
using tb::bench::Stats;
using tb::bench::stats;
using tb::bench::thread_cpu_ms;

// Builds a throwaway library in a temporary folder, then times three kinds of read on it through
// one connection. Each timed call goes through time_ms, which returns the wall time and leaves the
// CPU time in a shared variable, and the collected figures go to report. Failures inside the timed
// lambdas are carried out in rc, which becomes the exit code, while a missed target is only
// printed.
const std::vector<std::string> kGenres = {"Rock", "Jazz",  "Pop",   "Electronic", "Classical", "Hip-Hop",
                                          "Folk", "Blues", "Metal", "Soul",       "Reggae",    "Country"};
const tb::bench::LibraryShape kShape{12345, kGenres, true, false};

// The fixed seed makes one build produce the same lines on every run, so two runs can be compared.
// Line i is of kind i % 10, and main relies on that order for its figures per kind.
std::vector<std::string> mixed_queries() {
  std::mt19937 rng(777);
  std::vector<std::string> q;
  auto w = [&] { return kWords[rng() % kWords.size()]; };
  // Each case adds exactly one line, so the loop stops after i = 999 with 100 lines of each kind.
  for (int i = 0; q.size() < 1000; ++i) {
    switch (i % 10) {
      case 0:
        q.push_back(w());
        break;
      case 1:
        q.push_back(w() + " " + w().substr(0, 3));
        break;  // typing: last word a prefix
      case 2:
        q.push_back(w() + " year:" + std::to_string(1960 + rng() % 50) + ".." +
                    std::to_string(2000 + rng() % 25));
        break;
      case 3:
        q.push_back("artist:\"artist " + w() + "\"");
        break;
      case 4:
        // The rating bound runs from 0 to 5.
        q.push_back("genre:" + kGenres[rng() % kGenres.size()] + " rating:>=" + std::to_string(rng() % 6));
        break;
      case 5:
        q.push_back(w() + " loved:yes");
        break;
      case 6:
        q.push_back("last_played:30d format:" + kFormats[rng() % kFormats.size()]);
        break;
      case 7:
        q.push_back(w() + " " + w() + " " + w());
        break;
      case 8:
        q.push_back("album:" + w() + " " + w());
        break;
      case 9:
        q.push_back(w().substr(0, 2));
        break;
    }
  }
  return q;
}

// The CPU time of the last timed call: on a busy machine the wall time also counts waiting for a core.
double g_last_cpu_ms = 0;

// Runs f once. The CPU figure is overwritten by the next call, so a caller must copy g_last_cpu_ms
// before timing anything else.
template <typename F>
double time_ms(F&& f) {
  double c0 = thread_cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  f();
  g_last_cpu_ms = thread_cpu_ms() - c0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, const Stats& s, double target, bool on_p95) {
  double figure = on_p95 ? s.p95 : s.median;
  std::printf("%s: median %.2f ms, p95 %.2f ms (target %s <= %.0f ms) %s\n", what, s.median, s.p95,
              on_p95 ? "p95" : "median", target, figure <= target ? "ok" : "MISSED");
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-bench-queries-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so dir must be copied from tmpl
  // after this call.
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;
  int rc = 0;
  {
    // The connection lives in this inner block so that it is gone before the folder is removed
    // below.
    auto c = open_database(dir + "/library.db");
    if (!c.ok()) {
      std::fprintf(stderr, "open: %s\n", c.error().full().c_str());
      return 1;
    }
    double gen = time_ms([&] {
      if (!tb::bench::generate_library(*c, kShape)) rc = 1;
    });
    if (rc) return rc;
    std::printf("generated %d tracks, %d albums in %.0f ms\n", kTracks, kAlbums, gen);

    auto queries = mixed_queries();
    std::vector<double> search_ms, search_cpu_ms;
    size_t hits = 0;
    for (const auto& q : queries) {
      search_ms.push_back(time_ms([&] {
        // A failing query is reported and sets rc, but its time is still stored, which keeps
        // search_ms in step with queries.
        auto r = advanced_search_query(*c, q, 100);
        if (!r.ok()) {
          std::fprintf(stderr, "search [%s]: %s\n", q.c_str(), r.error().full().c_str());
          rc = 1;
        } else {
          hits += r->size();
        }
      }));
      search_cpu_ms.push_back(g_last_cpu_ms);
    }
    report("advanced search, 1000 mixed queries, limit 100", stats(search_ms), 10, true);
    report("advanced search, same queries, CPU time only", stats(search_cpu_ms), 10, true);
    // Per kind of line (the set cycles through ten kinds), to see where the time goes.
    for (size_t k = 0; k < 10; ++k) {
      std::vector<double> part;
      // For k = 3 this takes entries 3, 13 and so on up to 993, the 100 timings of the artist
      // lines.
      for (size_t i = k; i < search_ms.size(); i += 10) part.push_back(search_ms[i]);
      auto s = stats(part);
      std::printf("  like [%s]: median %.2f ms, p95 %.2f ms\n", queries[k].c_str(), s.median, s.p95);
    }
    std::printf("  (%zu tracks returned in all)\n", hits);

    std::vector<double> album_ms, health_ms, album_cpu_ms, health_cpu_ms;
    size_t albums = 0, issues = 0;
    // With 15 runs one slow call hardly moves the median, which is the figure judged here. The
    // counts printed later are those of the last run that succeeded.
    for (int i = 0; i < 15; ++i) {
      album_ms.push_back(time_ms([&] {
        auto r = album_list_query(*c);
        if (!r.ok())
          rc = 1;
        else
          albums = r->size();
      }));
      album_cpu_ms.push_back(g_last_cpu_ms);
      health_ms.push_back(time_ms([&] {
        auto r = library_health_report(*c);
        if (!r.ok())
          rc = 1;
        else
          issues = r->size();
      }));
      health_cpu_ms.push_back(g_last_cpu_ms);
    }
    report("album list (15 runs)", stats(album_ms), 100, false);
    report("album list, CPU time only", stats(album_cpu_ms), 100, false);
    std::printf("  (%zu albums)\n", albums);
    report("health report (15 runs)", stats(health_ms), 300, false);
    report("health report, CPU time only", stats(health_cpu_ms), 300, false);
    std::printf("  (%zu issues)\n", issues);
  }
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed leaves the exit code as
  // it is.
  std::filesystem::remove_all(dir, ec);
  return rc;
}
