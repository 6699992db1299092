// Writes the library of the library-pages benchmark: 20,000 tracks in 2,000 albums, each album with a
// cover of its own in the program's artwork folder (copies of one picture), and a config.toml naming
// one music folder.
//   tb-ui-pages-library <data folder> <picture>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tb/core/db/database.hpp"
#include "tb/core/db/sqlite.hpp"

namespace fs = std::filesystem;

namespace {
// Fills a new library database with generated albums and tracks and copies the given picture once
// per album. All rows go through two prepared statements inside one transaction, so they appear
// together at the commit. The first failed bind or insert is kept in a shared status that stops
// both loops and is reported after them. The config file is written last, only once the commit has
// succeeded.
constexpr int kAlbums = 2000;
constexpr int kPerAlbum = 10;
// Capital and small initials are mixed, so sorting by bytes and sorting without regard to case
// give different orders.
const char* const kWords[] = {"Night", "river", "Glass", "ember", "Static", "harbor", "Velvet", "signal"};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <picture>\n", argv[0]);
    return 2;
  }
  const fs::path app = fs::path(argv[1]) / "Tambrel";
  const fs::path art = app / "artwork";
  // Creates the parent folder as well, which must exist before the database file is opened in it.
  fs::create_directories(art);
  auto conn = tb::db::open_database((app / "library.db").string());
  if (!conn.ok()) {
    std::fprintf(stderr, "open: %s\n", conn.error().full().c_str());
    return 1;
  }
  // One transaction for all 22,000 rows spares SQLite a commit to disk for every insert.
  auto tx = tb::db::Transaction::begin(*conn);
  auto album = conn->prepare("INSERT INTO albums(title, artist, year, art_path) VALUES (?1, ?2, ?3, ?4)");
  auto track = conn->prepare(
      "INSERT INTO tracks(path, title, artist, album, album_artist, track_no, disc_no, duration_ms, format, "
      "bit_depth, sample_rate, year, art_path, date_added, play_count, rating, loved) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, 'FLAC', 16, 44100, ?8, ?9, ?10, 0, 0, 0)");
  if (!tx.ok() || !album.ok() || !track.ok()) {
    std::fprintf(stderr, "prepare failed\n");
    return 1;
  }
  tb::Status s;
  // Once a step has failed, the later binds do nothing, so the first error survives until it is
  // printed.
  auto bind = [&s](tb::db::Statement& st, int i, auto v) {
    if (s.ok()) s = st.bind(i, v);
  };
  for (int a = 0; a < kAlbums && s.ok(); ++a) {
    const std::string title = std::string(kWords[a % 8]) + " Sessions " + std::to_string(a);
    // Album numbers wrap at 400, which gives every artist five albums: Artist 1 has albums 1, 401,
    // 801, 1201 and 1601.
    const std::string artist = "Artist " + std::to_string(a % 400);
    const std::string cover = (art / ("cover-" + std::to_string(a) + ".jpg")).string();
    std::error_code ec;
    fs::copy_file(argv[2], cover, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "copy: %s\n", ec.message().c_str());
      return 1;
    }
    (void)album->reset();
    bind(*album, 1, title);
    bind(*album, 2, artist);
    bind(*album, 3, static_cast<int64_t>(1970 + a % 50));
    bind(*album, 4, cover);
    if (s.ok()) s = album->run();
    for (int t = 0; t < kPerAlbum && s.ok(); ++t) {
      (void)track->reset();
      // These paths exist only as text in the rows; no audio file is created for them.
      bind(*track, 1, "/home/user/Music/" + title + "/" + std::to_string(t + 1) + ".flac");
      // The running number is unique over the whole library: the first track of album 1 is "river
      // Song 10".
      bind(*track, 2, std::string(kWords[(a + t) % 8]) + " Song " + std::to_string(a * kPerAlbum + t));
      bind(*track, 3, artist);
      bind(*track, 4, title);
      bind(*track, 5, artist);
      bind(*track, 6, static_cast<int64_t>(t + 1));
      // The largest sum is 1999 * 7 + 9 * 13 = 14110, so the durations run from 120000 to 134110
      // ms and the modulo never takes effect at this size.
      bind(*track, 7, static_cast<int64_t>(120000 + (a * 7 + t * 13) % 240000));
      bind(*track, 8, static_cast<int64_t>(1970 + a % 50));
      // All ten tracks name the cover file of their album.
      bind(*track, 9, cover);
      // Each track gets a value one higher than the track before it, so ordering by date added has
      // no ties.
      bind(*track, 10, static_cast<int64_t>(1700000000 + a * kPerAlbum + t));
      if (s.ok()) s = track->run();
    }
  }
  if (!s.ok()) {
    std::fprintf(stderr, "insert: %s\n", s.error().full().c_str());
    return 1;
  }
  if (auto c = tx->commit(); !c.ok()) {
    std::fprintf(stderr, "commit: %s\n", c.error().full().c_str());
    return 1;
  }
  std::ofstream(app / "config.toml") << "music_folders = [\"/home/user/Music\"]\n";
  return 0;
}
