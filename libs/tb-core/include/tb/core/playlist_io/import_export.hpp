// Playlists in and out of the library as files: the M3U import and export and the iTunes/Music library
// import. The importers read files and tags without the database lock and take it through `with_db` for
// each database step only; nothing is undone after a failure (what was stored before it stays).
#pragma once

#include <cstdint>
#include <filesystem>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/scan/scanner.hpp"

namespace tb::playlist_io {

struct PlaylistImportResult {
  int64_t playlist_id = 0;
  uint64_t imported = 0;  // entries appended (a file listed twice counts twice)
  uint64_t skipped = 0;   // entries whose file does not exist
};
struct LibraryImportResult {
  uint64_t tracks = 0;     // track entries imported
  uint64_t playlists = 0;  // playlists that received at least one track
  uint64_t skipped = 0;    // track entries without a location, a file or readable tags
};
// Both travel as arrays of three numbers: [playlist_id, imported, skipped], [tracks, playlists, skipped].
Json to_json(const PlaylistImportResult& r);
Json to_json(const LibraryImportResult& r);

// Makes a playlist named after the file of its entries, importing each listed file that the library does
// not hold yet (tags read, row stored, its album row made when no album has the title). Errors: the
// system's text for the unreadable file ("not a regular file" for a FIFO or device, "file larger than N
// bytes" over 64 MiB), "stream did not contain valid UTF-8", "creating playlist",
// "querying track by path", "<path>: <reader error with its chain>" for a listed folder or unreadable
// audio file, "upserting track", "querying album by title", "appending playlist track".
Result<PlaylistImportResult> import_m3u_file(const scan::WithConnection& with_db,
                                             const std::filesystem::path& m3u);

// Writes the playlist's tracks (a smart playlist's first 100000) as extended M3U to `dest`, replacing it
// atomically (its mode kept, a link written through), under the caller's database lock. Answers the
// number of tracks. Errors: playlist_tracks_query's, the system's text for a failed write.
Result<uint64_t> export_m3u_file(db::Connection& conn, int64_t playlist_id,
                                 const std::filesystem::path& dest);

// Adds every track of the library file whose audio file is present and readable, then recreates the
// ordinary playlists over the imported tracks. A row that already holds a path keeps its id, counters,
// marks, art path and device id; its tag and stream columns take the values just read. Errors: "parsing
// XML: <reader error>", "not a plist dictionary", "no Tracks section", the UTF-8 error of a location,
// "querying track by path", "upserting track", "querying album by title", "creating playlist".
Result<LibraryImportResult> import_itunes_library(const scan::WithConnection& with_db,
                                                  const std::filesystem::path& xml);

}  // namespace tb::playlist_io
