// The scan benchmark driver (run by bench/scan.sh and bench/peers.sh):
//   generate <dir>        10,000 tagged files (FLAC/MP3/M4A/Ogg, a cover in one of three)
//   generate-peers <dir>  the side-by-side library of bench/peers.sh
//   generate-covers <dir> its second library: 800 albums, each with a cover of its own in every track
//   run <dir>             times the first scan, the unchanged rescan, and the answers of
//                         get_app_version and a library read while a scan runs
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "tb/app/command.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/player/output.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tb;

namespace {

// Builds libraries of tagged audio files and measures how fast they are scanned. The generators
// encode a few short tones once, then copy and tag them kFiles times, which is far cheaper than
// encoding each file, and write a .complete marker last so that a later call can reuse the result.
// The measuring modes scan such a folder into a new database in a temporary folder named after the
// process id. They expect a folder generated beforehand, and run compares the scan's counts with
// kFiles.
constexpr int kFiles = 10000;
// Each name is also the file extension and the key into the encoder argument maps, so a new kind
// needs an entry in both maps and a branch in add_cover.
const char* kKinds[] = {"flac", "mp3", "m4a", "ogg"};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Binary mode keeps the JPEG bytes as they are. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends the whole program on a non-zero status, so the generators can go on without checking each
// ffmpeg call.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Chooses the container by extension, because each one stores pictures in its own way; whatever is
// not .mp3, .m4a or .flac is opened as Ogg Vorbis. The file is changed in place.
void add_cover(const fs::path& p, const std::string& jpeg) {
  using namespace TagLib;
  const ByteVector data(jpeg.data(), static_cast<unsigned>(jpeg.size()));
  const std::string ext = p.extension().string();
  if (ext == ".mp3") {
    MPEG::File f(p.c_str());
    // The tag takes ownership of the frame in addFrame, so it is allocated with new and not
    // deleted here.
    auto* pic = new ID3v2::AttachedPictureFrame;
    pic->setType(ID3v2::AttachedPictureFrame::FrontCover);
    pic->setMimeType("image/jpeg");
    pic->setPicture(data);
    // The argument true creates the ID3v2 tag when the file has none, as with a tone encoded
    // without metadata.
    f.ID3v2Tag(true)->addFrame(pic);
    // StripNone leaves the other tag kinds in the file, and DoNotDuplicate stops TagLib from
    // copying values between ID3v1 and ID3v2.
    f.save(MPEG::File::AllTags, File::StripNone, ID3v2::v4, File::DoNotDuplicate);
  } else if (ext == ".m4a") {
    MP4::File f(p.c_str());
    MP4::CoverArtList l;
    l.append(MP4::CoverArt(MP4::CoverArt::JPEG, data));
    f.tag()->setItem("covr", MP4::Item(l));
    f.save();
  } else {
    // Whichever branch follows, addPicture takes ownership of the picture, so it must not be
    // deleted here.
    auto* pic = new FLAC::Picture;
    pic->setType(FLAC::Picture::FrontCover);
    pic->setMimeType("image/jpeg");
    pic->setData(data);
    if (ext == ".flac") {
      FLAC::File f(p.c_str());
      f.addPicture(pic);
      f.save();
    } else {
      Ogg::Vorbis::File f(p.c_str());
      f.tag()->addPicture(pic);
      f.save();
    }
  }
}

// The tags follow from the file number alone: file 1234 becomes Track 1234 by Artist 12 on Album
// 123, track number 5, year 2004. That gives ten files to an album and a hundred to an artist.
void set_tags(const fs::path& p, int i) {
  TagLib::FileRef ref(p.c_str());
  TagLib::PropertyMap m;
  m.insert("TITLE", TagLib::StringList(TagLib::String("Track " + std::to_string(i))));
  m.insert("ARTIST", TagLib::StringList(TagLib::String("Artist " + std::to_string(i / 100))));
  m.insert("ALBUM", TagLib::StringList(TagLib::String("Album " + std::to_string(i / 10))));
  m.insert("TRACKNUMBER", TagLib::StringList(TagLib::String(std::to_string(i % 10 + 1))));
  m.insert("DATE", TagLib::StringList(TagLib::String(std::to_string(1970 + i % 50))));
  ref.file()->setProperties(m);
  ref.file()->save();
}

int generate(const fs::path& dir) {
  // The marker is written as the last step, so its presence means the whole library was made.
  // Without it the folder may be half filled and is built again from nothing.
  if (fs::exists(dir / ".complete")) {
    std::printf("data: %s (already generated)\n", dir.c_str());
    return 0;
  }
  fs::remove_all(dir);
  const fs::path base = dir / ".base";
  fs::create_directories(base);
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=300x300 -frames:v 1 '" +
     (base / "cover.jpg").string() + "'");
  const std::string jpeg = slurp(base / "cover.jpg");
  const std::map<std::string, std::string> args = {{"flac", "-c:a flac"},
                                                   {"mp3", "-c:a libmp3lame -b:a 128k"},
                                                   {"m4a", "-c:a aac -b:a 128k"},
                                                   {"ogg", "-c:a libvorbis"}};
  for (const auto* k : kKinds) {
    const fs::path plain = base / (std::string("plain.") + k), cover = base / (std::string("cover.") + k);
    sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:d=2' -ac 2 -ar 44100 -map_metadata -1 " +
       args.at(k) + " '" + plain.string() + "'");
    fs::copy_file(plain, cover);
    // The cover is embedded in the base file once, so the main loop gets it with the copy.
    add_cover(cover, jpeg);
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    // The kind repeats every 4 files and the cover every 3, so within 12 files each kind gets
    // exactly one cover. Over 10,000 files 3,334 carry one.
    const char* k = kKinds[i % 4];
    const fs::path to = dir / ("Artist " + std::to_string(i / 100)) / ("Album " + std::to_string(i / 10)) /
                        ("t" + std::to_string(i) + "." + k);
    fs::create_directories(to.parent_path());
    fs::copy_file(base / ((i % 3 == 0 ? "cover." : "plain.") + std::string(k)), to);
    set_tags(to, i);
  }
  // The base files must leave the library before it is marked complete; otherwise a scan of the
  // folder could meet them as well as the numbered files.
  fs::rename(base, dir.parent_path() / (dir.filename().string() + ".base"));
  std::ofstream(dir / ".complete") << "";
  std::printf("data: %s generated in %.1f s\n", dir.c_str(), ms_since(t0) / 1000);
  return 0;
}

// The side-by-side library: 10,000 files, FLAC 34 %, MP3 34 %, M4A 17 %, Ogg 15 %, tones of 2 or 3 s with
// full tags (ReplayGain included), an 83 KB cover embedded in one file of three.
void set_full_tags(const fs::path& p, int i, int album, int artist) {
  // Album and artist come from the caller because the two side-by-side libraries group their files
  // differently; the other values depend on the file number or are fixed.
  TagLib::FileRef ref(p.c_str());
  TagLib::PropertyMap m;
  auto put = [&](const char* key, const std::string& v) {
    m.insert(key, TagLib::StringList(TagLib::String(v)));
  };
  put("TITLE", "Track " + std::to_string(i));
  put("ARTIST", "Artist " + std::to_string(artist));
  put("ALBUMARTIST", "Artist " + std::to_string(artist));
  put("ALBUM", "Album " + std::to_string(album));
  put("TRACKNUMBER", std::to_string(i % 10 + 1) + "/10");
  put("DISCNUMBER", "1/1");
  put("DATE", std::to_string(1970 + i % 50));
  put("GENRE", i % 2 ? "Rock" : "Jazz");
  put("REPLAYGAIN_TRACK_GAIN", "-3.10 dB");
  put("REPLAYGAIN_TRACK_PEAK", "0.501");
  put("REPLAYGAIN_ALBUM_GAIN", "-3.40 dB");
  put("REPLAYGAIN_ALBUM_PEAK", "0.512");
  ref.file()->setProperties(m);
  ref.file()->save();
}

// The short tones of the side-by-side libraries, without tags: "plain-<kind><secs>.<kind>" in `base`.
void make_tones(const fs::path& base) {
  const std::map<std::string, std::string> args = {{"flac", "-c:a flac -sample_fmt s16"},
                                                   {"mp3", "-c:a libmp3lame -b:a 192k"},
                                                   {"m4a", "-c:a aac -b:a 192k"},
                                                   {"ogg", "-c:a libvorbis -q:a 5"}};
  // Eight files come out, two lengths of each kind. The 3-second MP3 is named plain-mp33.mp3, and
  // the generators build the same names to find it.
  for (const auto* k : kKinds)
    for (int secs : {2, 3})
      sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:d=" + std::to_string(secs) +
         "' -ac 2 -ar 44100 -map_metadata -1 " + args.at(k) + " '" +
         (base / ("plain-" + std::string(k) + std::to_string(secs) + "." + k)).string() + "'");
}

// The kind of the i-th file of a side-by-side library: FLAC 34 %, MP3 34 %, M4A 17 %, Ogg 15 %.
const char* peers_kind(int i) {
  // Each run of 100 files holds 34, 34, 17 and 15 of the four kinds. File 1270 has share 70 and is
  // an M4A.
  const int share = i % 100;
  return share < 34 ? "flac" : share < 68 ? "mp3" : share < 85 ? "m4a" : "ogg";
}

// A fresh folder for a library and its base folder beside it; false when the library is already there.
bool start_library(const fs::path& dir, const fs::path& base) {
  if (fs::exists(dir / ".complete")) {
    std::printf("data: %s (already generated)\n", dir.c_str());
    return false;
  }
  fs::remove_all(dir);
  // The base folder is cleared too, so that no cover or tone of an interrupted run is left to mix
  // with the new ones.
  fs::remove_all(base);
  fs::create_directories(base);
  return true;
}

int generate_peers(const fs::path& dir) {
  // The base folder stands beside the library, not in it, so the scans of dir do not see it and
  // nothing has to be moved at the end.
  const fs::path base = dir.parent_path() / (dir.filename().string() + ".base");
  if (!start_library(dir, base)) return 0;
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=600x600 -vf noise=alls=8:allf=t -frames:v 1 "
     "-q:v 3 '" +
     (base / "cover.jpg").string() + "'");
  const std::string jpeg = slurp(base / "cover.jpg");
  make_tones(base);
  for (const auto* k : kKinds)
    for (int secs : {2, 3}) {
      // The covered copies mirror the plain names, so the loop below chooses between them by
      // prefix alone.
      const std::string stem = std::string(k) + std::to_string(secs);
      const fs::path cover = base / ("cover-" + stem + "." + k);
      fs::copy_file(base / ("plain-" + stem + "." + k), cover);
      add_cover(cover, jpeg);
    }
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const char* k = peers_kind(i);
    // Odd files last 3 seconds and even ones 2. File 9 is odd and a multiple of 3, so it is copied
    // from cover-flac3.flac.
    const std::string stem = std::string(k) + (i % 2 ? "3" : "2");
    const fs::path to = dir / ("Artist " + std::to_string(i / 100)) / ("Album " + std::to_string(i / 10)) /
                        ("t" + std::to_string(i) + "." + k);
    fs::create_directories(to.parent_path());
    fs::copy_file(base / ((i % 3 == 0 ? "cover-" : "plain-") + stem + "." + k), to);
    set_full_tags(to, i, i / 10, i / 100);
  }
  std::ofstream(dir / ".complete") << "";
  std::printf("data: %s generated in %.1f s (cover %zu bytes)\n", dir.c_str(), ms_since(t0) / 1000,
              jpeg.size());
  return 0;
}

// The second side-by-side library, as real ones are: the same kinds, tones and tags, 800 albums of 12 or
// 13 tracks, and each album a cover of its own (a JPEG of 50 to 150 KB) embedded in every one of its tracks.
constexpr int kCoverAlbums = 800;

// Unlike the other generators this one embeds the cover file by file, since the picture depends on
// the album and cannot sit in a shared base file.
int generate_covers(const fs::path& dir) {
  const fs::path base = dir.parent_path() / (dir.filename().string() + ".base");
  if (!start_library(dir, base)) return 0;
  // Moving noise makes every frame a picture of its own; four sizes spread the covers over 50-150 KB.
  const int sides[] = {370, 450, 530, 610};
  // Each size yields 200 frames, numbered on from the last: s = 2 writes cover400.jpg to
  // cover599.jpg at 530 pixels a side. Together they fill the numbers 0 to 799 without gaps, as
  // the reading loop expects.
  for (int s = 0; s < 4; ++s)
    sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(sides[s]) + "x" +
       std::to_string(sides[s]) + ":rate=25 -vf noise=alls=25:allf=t+u -frames:v " +
       std::to_string(kCoverAlbums / 4) + " -q:v 3 -start_number " + std::to_string(s * kCoverAlbums / 4) +
       " '" + (base / "cover%03d.jpg").string() + "'");
  // The pictures stay in memory with the index equal to the album number, so each is read from
  // disk once although 12 or 13 tracks use it.
  std::vector<std::string> covers;
  size_t smallest = SIZE_MAX, largest = 0;
  for (int a = 0; a < kCoverAlbums; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "cover%03d.jpg", a);
    covers.push_back(slurp(base / name));
    smallest = std::min(smallest, covers.back().size());
    largest = std::max(largest, covers.back().size());
  }
  make_tones(base);
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const char* k = peers_kind(i);
    // Multiplying before dividing spreads the files evenly: 12 * 800 / 10000 is 0 and 13 * 800 /
    // 10000 is 1, so files 0 to 12 form album 0 and files 13 to 24 album 1. The largest product,
    // 7,999,200, fits an int.
    const int album = i * kCoverAlbums / kFiles;
    const fs::path to = dir / ("Artist " + std::to_string(album / 8)) / ("Album " + std::to_string(album)) /
                        ("t" + std::to_string(i) + "." + k);
    fs::create_directories(to.parent_path());
    fs::copy_file(base / ("plain-" + std::string(k) + (i % 2 ? "3" : "2") + "." + k), to);
    set_full_tags(to, i, album, album / 8);
    add_cover(to, covers[static_cast<size_t>(album)]);
  }
  std::ofstream(dir / ".complete") << "";
  std::printf("data: %s generated in %.1f s (%d covers of %zu to %zu bytes)\n", dir.c_str(),
              ms_since(t0) / 1000, kCoverAlbums, smallest, largest);
  return 0;
}

// Goes from a warm-up to the first scan, then three rescans of the same database, and last the
// command latencies during a scan. The order matters, since the rescans need the rows of the first
// scan. A scan with a wrong count returns 1, while a missed target is only printed.
int run(const fs::path& dir) {
  log::set_writer_for_tests([](std::string_view) {});
  // A folder of this run's own: two runs on one machine must not remove each other's libraries.
  const fs::path work = fs::temp_directory_path() / ("tb-bench-scan-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  // Gives each stage a database of its own by name, and exits the program when one cannot be
  // opened.
  auto fresh_db = [&](const std::string& name) {
    auto c = db::open_database((work / name).string());
    if (!c.ok()) {
      std::fprintf(stderr, "%s\n", c.error().full().c_str());
      std::exit(1);
    }
    return std::move(c).value();
  };
  auto noop = [](const scan::ScanProgress&) {};

  // Warm-up scan (file cache), then the measured first scan into a fresh library.
  {
    // The warm-up has its own database and artwork folder, so it warms the file cache without
    // leaving rows or pictures for the measured scan to find.
    auto conn = fresh_db("warm.db");
    (void)scan::scan_folders(conn, {dir}, work / "art-warm", noop);
  }
  auto conn = fresh_db("library.db");
  double held_ms = 0;
  // The scanner reaches the database only through this wrapper here, which adds up the time spent
  // inside each call. The sum shows how long other users of the connection would have to wait
  // during a scan.
  const scan::WithConnection timed = [&](const std::function<void(db::Connection&)>& fn) {
    const auto t = Clock::now();
    fn(conn);
    held_ms += ms_since(t);
  };
  auto t0 = Clock::now();
  auto first = scan::scan_folders(timed, {dir}, work / "artwork", noop);
  const double first_ms = ms_since(t0);
  std::printf("first scan: database lock held %.0f ms of %.0f ms\n", held_ms, first_ms);
  // A scan that skipped files would look faster than it is, so the figures count only when all
  // 10,000 were added.
  if (!first.ok() || first->added != kFiles) {
    std::fprintf(stderr, "first scan did not add every file: %s\n",
                 first.ok() ? json::dump(scan::to_json(*first)).c_str() : first.error().full().c_str());
    return 1;
  }
  // The unchanged rescan: the median of three.
  std::vector<std::pair<double, std::string>> rescans;
  for (int run = 0; run < 3; ++run) {
    t0 = Clock::now();
    std::string phases;
    // The callback notes every report of the other phases but only the opening one of "scanning",
    // when nothing is processed yet; this keeps the line short. The times are relative to t0,
    // which is reset for each run.
    auto again = scan::scan_folders(conn, {dir}, work / "artwork", [&](const scan::ScanProgress& p) {
      if (p.phase != "scanning" || p.processed == 0)
        phases += " " + p.phase + "@" + std::to_string(static_cast<int>(ms_since(t0))) + "ms";
    });
    rescans.emplace_back(ms_since(t0), phases);
    if (!again.ok() || again->unchanged != kFiles) {
      std::fprintf(stderr, "rescan did not find every file unchanged: %s\n",
                   again.ok() ? json::dump(scan::to_json(*again)).c_str() : again.error().full().c_str());
      return 1;
    }
  }
  // Pairs sort by time first, so entry 1 of the three is the median and still carries the phases
  // of its own run.
  std::sort(rescans.begin(), rescans.end());
  const double rescan_ms = rescans[1].first;
  std::printf("rescan phases (the median run):%s; runs %.1f, %.1f, %.1f ms\n", rescans[1].second.c_str(),
              rescans[0].first, rescans[1].first, rescans[2].first);
  conn.close();
  // With 10,000 files, 1,600 ms gives 6,250 files/s, and the target of 5,000 is met at up to 2,000
  // ms.
  const double fps = kFiles / (first_ms / 1000);
  std::printf("tambrel first scan: %d files in %.0f ms = %.0f files/s (target >= 5000 files/s warm) %s\n",
              kFiles, first_ms, fps, fps >= 5000 ? "MET" : "MISSED");
  std::printf("tambrel unchanged rescan (median of 3): %.1f ms for %d files (target <= 150 ms) %s\n",
              rescan_ms, kFiles, rescan_ms <= 150 ? "MET" : "MISSED");
  std::printf("RESULT tambrel_first_fps=%.1f tambrel_first_ms=%.1f tambrel_rescan_ms=%.1f\n", fps, first_ms,
              rescan_ms);

  // Commands while a scan runs through the application's own scan thread and database lock.
  player::PlayerController ctrl(std::make_shared<player::PlayerEventChannel>(),
                                std::make_shared<player::ManualOutput>());
  auto st = std::make_shared<app::AppState>(config::default_config(), fresh_db("during.db"), std::move(ctrl));
  const auto* version = app::find_command("get_app_version");
  const app::Command* read = app::find_command("get_library_stats");
  // The second name is tried only when the first is not in the command table; the result line
  // prints whichever was used.
  if (!read) read = app::find_command("list_formats");
  if (!version || !read) {
    std::fprintf(stderr, "commands missing from the table\n");
    return 1;
  }
  app::scanning::spawn_scan_thread(st, {dir}, work / "art-during");  // no hook filled: its events go nowhere
  std::vector<double> v_lat, r_lat;
  const Json no_args = Json::object();
  // The flag has to be set by the time spawn_scan_thread returns, or the loop would end with no
  // samples. It also marks the end of the scan, so the latencies cover only the time it is
  // running.
  while (st->scanning.load()) {
    auto t = Clock::now();
    (void)app::run_command(*version, app::Call{nullptr, version->name, no_args, false, st});
    v_lat.push_back(ms_since(t));
    t = Clock::now();
    (void)app::run_command(*read, app::Call{nullptr, read->name, no_args, false, st});
    r_lat.push_back(ms_since(t));
    // The pause keeps the measuring loop from taking up the lock and a core without a break, which
    // would slow the scan it observes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Takes the list by value, so sorting leaves the caller's samples in order. For 200 samples the
  // p99 is entry 198, the second largest; with 100 or fewer it equals the maximum. An empty list
  // gives zeros.
  auto stat = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v.empty() ? 0 : v[v.size() * 99 / 100], v.empty() ? 0 : v.back()};
  };
  const auto [vp, vmax] = stat(v_lat);
  const auto [rp, rmax] = stat(r_lat);
  std::printf(
      "during a 10,000-file scan: get_app_version p99 %.2f ms max %.2f ms; %s p99 %.2f ms max %.2f ms over "
      "%zu "
      "samples (target: each within 100 ms) %s\n",
      vp, vmax, std::string(read->name).c_str(), rp, rmax, v_lat.size(),
      vmax <= 100 && rmax <= 100 ? "MET" : "MISSED");
  // Drops this function's hold on the state, and with it on during.db, before the folder that
  // contains the database is removed.
  st.reset();
  fs::remove_all(work);
  return 0;
}

// One first scan into a fresh library, with the process's CPU time: `first <dir>` (a tool for profiling).
int first_only(const fs::path& dir) {
  // Called before any scan work, so the whole measured scan runs with these settings.
  scan::tune_allocator_for_scans();  // as the application does
  log::set_writer_for_tests([](std::string_view) {});
  const fs::path work = fs::temp_directory_path() / ("tb-bench-first-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  auto conn = db::open_database((work / "library.db").string());
  if (!conn.ok()) return 1;
  // Returns user and system time in milliseconds for the whole process, so the work of all its
  // threads is counted and the sum can exceed the wall time.
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return std::pair{ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3,
                     ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3};
  };
  // The CPU readings enclose the wall-clock ones, so the cost of getrusage stays out of the
  // printed milliseconds.
  const auto c0 = cpu();
  const auto t0 = Clock::now();
  auto first = scan::scan_folders(*conn, {dir}, work / "artwork", [](const scan::ScanProgress&) {});
  const double ms = ms_since(t0);
  const auto c1 = cpu();
  // After a failed scan the line still appears with 0 added, and the exit code then tells of the
  // failure.
  std::printf("first scan %.0f ms, cpu user %.0f ms sys %.0f ms, added %llu\n", ms, c1.first - c0.first,
              c1.second - c0.second, first.ok() ? static_cast<unsigned long long>(first->added) : 0ull);
  fs::remove_all(work);
  return first.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s generate|generate-peers|generate-covers|run <dir>\n", argv[0]);
    return 2;
  }
  // The result of the chosen mode becomes the exit code, so a calling script can stop on a failed
  // measurement; 2 is kept for wrong usage.
  const std::string mode = argv[1];
  if (mode == "generate") return generate(argv[2]);
  if (mode == "generate-peers") return generate_peers(argv[2]);
  if (mode == "generate-covers") return generate_covers(argv[2]);
  if (mode == "run") return run(argv[2]);
  if (mode == "first") return first_only(argv[2]);
  return 2;
}
