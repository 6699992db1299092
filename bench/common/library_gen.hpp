// The generated library the query and browse benchmarks run on: 100,000 tracks in 8,000 albums by 2,500
// artists, written in one transaction, plus the small timing helpers both use.
#pragma once

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tb/core/db/sqlite.hpp"

namespace tb::bench {

inline constexpr int kTracks = 100000;
inline constexpr int kAlbums = 8000;
inline constexpr int kArtists = 2500;

inline const std::vector<std::string> kWords = {
    "love",   "night", "blue",  "train", "river", "fire",   "dream",  "heart",   "city",
    "light",  "rain",  "song",  "moon",  "road",  "summer", "dance",  "time",    "gold",
    "shadow", "storm", "home",  "star",  "ocean", "wind",   "stone",  "glass",   "silver",
    "winter", "angel", "ghost", "paper", "echo",  "sugar",  "velvet", "thunder", "honey"};
inline const std::vector<std::string> kFormats = {"FLAC", "MP3", "AAC", "OGG", "OPUS", "WAV"};

// What a benchmark needs of the library beyond the common shape.
struct LibraryShape {
  uint32_t seed = 1;
  std::vector<std::string> genres;
  // One track in fifty lacks artist, year, genre and duration, one in ten has no art: rows the health
  // report flags.
  bool flagged_rows = false;
  // One track in a hundred is a second copy of the track one round of albums earlier (same album,
  // artist and title, the title in lower case): groups for the duplicates view.
  bool copies = false;
};

inline std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    std::string w = kWords[rng() % kWords.size()];
    if (rng() % 2) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    s += w;
  }
  return s;
}

inline bool ok(const tb::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().full().c_str());
  return s.ok();
}

inline bool generate_library(tb::db::Connection& c, const LibraryShape& shape) {
  std::mt19937 rng(shape.seed);
  auto tx = tb::db::Transaction::begin(c);
  if (!tx.ok()) return false;
  std::vector<std::string> artists, albums, album_artist;
  for (int a = 0; a < kArtists; ++a) artists.push_back("Artist " + words(rng, 1) + " " + std::to_string(a));
  auto ins_artist = c.prepare("INSERT INTO artists(name) VALUES (?1)");
  auto ins_album = c.prepare("INSERT INTO albums(title, artist, year) VALUES (?1, ?2, ?3)");
  auto ins_track = c.prepare(
      "INSERT INTO tracks(path, title, artist, album, album_artist, track_no, disc_no, duration_ms, format, "
      "year, "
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
    if (!ok(ins_album->bind(1, albums.back()), "bind") ||
        !ok(ins_album->bind(2, album_artist.back()), "bind") ||
        !ok(ins_album->bind(3, static_cast<int64_t>(1960 + rng() % 65)), "bind") ||
        !ok(ins_album->run(), "album"))
      return false;
  }
  const auto& genres = shape.genres;
  std::vector<std::string> titles, track_artists;  // kept for the copies
  titles.reserve(kTracks);
  track_artists.reserve(kTracks);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int i = 0; i < kTracks; ++i) {
    int b = i % kAlbums;
    auto& st = *ins_track;
    (void)st.reset();
    std::string artist =
        album_artist[b] == "Various Artists" ? artists[rng() % artists.size()] : album_artist[b];
    bool gaps = shape.flagged_rows && rng() % 50 == 0;
    bool no_art = shape.flagged_rows && rng() % 10 == 0;
    std::string title = (rng() % 100 == 0 ? std::string("Track ") : std::string()) +
                        words(rng, 1 + static_cast<int>(rng() % 4));
    if (shape.copies && i % 100 == 99 && i >= kAlbums) {  // track i - kAlbums has the same album
      title = titles[i - kAlbums];
      for (char& ch : title) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      artist = track_artists[i - kAlbums];
    }
    titles.push_back(title);
    track_artists.push_back(artist);
    tb::Status s;
    auto b_ = [&](int idx, auto v) {
      if (s.ok()) s = st.bind(idx, v);
    };
    b_(1, "/home/user/Music/" + album_artist[b] + "/" + albums[b] + "/" + std::to_string(i) + ".flac");
    b_(2, title);
    b_(3, gaps ? std::optional<std::string>() : std::optional<std::string>(artist));
    b_(4, albums[b]);
    b_(5, album_artist[b]);
    b_(6, static_cast<int64_t>(i / kAlbums + 1));
    b_(7, static_cast<int64_t>(gaps ? 0 : 120000 + rng() % 300000));
    b_(8, kFormats[rng() % kFormats.size()]);
    b_(9, gaps ? std::optional<int64_t>() : std::optional<int64_t>(1960 + rng() % 65));
    b_(10, gaps ? std::optional<std::string>() : std::optional<std::string>(genres[rng() % genres.size()]));
    b_(11, no_art ? std::optional<std::string>()
                  : std::optional<std::string>("/art/" + std::to_string(b) + ".jpg"));
    b_(12, now - static_cast<int64_t>(rng() % (3 * 365 * 86400)));
    b_(13, rng() % 3 == 0 ? std::optional<int64_t>(now - static_cast<int64_t>(rng() % (90 * 86400)))
                          : std::nullopt);
    b_(14, static_cast<int64_t>(rng() % 50));
    b_(15, static_cast<int64_t>(rng() % 6));
    b_(16, static_cast<int64_t>(rng() % 10 == 0));
    b_(17, rng() % 5 == 0 ? std::optional<std::string>(albums[b]) : std::nullopt);
    if (!ok(s, "bind") || !ok(st.run(), "track")) return false;
  }
  return ok(tx->commit(), "commit");
}

struct Stats {
  double median, p95;
};

inline Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double f) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(f * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.95)};
}

// CPU time of the calling thread: on a busy machine the wall time also counts waiting for a core.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace tb::bench
