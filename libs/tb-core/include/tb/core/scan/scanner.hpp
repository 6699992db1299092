// The library scan: collecting the audio files below the music folders, importing each one, and
// removing (or marking) the tracks whose files have gone. Knows nothing of threads or events: the caller
// passes a way to reach the database under its lock and a progress callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/scan/metadata.hpp"
#include "tb/core/scan/moving_files.hpp"

namespace tb::scan {

enum class ImportOutcome { Added, Updated, Unchanged };

// "scan://progress": phase "collecting", "scanning", "cleanup" or "done"; total is none while collecting.
struct ScanProgress {
  std::string phase;
  uint64_t processed = 0;
  std::optional<uint64_t> total;
  uint64_t added = 0, updated = 0, errors = 0;
};

// "scan://done". For a scan without failure added + updated + unchanged + errors == total. `cause`: the
// plain words of the first failure a person can act on (a full or read-only data disk, a damaged library
// file), written as the key "cause" only when there is one.
struct ScanSummary {
  uint64_t added = 0, updated = 0, unchanged = 0, removed = 0, errors = 0, total = 0;
  std::string cause;
  bool operator==(const ScanSummary&) const = default;
};

Json to_json(const ScanProgress& p);
Json to_json(const ScanSummary& s);

// The summary a failed scan reports: one error, every other count 0.
inline ScanSummary failed_scan_summary() {
  return ScanSummary{0, 0, 0, 0, 1, 0, {}};
}

// True when the final name's extension is one of mp3, m4a, aac, ogg, wav, flac, opus (ASCII case
// ignored). ".mp3" alone has no extension; points in folder names do not count.
bool is_audio_file(const std::filesystem::path& path);

// The art file name for a track path text: the first 16 bytes of SHA-256 of the text as 32 lower-case
// hex digits, a point and the extension.
std::string art_file_name(std::string_view path_text, std::string_view ext);

// Imports one file under the caller's database lock. Errors: "stat {}", the reader's contexts,
// "creating {}" (art folder), "writing {}" (art file), "upserting track", the lookups' contexts.
Result<ImportOutcome> import_audio_file(const std::filesystem::path& art_dir, db::Connection& conn,
                                        const std::filesystem::path& file);
// The same, reading the file whatever its stored size and time: after our own write, which can keep
// the size and land in the same second as the row's time. Same errors.
Result<ImportOutcome> reimport_audio_file(const std::filesystem::path& art_dir, db::Connection& conn,
                                          const std::filesystem::path& file);

// The row an importer stores for a file whose tags were read: every tag and stream field from the
// metadata, `mtime` and `file_size` as read, `art_path` and `device_id` absent.
db::NewTrack new_track_from(std::string path_text, const TrackMetadata& m);

// The album row for a title: any row of that title (one with an artist preferred), else the one with
// this title and album artist, created when missing.
Result<int64_t> resolve_album_id(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& album_artist);

// Runs `fn` with the library connection while the caller's database lock is held, and releases the
// lock when it returns. The scan calls it once per batch so other users of the database get their turn.
using WithConnection = std::function<void(const std::function<void(db::Connection&)>& fn)>;
using ProgressFn = std::function<void(const ScanProgress&)>;

// The most reader threads one scan runs.
inline constexpr unsigned kMaxScanReaders = 8;

// Sets the process's allocator for scanning; call once at start, before other threads. A bounded number
// of malloc arenas rather than one per thread (the trim after each scan hands their freed memory back),
// but as many as a scan has readers: fewer, and the readers queue on the arenas' locks for every tag and
// picture buffer. Freed memory at the top of a heap is handed back only past 32 MiB: otherwise each
// scanned file's tag and picture buffers, freed and taken again, cost a release and a fault-in of their
// pages every time.
void tune_allocator_for_scans();

struct ScanOptions {
  size_t batch_files = 100;      // files per transaction at most
  int64_t batch_budget_ms = 50;  // a batch also ends once it has held the lock this long
  // Folders the walk never enters, known by the folder itself rather than its path text, so no other
  // spelling or link leads into them (a given folder that is one of them is not walked either). Tracks
  // under them are left to the clean-up's usual test of their files.
  std::vector<std::filesystem::path> skip_folders;
  const MovingFiles* moving = nullptr;  // files being moved, which the import and the clean-up leave alone
};

// The whole scan. Progress is reported outside the database lock. A database failure in the clean-up
// fails the scan ("deleting track", "marking unavailable", the track list's contexts); per-file failures
// only count as errors and log "scan failed for file".
Result<ScanSummary> scan_folders(const WithConnection& with_db,
                                 const std::vector<std::filesystem::path>& folders,
                                 const std::filesystem::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options = {});

// The same over a connection the caller holds for the whole call.
Result<ScanSummary> scan_folders(db::Connection& conn, const std::vector<std::filesystem::path>& folders,
                                 const std::filesystem::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options = {});

// Whether `path` lies under `folder`, component by component ('/' and '\' separate, repeated and
// trailing separators ignored).
bool path_is_under(std::string_view path, std::string_view folder);

}  // namespace tb::scan
