// Library XML import benchmark: 10,000 tagged audio files (FLAC and MP3) listed in a generated library
// file with playlists, imported once to warm the file cache and then timed into a fresh library.
// Usage: tb-bench-itunes-import [data folder]   (default: <build>/bench-data/itunes-10k, kept between runs)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "tb/base/log.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/playlist_io/import_export.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tb;

namespace {

// These constants and the layout below are baked into the data folder. A folder that holds
// .complete is reused as it is, so changing them needs that folder deleted, or main compares old
// data with new counts.
constexpr int kTracks = 10000;
constexpr int kPlaylists = 20;
constexpr double kTarget = 300;  // tracks/s

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Ends the whole process when the command returns non-zero. During generation that happens before
// .complete is written, so the next run starts the folder over.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

std::string url_path(const std::string& p) {
  std::string out = "file://";
  for (unsigned char c : p) {
    if (c == ' ')
      out += "%20";
    else if (c == '&')
      out += "&amp;";
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Ten tracks to an album and a hundred to an artist, even numbers FLAC and odd ones MP3. Track
// 1234 is "Artist 12/Album 123/5 Track 1234.flac". The tags written in generate() use the same
// divisions and must stay in step.
fs::path track_path(const fs::path& dir, int i) {
  return dir / ("Artist " + std::to_string(i / 100)) / ("Album " + std::to_string(i / 10)) /
         (std::to_string(i % 10 + 1) + " Track " + std::to_string(i) + (i % 2 ? ".mp3" : ".flac"));
}

void generate(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  const auto t0 = Clock::now();
  // Clears what an interrupted run left behind; copy_file below fails on a destination that
  // already exists.
  fs::remove_all(dir);
  const fs::path base = dir / ".base";
  fs::create_directories(base);
  // Each format is encoded once, as one second of tone, and then copied, so ffmpeg runs twice and
  // not once per track.
  sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:d=1' -ac 2 -ar 44100 -map_metadata -1 -c:a flac '" +
     (base / "base.flac").string() + "'");
  sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:d=1' -ac 2 -ar 44100 -map_metadata -1 -c:a "
     "libmp3lame "
     "-b:a 128k '" +
     (base / "base.mp3").string() + "'");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Major Version</key><integer>1</integer>\n\t<key>Tracks</key>\n\t<dict>\n";
  for (int i = 0; i < kTracks; ++i) {
    const fs::path to = track_path(dir, i);
    fs::create_directories(to.parent_path());
    fs::copy_file(base / (i % 2 ? "base.mp3" : "base.flac"), to);
    TagLib::FileRef ref(to.c_str());
    TagLib::PropertyMap m;
    m.insert("TITLE", TagLib::StringList(TagLib::String("Track " + std::to_string(i))));
    m.insert("ARTIST", TagLib::StringList(TagLib::String("Artist " + std::to_string(i / 100))));
    m.insert("ALBUM", TagLib::StringList(TagLib::String("Album " + std::to_string(i / 10))));
    m.insert("TRACKNUMBER", TagLib::StringList(TagLib::String(std::to_string(i % 10 + 1))));
    // setProperties changes the tags in memory only; save() writes them to the copy.
    ref.file()->setProperties(m);
    ref.file()->save();
    // Track IDs are the index plus 1000, so 0 becomes 1000 and 9999 becomes 10999. The playlist
    // lambda below adds the same offset, which is what ties its items to these entries.
    const std::string id = std::to_string(1000 + i);
    xml +=
        "\t\t<key>" + id + "</key>\n\t\t<dict>\n\t\t\t<key>Track ID</key><integer>" + id +
        "</integer>\n\t\t\t<key>Name</key><string>Track " + std::to_string(i) +
        "</string>\n\t\t\t<key>Artist</key><string>Artist " + std::to_string(i / 100) +
        "</string>\n\t\t\t<key>Total Time</key><integer>1000</integer>\n\t\t\t<key>Location</key><string>" +
        url_path(to.string()) + "</string>\n\t\t</dict>\n";
  }
  xml += "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n";
  auto playlist = [&](const std::string& head, int from, int n) {
    xml += "\t\t<dict>\n" + head + "\t\t\t<key>Playlist Items</key>\n\t\t\t<array>\n";
    for (int i = from; i < from + n; ++i)
      xml += "\t\t\t\t<dict><key>Track ID</key><integer>" + std::to_string(1000 + i) + "</integer></dict>\n";
    xml += "\t\t\t</array>\n\t\t</dict>\n";
  };
  // Lists every track, making 21 lists in the file. main expects exactly kPlaylists imported, so
  // this one must not be counted as a playlist.
  playlist(
      "\t\t\t<key>Name</key><string>Library</string>\n\t\t\t<key>Distinguished "
      "Kind</key><integer>4</integer>\n",
      0, kTracks);
  // Playlist p covers tracks p * 400 to p * 400 + 199; the last, p = 19, ends at 7799. Up to 25
  // playlists fit within kTracks.
  for (int p = 0; p < kPlaylists; ++p)
    playlist("\t\t\t<key>Name</key><string>Playlist " + std::to_string(p) + "</string>\n", p * 400, 200);
  xml += "\t</array>\n</dict>\n</plist>\n";
  std::ofstream(dir / "Library.xml", std::ios::binary) << xml;
  fs::remove_all(base);
  // Written last, after the XML stream above has closed at the end of its statement, so the marker
  // stands only for a finished folder.
  std::ofstream(dir / ".complete") << "";
  std::printf("data: %s generated in %.1f s\n", dir.c_str(), ms_since(t0) / 1000);
}

Result<playlist_io::LibraryImportResult> import_into(const fs::path& db_file, const fs::path& xml) {
  // The -wal and -shm files go with the database: SQLite could otherwise apply an old log to the
  // new file.
  fs::remove(db_file);
  fs::remove(db_file.string() + "-wal");
  fs::remove(db_file.string() + "-shm");
  TB_TRY_ASSIGN(db::Connection conn, db::open_database(db_file.string()));
  const scan::WithConnection with_db = [&](const std::function<void(db::Connection&)>& fn) { fn(conn); };
  return playlist_io::import_itunes_library(with_db, xml);
}

}  // namespace

int main(int argc, char** argv) {
  log::set_writer_for_tests([](std::string_view) {});
  const fs::path exe = fs::absolute(argv[0]);
  // Two levels up from the executable, so <build>/bench/<program> gives
  // <build>/bench-data/itunes-10k.
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "bench-data" / "itunes-10k";
  generate(dir);
  const fs::path work = fs::temp_directory_path() / "tb-bench-itunes";
  fs::create_directories(work);

  auto warm = import_into(work / "warm.db", dir / "Library.xml");  // fills the file cache
  if (!warm.ok()) {
    std::fprintf(stderr, "warm-up import failed: %s\n", warm.error().full().c_str());
    return 1;
  }
  // The timed span includes deleting any old database and opening the new one, since import_into
  // does both.
  const auto t0 = Clock::now();
  auto r = import_into(work / "library.db", dir / "Library.xml");
  const double ms = ms_since(t0);
  fs::remove_all(work);
  if (!r.ok() || r->tracks != kTracks || r->playlists != kPlaylists) {
    std::fprintf(stderr, "import did not take every track and playlist: %s\n",
                 r.ok() ? json::dump(playlist_io::to_json(*r)).c_str() : r.error().full().c_str());
    return 1;
  }
  // For example, 25,000 ms gives 10000 / 25 = 400 tracks/s. A missed target is only printed; the
  // exit code stays 0.
  const double tps = kTracks / (ms / 1000);
  std::printf(
      "library XML import: %d tracks and %d playlists in %.0f ms = %.0f tracks/s (target >= %.0f tracks/s, "
      "warm cache) %s\n",
      kTracks, kPlaylists, ms, tps, kTarget, tps >= kTarget ? "MET" : "MISSED");
  return 0;
}
