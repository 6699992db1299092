/*
 * Moves playlists between the library database and files: M3U in both directions, and an iTunes
 * library XML inwards. The imports read and parse files without the connection and take it through
 * locked() for each database step, so slow file work does not hold the caller's lock. Rows are
 * written as the import goes along, and an error return does not undo the earlier ones. Tracks are
 * matched to library rows by path.
 */
#include "tb/core/playlist_io/import_export.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "read_file.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/smart_rules.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/playlist_io/itunes_library.hpp"
#include "tb/core/playlist_io/m3u.hpp"
#include "tb/core/playlist_io/plist.hpp"
#include "tb/core/scan/metadata.hpp"

namespace tb::playlist_io {

namespace stdfs = std::filesystem;

Json to_json(const PlaylistImportResult& r) {
  return Json::array({r.playlist_id, r.imported, r.skipped});
}
Json to_json(const LibraryImportResult& r) {
  return Json::array({r.tracks, r.playlists, r.skipped});
}

namespace {

// Runs `f` on the connection under the caller's lock and hands back its result once the lock is gone.
template <typename F>
auto locked(const scan::WithConnection& with_db, F&& f) {
  // The optional lets the result be built inside the callback without needing a default
  // constructor. `with_db` must run the callback before it returns, or there is no value to move
  // out below.
  std::optional<decltype(f(std::declval<db::Connection&>()))> out;
  with_db([&](db::Connection& c) { out.emplace(f(c)); });
  return std::move(*out);
}

// A name with a NUL byte names no file (the system would read it cut short at the NUL).
bool exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Stores the row and makes sure its album has a row; a failure to make it does not stop the import.
Result<int64_t> store_track(db::Connection& c, const db::NewTrack& t) {
  TB_TRY_ASSIGN(int64_t id, db::upsert_track(c, t));
  if (t.album) (void)db::sync_album_rows(c, *t.album, db::path_folder(t.path));
  return id;
}

}  // namespace

Result<PlaylistImportResult> import_m3u_file(const scan::WithConnection& with_db, const stdfs::path& m3u) {
  TB_TRY_ASSIGN(const std::string bytes, detail::read_whole_file(m3u, detail::kMaxM3uBytes));
  TB_TRY_ASSIGN(const std::vector<std::string> entries, m3u_entries(bytes));
  const stdfs::path folder = m3u.parent_path();
  const std::string name = m3u_playlist_name(m3u);

  PlaylistImportResult res;
  // The playlist row is made only after the file has been read and its entries parsed, so an
  // unreadable file leaves no empty playlist behind.
  TB_TRY_ASSIGN(res.playlist_id,
                locked(with_db, [&](db::Connection& c) { return db::insert_playlist(c, name); }));
  for (const auto& entry : entries) {
    std::string path;
    // The candidates come in order of preference, with the entry as written before the form with
    // its backslashes turned; the first one that exists wins.
    for (auto& p : m3u_entry_paths(folder, entry))
      if (exists(p)) {
        path = std::move(p);
        break;
      }
    if (path.empty()) {
      ++res.skipped;
      continue;
    }
    // A track already in the library is used as it stands, without reading its tags again. That
    // also covers a file listed twice: the second entry finds the row stored by the first.
    TB_TRY_ASSIGN(auto found, locked(with_db, [&](db::Connection& c) { return db::track_by_path(c, path); }));
    int64_t track_id = 0;
    if (found) {
      track_id = found->id;
    } else {
      auto meta = scan::read_track_metadata(path);
      // Unlike a missing file, which is counted as skipped, a file whose metadata cannot be read
      // ends this import with an error.
      if (!meta) return Error(path + ": " + meta.error().full());
      const db::NewTrack t = scan::new_track_from(path, *meta);
      TB_TRY_ASSIGN(track_id, locked(with_db, [&](db::Connection& c) { return store_track(c, t); }));
    }
    TB_TRY(locked(
        with_db, [&](db::Connection& c) { return db::append_playlist_track(c, res.playlist_id, track_id); }));
    ++res.imported;
  }
  return res;
}

// Works on a connection the caller already holds, unlike the imports. The count returned is the
// number of tracks handed to the writer.
Result<uint64_t> export_m3u_file(db::Connection& conn, int64_t playlist_id, const stdfs::path& dest) {
  TB_TRY_ASSIGN(const std::vector<db::Track> tracks, db::playlist_tracks_query(conn, playlist_id, 100000));
  TB_TRY(fs::write_file_atomic(dest, m3u_text(tracks), 0644));
  return static_cast<uint64_t>(tracks.size());
}

Result<LibraryImportResult> import_itunes_library(const scan::WithConnection& with_db,
                                                  const stdfs::path& xml) {
  auto root = read_plist_file(xml);
  if (!root) return Error("parsing XML: " + root.error().full());
  TB_TRY_ASSIGN(const ItunesLibrary lib, read_itunes_library(*root));
  root = Error("");  // the tree is no longer needed; the library lists hold what is used

  LibraryImportResult res;
  std::unordered_map<std::string, int64_t> ids;  // "Tracks" entry key -> library id
  for (const auto& entry : lib.tracks) {
    if (!entry.location) {
      ++res.skipped;
      continue;
    }
    // A location that does not decode to UTF-8 ends the import, while a missing file or unreadable
    // metadata only adds to the skipped count.
    TB_TRY_ASSIGN(std::string path, itunes_location_to_path(*entry.location));
    if (!exists(path)) {
      ++res.skipped;
      continue;
    }
    auto meta = scan::read_track_metadata(path);
    if (!meta) {
      ++res.skipped;
      continue;
    }
    db::NewTrack t = scan::new_track_from(std::move(path), *meta);
    // The lookup and the store share one locked call, so nothing else under that lock can change
    // the row between reading its picture and device and writing them back.
    auto stored = locked(with_db, [&](db::Connection& c) -> Result<int64_t> {
      // A row that is already there keeps its picture and device: the library file knows neither.
      TB_TRY_ASSIGN(auto existing, db::track_by_path(c, t.path));
      if (existing) {
        t.art_path = existing->art_path;
        t.device_id = existing->device_id;
      }
      return store_track(c, t);
    });
    TB_TRY_ASSIGN(ids[entry.key], std::move(stored));
    ++res.tracks;
  }

  // Playlists come after the tracks because `ids` must be complete before their track numbers can
  // be looked up.
  for (const auto& p : lib.playlists) {
    auto added = locked(with_db, [&](db::Connection& c) -> Result<bool> {
      TB_TRY_ASSIGN(const int64_t pid, db::insert_playlist(c, p.name));
      bool any = false;
      for (int64_t tid : p.track_ids) {
        // Playlists refer to tracks by integer while `ids` is keyed by the text of the "Tracks"
        // entry, so 42 is looked up as "42". A track skipped above has no entry and is left out.
        auto hit = ids.find(std::to_string(tid));
        if (hit == ids.end()) continue;
        (void)db::append_playlist_track(c, pid, hit->second);
        any = true;
      }
      return any;
    });
    TB_TRY_ASSIGN(const bool any, std::move(added));
    // A playlist in which no track was matched still has its row, but is not counted.
    if (any) ++res.playlists;
  }
  return res;
}

}  // namespace tb::playlist_io
