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

#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/health.hpp"

using namespace tb::db;

namespace {

constexpr int kTracks = 100000;
constexpr int kAlbums = 8000;
constexpr int kArtists = 2500;

const std::vector<std::string> kWords = {
    "love",  "night", "blue",   "train", "river", "fire",  "dream", "heart", "city",  "light", "rain",  "song",
    "moon",  "road",  "summer", "dance", "time",  "gold",  "shadow", "storm", "home",  "star",  "ocean", "wind",
    "stone", "glass", "silver", "winter", "angel", "ghost", "paper", "echo",  "sugar", "velvet", "thunder", "honey"};
const std::vector<std::string> kGenres = {"Rock", "Jazz", "Pop", "Electronic", "Classical", "Hip-Hop", "Folk",
                                          "Blues", "Metal", "Soul", "Reggae", "Country"};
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

bool generate(Connection& c) {
  std::mt19937 rng(12345);
  auto tx = Transaction::begin(c);
  if (!tx.ok()) return false;
  std::vector<std::string> artists, albums, album_artist;
  for (int a = 0; a < kArtists; ++a) artists.push_back("Artist " + words(rng, 1) + " " + std::to_string(a));
  auto ins_artist = c.prepare("INSERT INTO artists(name) VALUES (?1)");
  auto ins_album = c.prepare("INSERT INTO albums(title, artist, year) VALUES (?1, ?2, ?3)");
  auto ins_track = c.prepare(
      "INSERT INTO tracks(path, title, artist, album, album_artist, track_no, disc_no, duration_ms, format, year, "
      "genre, art_path, date_added, last_played, play_count, rating, loved, sort_album) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  if (!ins_artist.ok() || !ins_album.ok() || !ins_track.ok()) return false;
  for (const auto& a : artists) {
    (void)ins_artist->reset();
    if (!ok(ins_artist->bind(1, a), "bind") || !ok(ins_artist->run(), "artist")) return false;
  }
  for (int b = 0; b < kAlbums; ++b) {
    albums.push_back(words(rng, 1 + static_cast<int>(rng() % 3)) + " " + std::to_string(b));
    // One album in twenty is a compilation.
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
    bool gaps = rng() % 50 == 0;  // some tracks the health report flags
    tb::Status s;
    auto b_ = [&](int idx, auto v) {
      if (s.ok()) s = st.bind(idx, v);
    };
    b_(1, "/home/user/Music/" + album_artist[b] + "/" + albums[b] + "/" + std::to_string(i) + ".flac");
    b_(2, (rng() % 100 == 0 ? std::string("Track ") : std::string()) + words(rng, 1 + static_cast<int>(rng() % 4)));
    b_(3, gaps ? std::optional<std::string>() : std::optional<std::string>(artist));
    b_(4, albums[b]);
    b_(5, album_artist[b]);
    b_(6, static_cast<int64_t>(i / kAlbums + 1));
    b_(7, static_cast<int64_t>(gaps ? 0 : 120000 + rng() % 300000));
    b_(8, kFormats[rng() % kFormats.size()]);
    b_(9, gaps ? std::optional<int64_t>() : std::optional<int64_t>(1960 + rng() % 65));
    b_(10, gaps ? std::optional<std::string>() : std::optional<std::string>(kGenres[rng() % kGenres.size()]));
    b_(11, rng() % 10 == 0 ? std::optional<std::string>() : std::optional<std::string>("/art/" + std::to_string(b) + ".jpg"));
    b_(12, now - static_cast<int64_t>(rng() % (3 * 365 * 86400)));
    b_(13, rng() % 3 == 0 ? std::optional<int64_t>(now - static_cast<int64_t>(rng() % (90 * 86400))) : std::nullopt);
    b_(14, static_cast<int64_t>(rng() % 50));
    b_(15, static_cast<int64_t>(rng() % 6));
    b_(16, static_cast<int64_t>(rng() % 10 == 0));
    b_(17, rng() % 5 == 0 ? std::optional<std::string>(albums[b]) : std::nullopt);
    if (!ok(s, "bind") || !ok(st.run(), "track")) return false;
  }
  return ok(tx->commit(), "commit");
}

std::vector<std::string> mixed_queries() {
  std::mt19937 rng(777);
  std::vector<std::string> q;
  auto w = [&] { return kWords[rng() % kWords.size()]; };
  for (int i = 0; q.size() < 1000; ++i) {
    switch (i % 10) {
      case 0: q.push_back(w()); break;
      case 1: q.push_back(w() + " " + w().substr(0, 3)); break;  // typing: last word a prefix
      case 2: q.push_back(w() + " year:" + std::to_string(1960 + rng() % 50) + ".." + std::to_string(2000 + rng() % 25)); break;
      case 3: q.push_back("artist:\"artist " + w() + "\""); break;
      case 4: q.push_back("genre:" + kGenres[rng() % kGenres.size()] + " rating:>=" + std::to_string(rng() % 6)); break;
      case 5: q.push_back(w() + " loved:yes"); break;
      case 6: q.push_back("last_played:30d format:" + kFormats[rng() % kFormats.size()]); break;
      case 7: q.push_back(w() + " " + w() + " " + w()); break;
      case 8: q.push_back("album:" + w() + " " + w()); break;
      case 9: q.push_back(w().substr(0, 2)); break;
    }
  }
  return q;
}

struct Stats {
  double median, p95;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double f) { return ms[std::min(ms.size() - 1, static_cast<size_t>(f * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.95)};
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU time of the last timed call: on a busy machine the wall time also counts waiting for a core.
double g_last_cpu_ms = 0;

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
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;
  int rc = 0;
  {
    auto c = open_database(dir + "/library.db");
    if (!c.ok()) {
      std::fprintf(stderr, "open: %s\n", c.error().full().c_str());
      return 1;
    }
    double gen = time_ms([&] {
      if (!generate(*c)) rc = 1;
    });
    if (rc) return rc;
    std::printf("generated %d tracks, %d albums in %.0f ms\n", kTracks, kAlbums, gen);

    auto queries = mixed_queries();
    std::vector<double> search_ms, search_cpu_ms;
    size_t hits = 0;
    for (const auto& q : queries) {
      search_ms.push_back(time_ms([&] {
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
      for (size_t i = k; i < search_ms.size(); i += 10) part.push_back(search_ms[i]);
      auto s = stats(part);
      std::printf("  like [%s]: median %.2f ms, p95 %.2f ms\n", queries[k].c_str(), s.median, s.p95);
    }
    std::printf("  (%zu tracks returned in all)\n", hits);

    std::vector<double> album_ms, health_ms, album_cpu_ms, health_cpu_ms;
    size_t albums = 0, issues = 0;
    for (int i = 0; i < 15; ++i) {
      album_ms.push_back(time_ms([&] {
        auto r = album_list_query(*c);
        if (!r.ok()) rc = 1; else albums = r->size();
      }));
      album_cpu_ms.push_back(g_last_cpu_ms);
      health_ms.push_back(time_ms([&] {
        auto r = library_health_report(*c);
        if (!r.ok()) rc = 1; else issues = r->size();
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
  std::filesystem::remove_all(dir, ec);
  return rc;
}
