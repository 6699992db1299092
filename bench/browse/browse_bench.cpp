// Browse and search commands through the command table with JSON arguments and replies, on a generated
// library of 100,000 tracks: search_tracks (target p95 <= 10 ms), search_advanced (p95 <= 30 ms),
// list_albums, list_genres, folder_children and duplicates (each <= 200 ms per call, p95), and read_art of
// a 1500 x 1500 JPEG, first call (<= 60 ms) and cached (<= 2 ms). Each reply is also written as JSON text,
// as the shell does. Exits non-zero when a command fails.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <time.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/library/image_codec.hpp"
#include "tb/app/state.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

using tb::Json;
namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 100000;
constexpr int kAlbums = 8000;
constexpr int kArtists = 2500;

const std::vector<std::string> kWords = {
    "love",  "night", "blue",   "train",  "river", "fire",  "dream", "heart", "city",   "light",   "rain",  "song",
    "moon",  "road",  "summer", "dance",  "time",  "gold",  "shadow", "storm", "home",  "star",    "ocean", "wind",
    "stone", "glass", "silver", "winter", "angel", "ghost", "paper", "echo",  "sugar", "velvet", "thunder", "honey"};
const std::vector<std::string> kGenres = {"Rock", "Jazz", "Pop; Rock", "Electronic/Dance", "Classical", "Hip-Hop",
                                          "Folk", "Blues", "Metal", "Soul / R&B", "Reggae", "Country"};
const std::vector<std::string> kFormats = {"FLAC", "MP3", "AAC", "OGG", "OPUS", "WAV"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    std::string w = kWords[rng() % kWords.size()];
    if (rng() % 2) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    s += w;
  }
  return s;
}

bool ok(const tb::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().full().c_str());
  return s.ok();
}

bool generate(tb::db::Connection& c) {
  std::mt19937 rng(4242);
  auto tx = tb::db::Transaction::begin(c);
  if (!tx.ok()) return false;
  std::vector<std::string> artists, albums, album_artist;
  for (int a = 0; a < kArtists; ++a) artists.push_back("Artist " + words(rng, 1) + " " + std::to_string(a));
  auto ins_artist = c.prepare("INSERT INTO artists(name) VALUES (?1)");
  auto ins_album = c.prepare("INSERT INTO albums(title, artist, year) VALUES (?1, ?2, ?3)");
  auto ins_track = c.prepare(
      "INSERT INTO tracks(path, title, artist, album, album_artist, track_no, disc_no, duration_ms, format, year, "
      "genre, art_path, date_added, rating) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!ins_artist.ok() || !ins_album.ok() || !ins_track.ok()) return false;
  for (const auto& a : artists) {
    (void)ins_artist->reset();
    if (!ok(ins_artist->bind(1, a), "bind") || !ok(ins_artist->run(), "artist")) return false;
  }
  for (int b = 0; b < kAlbums; ++b) {
    albums.push_back(words(rng, 1 + static_cast<int>(rng() % 3)) + " " + std::to_string(b));
    album_artist.push_back(b % 20 == 0 ? "Various Artists" : artists[rng() % artists.size()]);
    (void)ins_album->reset();
    if (!ok(ins_album->bind(1, albums.back()), "bind") || !ok(ins_album->bind(2, album_artist.back()), "bind") ||
        !ok(ins_album->bind(3, static_cast<int64_t>(1960 + rng() % 65)), "bind") || !ok(ins_album->run(), "album"))
      return false;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int i = 0; i < kTracks; ++i) {
    int b = i % kAlbums;
    auto& st = *ins_track;
    (void)st.reset();
    std::string artist = album_artist[b] == "Various Artists" ? artists[rng() % artists.size()] : album_artist[b];
    tb::Status s;
    auto b_ = [&](int idx, auto v) {
      if (s.ok()) s = st.bind(idx, v);
    };
    // One track in 100 is a second copy of an earlier one (same title, artist and album, other case).
    std::string title = words(rng, 1 + static_cast<int>(rng() % 4));
    b_(1, "/home/user/Music/" + album_artist[b] + "/" + albums[b] + "/" + std::to_string(i) + ".flac");
    b_(2, i % 100 == 99 ? std::string("Copy ") + std::to_string(i - 1) : title);
    b_(3, artist);
    b_(4, albums[b]);
    b_(5, album_artist[b]);
    b_(6, static_cast<int64_t>(i / kAlbums + 1));
    b_(7, static_cast<int64_t>(120000 + rng() % 300000));
    b_(8, kFormats[rng() % kFormats.size()]);
    b_(9, static_cast<int64_t>(1960 + rng() % 65));
    b_(10, kGenres[rng() % kGenres.size()]);
    b_(11, "/art/" + std::to_string(b) + ".jpg");
    b_(12, now - static_cast<int64_t>(rng() % (3 * 365 * 86400)));
    b_(13, static_cast<int64_t>(rng() % 6));
    if (!ok(s, "bind") || !ok(st.run(), "track")) return false;
  }
  if (!ok(c.exec("UPDATE tracks SET title = 'copy ' || substr(title, 6) WHERE title LIKE 'Copy %' AND id % 2 = 0"),
          "copies"))
    return false;
  return ok(tx->commit(), "commit");
}

struct Stats {
  double median, p95;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double f) { return ms[std::min(ms.size() - 1, static_cast<size_t>(f * double(ms.size())))]; };
  return {at(0.5), at(0.95)};
}

int g_failures = 0;
// CPU time of the calling thread for each timed call, beside the wall time: on a loaded machine the
// wall figures mostly measure waiting for a core.
std::vector<double> g_cpu;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// One dispatcher call with the reply written as JSON text, timed.
double call_ms(const std::shared_ptr<tb::app::AppState>& st, const char* name, const Json& args, size_t* items) {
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
  std::printf("%s: median %.2f ms, p95 %.2f ms (target p95 <= %.0f ms) %s; cpu median %.2f ms, p95 %.2f ms [%zu items]\n",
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
  if (!generate(*conn)) return 1;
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
        case 0: q = w(); break;
        case 1: q = w() + " " + w().substr(0, 3); break;
        case 2: q = w() + " year:" + std::to_string(1960 + rng() % 40) + ".." + std::to_string(2000 + rng() % 25); break;
        case 3: q = "genre:rock rating:>=" + std::to_string(rng() % 6) + " " + w(); break;
        case 4: q = "artist:\"artist " + w() + "\""; break;
        case 5: q = w().substr(0, 2); break;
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
    for (int i = 0; i < 200; ++i) cached.push_back(call_ms(st, "read_art", Json{{"path", files[i % files.size()]}}, nullptr));
    report("read_art cached thumbnail", stats(cached), 2, cached.size());
  }
  std::error_code ec;
  if (std::getenv("TB_BENCH_KEEP"))  // leave the library for a look with the sqlite3 shell
    std::printf("kept %s\n", root.c_str());
  else
    fs::remove_all(root, ec);
  return g_failures ? 1 : 0;
}
