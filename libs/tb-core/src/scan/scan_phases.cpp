// The library scan, phase by phase: the walk's files in chunks, the unchanged test (A), the reading of
// tags and pictures off the lock (B), then the writes (C, scan_writes.cpp) and the clean-up
// (scan_cleanup.cpp).
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>

#include "scan_run.hpp"
#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/scan/metadata.hpp"
#include "text_util.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tb_core::library::scanner";

// The cores this process may run on: a process held to some of the machine's cores gains nothing from
// readers beyond them, only their contention for the allocator's locks.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// A reader runs below the other threads' priority: the readers can fill every core, and the scan's
// writer, the commands that wait for the database between its batches and playback come first. On
// Linux a priority set this way is the calling thread's own.
void yield_to_others() {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && now < 10) (void)::setpriority(PRIO_PROCESS, 0, std::min(now + 5, 19));
}

}  // namespace

Json to_json(const ScanProgress& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["processed"] = p.processed;
  j["total"] = json::opt(p.total);
  j["added"] = p.added;
  j["updated"] = p.updated;
  j["errors"] = p.errors;
  return j;
}

Json to_json(const ScanSummary& s) {
  Json j = Json::object();
  j["added"] = s.added;
  j["updated"] = s.updated;
  j["unchanged"] = s.unchanged;
  j["removed"] = s.removed;
  j["errors"] = s.errors;
  j["total"] = s.total;
  if (!s.cause.empty()) j["cause"] = s.cause;
  return j;
}

void tune_allocator_for_scans() {
  mallopt(M_ARENA_MAX, static_cast<int>(kMaxScanReaders));
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

namespace detail {

ScanRun::ScanRun(const WithConnection& with_db, const std::vector<fs::path>& folders, const fs::path& art_dir,
                 const ProgressFn& progress, const ScanOptions& options)
    : with_db_(with_db),
      folders_(folders),
      art_dir_(art_dir),
      progress_(progress),
      options_(options),
      batch_files_(std::max<size_t>(options.batch_files, 1)),
      chunk_(std::max<size_t>(batch_files_, 100)),
      workers_(std::clamp(usable_cores(), 1u, kMaxScanReaders)) {}

Result<ScanSummary> ScanRun::run() {
  collect();
  if (total_ > 0) with_db_([&](db::Connection& conn) { known_.read(conn, walk_.files, walk_.info); });
  // The tags of the next few chunks are read while one is written: with only the next one read, the
  // readers sat idle once it was done and the writer waited whenever one chunk read slower than the
  // last was written (an album's own picture in every track reads slower than a row is written).
  std::deque<std::unique_ptr<Chunk>> ahead;
  size_t next_begin = 0;
  auto read_ahead = [&] {
    while (ahead.size() < kChunksAhead && next_begin < total_) {
      ahead.push_back(prepare(next_begin));
      next_begin = ahead.back()->end;
    }
  };
  read_ahead();
  while (!ahead.empty()) {
    std::unique_ptr<Chunk> cur = std::move(ahead.front());
    ahead.pop_front();
    read_ahead();
    if (cur->reading.valid()) cur->reading.wait();
    write_chunk(*cur);
  }
  progress(ScanProgress{"cleanup", total_, total_, sum_.added, sum_.updated, sum_.errors});
  TB_TRY(cleanup());
  progress(ScanProgress{"done", total_, total_, sum_.added, sum_.updated, sum_.errors});
  return sum_;
}

void ScanRun::scanning_progress() {
  progress(ScanProgress{"scanning", next_, total_, sum_.added, sum_.updated, sum_.errors});
}

void ScanRun::note_cause(const Error& e) {
  if (sum_.cause.empty()) sum_.cause = e.explanation();
}

void ScanRun::fail_file(const std::string& p, const std::string& why) {
  ++sum_.errors;
  log::warn(kLogTarget, "scan failed for file", {{"path", detail::utf8_lossy(p)}, {"error", why}});
}

void ScanRun::collect() {
  progress(ScanProgress{"collecting", 0, std::nullopt, 0, 0, 0});
  walk_.run(folders_, options_.skip_folders, workers_);
  total_ = walk_.files.size();
  sum_.total = total_;
  progress(ScanProgress{"scanning", 0, total_, 0, 0, 0});
}

std::unique_ptr<ScanRun::Chunk> ScanRun::prepare(size_t begin) {
  auto c = std::make_unique<Chunk>();
  c->begin = begin;
  c->end = std::min<size_t>(total_, begin + chunk_);
  c->items.resize(c->end - begin);
  look_up(*c);
  size_t to_read = 0;
  for (const auto& it : c->items) to_read += it.state == Item::Read;
  if (to_read > 0) start_reading(*c, to_read);
  return c;
}

void ScanRun::look_up(Chunk& c) {
  with_db_([&](db::Connection& conn) {
    if (!known_.current(conn)) return look_up_rows(conn, c);
    for (size_t k = c.begin; k < c.end; ++k) {
      Item& it = c.items[k - c.begin];
      if (!usable(k, it)) continue;
      const Walk::Info& info = walk_.info[k];
      const KnownRows::File& row = known_.file(k);
      if (row.found && row.file_size == info.size && row.mtime == info.mtime) {
        it.state = Item::Unchanged;
      } else {
        it.state = Item::Read;
        it.path_text = walk_.files[k];
      }
    }
  });
}

bool ScanRun::usable(size_t k, Item& it) const {
  const std::string& p = walk_.files[k];
  if (!utf8::valid(p)) {
    it.why = "file name is not valid UTF-8";
    return false;
  }
  if (!walk_.info[k].ok) {
    it.why = "stat " + p;
    return false;
  }
  it.mtime = walk_.info[k].mtime;
  return true;
}

void ScanRun::look_up_rows(db::Connection& conn, Chunk& c) {
  auto& items = c.items;
  auto tx = db::Transaction::begin(conn);
  auto st_or = conn.prepare_cached("SELECT file_size, mtime FROM tracks WHERE path = ?1");
  if (!st_or.ok()) {
    const std::string why = std::move(st_or).error().context("querying track by path").message();
    for (auto& it : items) {
      it.state = Item::Failed;
      it.why = why;
    }
    return;
  }
  auto& q = *st_or;
  for (size_t k = c.begin; k < c.end; ++k) {
    Item& it = items[k - c.begin];
    if (!usable(k, it)) continue;
    it.path_text = walk_.files[k];
    (void)q.reset();
    if (!q.bind(1, it.path_text).ok()) {
      it.why = "querying track by path";
      continue;
    }
    auto row = q.step();
    if (!row.ok()) {
      it.why = "querying track by path";
      continue;
    }
    if (*row && q.row().get_i64(0) == walk_.info[k].size && q.row().get_i64(1) == it.mtime)
      it.state = Item::Unchanged;
    else
      it.state = Item::Read;
  }
  (void)q.reset();
  if (tx.ok()) (void)tx->commit();
}

void ScanRun::read_with_art(const std::string& file, const fs::path& art_dir, ArtShare& share, Item& it) {
  std::optional<Result<std::optional<std::string>>> stored;
  const PictureFn picture = [&](std::string_view bytes, const std::optional<std::string>& mime) {
    stored = store_art(art_dir, it.path_text, bytes, mime, &share);
  };
  it.meta = read_track_metadata(file, &picture);
  if (!it.meta->ok() || !stored) return;
  if (stored->ok())
    it.art_path = std::move(*stored).value();
  else
    it.art_failure = stored->error().message();
}

void ScanRun::start_reading(Chunk& chunk, size_t to_read) {
  auto read_all = [&walk = walk_, &art_dir = art_dir_, &share = art_share_, workers = workers_, to_read,
                   c = &chunk] {
    std::atomic<size_t> next{0};
    auto work = [&] {
      yield_to_others();
      for (size_t k; (k = next.fetch_add(1)) < c->items.size();)
        if (Item& it = c->items[k]; it.state == Item::Read) {
          read_with_art(walk.files[c->begin + k], art_dir, share, it);
        }
    };
    std::vector<std::thread> pool;
    try {
      for (unsigned w = 1; w < std::min<size_t>(workers, to_read); ++w) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: the ones running (and this one) share the work.
    }
    work();
    for (auto& t : pool) t.join();
  };
  try {
    chunk.reading = std::async(std::launch::async, read_all);
  } catch (const std::system_error&) {
    read_all();  // no thread to spare: read now, before the chunk is written
  }
}

}  // namespace detail

Result<ScanSummary> scan_folders(const WithConnection& with_db, const std::vector<fs::path>& folders,
                                 const fs::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options) {
  return detail::ScanRun(with_db, folders, art_dir, progress, options).run();
}

Result<ScanSummary> scan_folders(db::Connection& conn, const std::vector<fs::path>& folders,
                                 const fs::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options) {
  return scan_folders([&](const std::function<void(db::Connection&)>& fn) { fn(conn); }, folders, art_dir,
                      progress, options);
}

}  // namespace tb::scan
