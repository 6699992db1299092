// One scan of the music folders, phase by phase. The phases are in scan_phases.cpp, the writes of phase C
// in scan_writes.cpp and the clean-up in scan_cleanup.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "art_store.hpp"
#include "folder_walk.hpp"
#include "known_rows.hpp"
#include "tb/core/scan/scanner.hpp"

namespace tb::scan::detail {

// One scan, phase by phase: collect the files, then in chunks of 100 (A) under the lock, the unchanged
// test of each file with one prepared lookup in one read transaction; (B) without the lock, the tags
// of the changed files read and their art files stored, on several threads; (C) under the lock again,
// the rows in groups of up to 100 files (a statement per 25), one transaction per group; last the
// clean-up of tracks whose files are gone. The lock is never held while tags are read or pictures
// written, so commands and playback get in between.
class ScanRun {
 public:
  ScanRun(const WithConnection& with_db, const std::vector<std::filesystem::path>& folders,
          const std::filesystem::path& art_dir, const ProgressFn& progress, const ScanOptions& options);

  Result<ScanSummary> run();

 private:
  struct Item {
    enum State { Unchanged, Read, Failed } state = Failed;
    int64_t mtime = 0;
    std::string path_text;
    std::optional<Result<TrackMetadata>> meta;
    // The art file, stored with the reading of the tags (off the lock), or why it could not be.
    std::optional<std::string> art_path;
    std::optional<std::string> art_failure;
    std::string why;
  };
  // Chunks whose tags are being read while the one before them is written.
  static constexpr size_t kChunksAhead = 4;
  struct Chunk {
    size_t begin = 0, end = 0;
    std::vector<Item> items;
    std::future<void> reading;
  };

  void progress(const ScanProgress& p) { progress_(p); }
  void scanning_progress();
  void fail_file(const std::string& p, const std::string& why);
  // Keeps the plain cause of a failed write for the summary, the first one met.
  void note_cause(const Error& e);

  void collect();

  // Phase A for the chunk starting at `begin`, then phase B started in the background.
  std::unique_ptr<Chunk> prepare(size_t begin);
  // Phase A: which files of the chunk are unchanged since the last scan, by their size and time from
  // the walk against the rows read at the start; a file that is unchanged costs no database work.
  void look_up(Chunk& c);
  // Whether the walk could read the file's name and information, with the failure set when not.
  bool usable(size_t k, Item& it) const;
  // Phase A once another writer has changed the database during the scan: each file's row is looked up
  // in the database, in one read transaction for the chunk (each look-up alone would take and drop the
  // database's read lock).
  void look_up_rows(db::Connection& conn, Chunk& c);

  // Whether the row of a file gone from the scanned folders may be taken for a new file's: the
  // clean-up's test of the folders (a folder the walk could not list says nothing of its files), and
  // never while a command moves it.
  bool may_take_gone(const KnownRows::Row& r);
  struct Prefixes;
  const Prefixes& prefixes();

  // The tags of a file, its art file stored straight from the tag reader's buffers (the picture's bytes
  // are never copied out for a picture stored before).
  static void read_with_art(const std::string& file, const std::filesystem::path& art_dir, ArtShare& share,
                            Item& it);
  // Phase B: the tags (and the art files) of the changed files, on up to `workers_` threads, off the lock.
  void start_reading(Chunk& chunk, size_t to_read);

  // Phase C: the chunk's writes, group by group, each group in one transaction (GroupWrite).
  void write_chunk(Chunk& c);
  class GroupWrite;

  // Clean-up: the track list is read under the lock, the files are looked at outside it, and the
  // deletions and marks are written back in batches.
  struct Gone {
    int64_t id;
    bool remove;
    std::string path;
  };
  using TrackRow = KnownRows::Row;
  Status cleanup();
  // The tracks under the scanned folders whose files are missing, in the order of the full track list.
  Result<std::vector<Gone>> find_gone();
  // The rows (in path order) whose files' information cannot be read, looked at on a few threads: a
  // look costs a system call, and the clean-up holds no lock while it looks.
  std::vector<const TrackRow*> stat_missing(const std::vector<const TrackRow*>& rows);
  // Deletes the rows of missing local files and marks the device ones unavailable, 200 to a transaction.
  Status drop_gone(const std::vector<Gone>& gone);

  const WithConnection& with_db_;
  const std::vector<std::filesystem::path>& folders_;
  const std::filesystem::path& art_dir_;
  const ProgressFn& progress_;
  const ScanOptions& options_;
  const size_t batch_files_;
  const size_t chunk_;
  const unsigned workers_;
  Walk walk_;
  uint64_t total_ = 0;
  size_t next_ = 0;  // the first file not yet written
  ScanSummary sum_;
  std::unordered_set<std::string> imported_;  // a file listed twice is unchanged the second time
  ArtShare art_share_;
  KnownRows known_;
  // The scanned folders and those the walk could not list, for may_take_gone (made on first use).
  std::shared_ptr<Prefixes> prefixes_;
};

}  // namespace tb::scan::detail
