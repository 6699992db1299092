// Browse and search commands through the command table with JSON arguments and replies, on a generated
// library of 100,000 tracks: search_tracks (target p95 <= 10 ms), search_advanced (p95 <= 30 ms),
// list_albums, list_genres, folder_children and duplicates (each <= 200 ms per call, p95), and read_art of
// a 1500 x 1500 JPEG, first call (<= 60 ms) and cached (<= 2 ms). Each reply is also written as JSON text,
// as the shell does. Exits non-zero when a command fails.
#include <stdlib.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/library_gen.hpp"
#include "tb/app/command.hpp"
#include "tb/app/library/image_codec.hpp"
#include "tb/app/state.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

using tb::Json;
namespace fs = std::filesystem;

namespace {

using tb::bench::kAlbums;
using tb::bench::kTracks;
using tb::bench::kWords;
using tb::bench::Stats;
using tb::bench::stats;
using tb::bench::thread_cpu_ms;

// Genres with separators, so the genre list has tags to split.
const tb::bench::LibraryShape kShape{4242,
                                     {"Rock", "Jazz", "Pop; Rock", "Electronic/Dance", "Classical", "Hip-Hop",
                                      "Folk", "Blues", "Metal", "Soul / R&B", "Reggae", "Country"},
                                     false,
                                     true};

int g_failures = 0;
// CPU time of the calling thread for each timed call, beside the wall time: on a loaded machine the
// wall figures mostly measure waiting for a core.
std::vector<double> g_cpu;

// One dispatcher call with the reply written as JSON text, timed.
double call_ms(const std::shared_ptr<tb::app::AppState>& st, const char* name, const Json& args,
               size_t* items) {
  const tb::app::Command* c = tb::app::find_command(name);
  const double c0 = thread_cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  tb::app::Call call{nullptr, c->name, args, false, st};
  auto r = tb::app::run_command(*c, call);
  std::string text = r.ok() ? r->dump() : std::string();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  g_cpu.push_back(thread_cpu_ms() - c0);
  if (!r.ok()) {
    std::fprintf(stderr, "%s %s: %s\n", name, args.dump().c_str(), r.error().full().c_str());
    ++g_failures;
  } else if (items) {
    *items += r->is_array() ? r->size() : 1;
  }
  return ms;
}

// Prints the wall figures and the CPU figures of the calls timed since the last report.
void report(const char* what, const Stats& s, double target, size_t items) {
  Stats cpu = stats(g_cpu);
  g_cpu.clear();
  std::printf(
      "%s: median %.2f ms, p95 %.2f ms (target p95 <= %.0f ms) %s; cpu median %.2f ms, p95 %.2f ms [%zu "
      "items]\n",
      what, s.median, s.p95, target, s.p95 <= target ? "ok" : "MISSED", cpu.median, cpu.p95, items);
}

// A 1500 x 1500 colour picture with detail (gradients and a pattern), encoded by our JPEG encoder.
std::string big_jpeg(int seed) {
  tb::app::image::Picture p{1500, 1500, 3, 8, {}};
  p.data.resize(p.row_bytes() * p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* px = p.data.data() + (size_t(y) * p.width + x) * 3;
      px[0] = uint8_t(x * 255 / 1500);
      px[1] = uint8_t(y * 255 / 1500);
      px[2] = uint8_t(((x / 7) ^ (y / 5) ^ uint32_t(seed)) * 37);
    }
  auto e = tb::app::image::encode(p, tb::app::image::Format::Jpeg);
  return e.ok() ? *e : std::string();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-browse-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  auto conn = tb::db::open_database((root / "Tambrel" / "library.db").string());
  if (!conn.ok()) {
    std::fprintf(stderr, "open: %s\n", conn.error().full().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!tb::bench::generate_library(*conn, kShape)) return 1;
  std::printf("generated %d tracks, %d albums in %.0f ms\n", kTracks, kAlbums,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                   std::make_shared<tb::player::ManualOutput>());
  auto st = std::make_shared<tb::app::AppState>(tb::app::AppConfig{}, std::move(*conn), std::move(player));

  std::mt19937 rng(99);
  auto w = [&] { return kWords[rng() % kWords.size()]; };

  {  // quick search: one word, two words as a phrase, an artist name; limits as the interface uses them
    std::vector<double> ms;
    size_t items = 0;
    for (int i = 0; i < 600; ++i) {
      std::string q = i % 3 == 0 ? w() : i % 3 == 1 ? w() + " " + w() : "artist " + w();
      uint32_t limit = i % 2 ? 200 : 10;
      ms.push_back(call_ms(st, "search_tracks", Json{{"query", q}, {"limit", limit}}, &items));
    }
    report("search_tracks, 600 phrases, limits 10 and 200", stats(ms), 10, items);
  }
  {  // advanced search: the search page's and pop-up's limits
    std::vector<double> ms;
    size_t items = 0;
    for (int i = 0; i < 600; ++i) {
      std::string q;
      switch (i % 6) {
        case 0:
          q = w();
          break;
        case 1:
          q = w() + " " + w().substr(0, 3);
          break;
        case 2:
          q = w() + " year:" + std::to_string(1960 + rng() % 40) + ".." + std::to_string(2000 + rng() % 25);
          break;
        case 3:
          q = "genre:rock rating:>=" + std::to_string(rng() % 6) + " " + w();
          break;
        case 4:
          q = "artist:\"artist " + w() + "\"";
          break;
        case 5:
          q = w().substr(0, 2);
          break;
      }
      ms.push_back(call_ms(st, "search_advanced", Json{{"query", q}, {"limit", i % 2 ? 100 : 40}}, &items));
    }
    report("search_advanced, 600 mixed lines, limits 40 and 100", stats(ms), 30, items);
  }
  struct Whole {
    const char* name;
    Json args;
    const char* label;
  } wholes[] = {
      {"list_albums", Json::object(), "list_albums, 8000 albums"},
      {"list_genres", Json::object(), "list_genres over every track"},
      {"folder_children", Json{{"parent", "/home/user/Music"}}, "folder_children of the music folder"},
      {"duplicates", Json::object(), "duplicates"},
  };
  for (const auto& c : wholes) {
    std::vector<double> ms;
    size_t items = 0;
    call_ms(st, c.name, c.args, nullptr);  // warm the page cache
    g_cpu.clear();
    for (int i = 0; i < 15; ++i) ms.push_back(call_ms(st, c.name, c.args, &items));
    report(c.label, stats(ms), 200, items / 15);
  }

  {  // read_art: first call per file (decode, scale, encode, write, serve), then the cached thumbnail
    const fs::path artwork = root / "Tambrel" / "artwork";
    fs::create_directories(artwork);
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) {
      std::string name = (artwork / (std::to_string(i) + ".jpg")).string();
      if (!tb::fs::write_file_atomic(name, big_jpeg(i), 0644).ok()) return 1;
      files.push_back(name);
    }
    std::vector<double> first, cached;
    g_cpu.clear();
    for (const auto& f : files) first.push_back(call_ms(st, "read_art", Json{{"path", f}}, nullptr));
    report("read_art first call, 1500x1500 JPEG", stats(first), 60, files.size());
    for (int i = 0; i < 200; ++i)
      cached.push_back(call_ms(st, "read_art", Json{{"path", files[i % files.size()]}}, nullptr));
    report("read_art cached thumbnail", stats(cached), 2, cached.size());
  }
  std::error_code ec;
  if (std::getenv("TB_BENCH_KEEP"))  // leave the library for a look with the sqlite3 shell
    std::printf("kept %s\n", root.c_str());
  else
    fs::remove_all(root, ec);
  return g_failures ? 1 : 0;
}
