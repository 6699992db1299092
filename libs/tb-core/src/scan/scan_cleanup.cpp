// The scan's clean-up: the tracks under the scanned folders whose files have gone, deleted (or marked
// unavailable for a device's tracks).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "scan_run.hpp"

namespace tb::scan {

namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/' && p[j] != '\\') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_absolute(std::string_view p) {
  return !p.empty() && is_separator(p[0]);
}

// A folder matched against many paths component by component (path_is_under), without building each
// path's list of components.
class FolderPrefix {
 public:
  explicit FolderPrefix(std::string_view folder) : absolute_(is_absolute(folder)) {
    for (auto c : components(folder)) parts_.emplace_back(c);
  }
  bool holds(std::string_view p) const {
    // An absolute folder only holds absolute paths, and the other way round.
    if (is_absolute(p) != absolute_) return false;
    size_t i = 0;
    for (const auto& part : parts_) {
      while (i < p.size() && is_separator(p[i])) ++i;
      size_t j = i;
      while (j < p.size() && !is_separator(p[j])) ++j;
      if (p.substr(i, j - i) != part) return false;  // a different component, or none left
      i = j;
    }
    return true;
  }

 private:
  std::vector<std::string> parts_;
  bool absolute_;
};

// The file-system information of paths taken one after another (links followed, as stat does).
// Consecutive paths in one folder share an open handle on that folder, so each look-up resolves the
// final name alone instead of walking the whole path again; a folder that cannot be opened that way
// falls back to the full path, so the answers are those of stat.
class FolderStat {
 public:
  FolderStat() = default;
  FolderStat(const FolderStat&) = delete;
  FolderStat& operator=(const FolderStat&) = delete;
  ~FolderStat() { close_folder(); }

  int stat(const std::string& path, struct stat& st) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
      return ::stat(path.c_str(), &st);
    const std::string_view dir(path.data(), slash);
    if (!open_ || dir != dir_) {
      close_folder();
      dir_.assign(dir);
      fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_ = true;
    }
    if (fd_ < 0) return ::stat(path.c_str(), &st);
    return ::fstatat(fd_, path.c_str() + slash + 1, &st, 0);
  }

 private:
  void close_folder() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
  }
  std::string dir_;
  int fd_ = -1;
  bool open_ = false;
};

}  // namespace

bool path_is_under(std::string_view path, std::string_view folder) {
  return FolderPrefix(folder).holds(path);
}

namespace detail {

// The scanned folders less those the walk could not list: a folder the walk could not list says
// nothing about its files, so its tracks are left alone.
struct ScanRun::Prefixes {
  std::vector<FolderPrefix> scanned, unlisted;
  bool looks_at(std::string_view p) const {
    auto any_holds = [&](const std::vector<FolderPrefix>& folders) {
      return std::any_of(folders.begin(), folders.end(), [&](const FolderPrefix& f) { return f.holds(p); });
    };
    return any_holds(scanned) && !any_holds(unlisted);
  }
};

const ScanRun::Prefixes& ScanRun::prefixes() {
  if (!prefixes_) {
    prefixes_ = std::make_shared<Prefixes>();
    for (const auto& f : folders_) prefixes_->scanned.emplace_back(f.native());
    for (const auto& u : walk_.unlisted) prefixes_->unlisted.emplace_back(u);
  }
  return *prefixes_;
}

bool ScanRun::may_take_gone(const KnownRows::Row& r) {
  return prefixes().looks_at(r.path) && !(options_.moving && options_.moving->holds(r.path));
}

Status ScanRun::cleanup() {
  TB_TRY_ASSIGN(std::vector<Gone> gone, find_gone());
  return drop_gone(gone);
}

Result<std::vector<ScanRun::Gone>> ScanRun::find_gone() {
  using Row = TrackRow;
  auto read_tracks = [&](const char* sql) -> Result<std::vector<Row>> {
    std::optional<Error> failure;
    std::vector<Row> tracks;
    with_db_([&](db::Connection& conn) {
      auto run = [&]() -> Status {
        TB_TRY_ASSIGN_CTX(db::Statement q, conn.prepare(sql), "preparing track list");
        for (;;) {
          TB_TRY_ASSIGN_CTX(bool more, q.step(), "querying tracks");
          if (!more) return {};
          const db::Row r = q.row();
          tracks.push_back({r.get_i64(0), std::string(r.get_text(1)), r.get_i64(2) != 0, r.get_i64(3) != 0});
        }
      };
      if (auto s = run(); !s.ok()) failure = std::move(s).error();
    });
    if (failure) return std::move(*failure);
    return tracks;
  };
  // The tracks whose files the walk did not list with their information, from the rows read at the
  // start while they stand. Only those are looked at again, in path order, so the files of one folder
  // come together; the list in title order is read only when a file is missing, which an unchanged
  // library never has.
  std::vector<Row> tracks;
  bool current = false;
  with_db_([&](db::Connection& conn) { current = known_.current(conn); });
  if (current) {
    tracks = known_.take_unseen();
  } else {
    TB_TRY_ASSIGN(tracks, read_tracks("SELECT id, path, device_id IS NOT NULL, unavailable FROM tracks"));
    std::unordered_set<std::string_view> seen;
    for (size_t k = 0; k < walk_.files.size(); ++k)
      if (walk_.info[k].ok) seen.insert(walk_.files[k]);
    std::erase_if(tracks, [&](const Row& t) { return seen.count(t.path) > 0; });
  }
  known_.drop();
  std::sort(tracks.begin(), tracks.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
  std::vector<const Row*> looked_at;
  for (const Row& t : tracks)
    if (prefixes().looks_at(t.path)) looked_at.push_back(&t);
  std::unordered_set<int64_t> missing;
  for (const Row* t : stat_missing(looked_at)) missing.insert(t->id);
  std::vector<Gone> gone;
  if (missing.empty()) return gone;
  TB_TRY_ASSIGN(
      tracks,
      read_tracks("SELECT id, path, device_id IS NOT NULL, unavailable FROM tracks ORDER BY title, artist"));
  for (const Row& t : tracks) {
    if (!missing.count(t.id)) continue;
    if (!t.has_device)
      gone.push_back({t.id, true, t.path});
    else if (!t.unavailable)
      gone.push_back({t.id, false, t.path});
  }
  return gone;
}

std::vector<const ScanRun::TrackRow*> ScanRun::stat_missing(const std::vector<const TrackRow*>& rows) {
  std::vector<char> missing(rows.size(), 0);
  auto look = [&](size_t from, size_t to) {
    FolderStat folder_stat;
    for (size_t k = from; k < to; ++k) {
      struct stat st {};
      missing[k] = folder_stat.stat(rows[k]->path, st) != 0;
    }
  };
  const size_t n = rows.size(), parts = std::clamp<size_t>(n / 1000, 1, workers_);
  std::vector<std::thread> pool;
  size_t started = 1;  // parts 1 to started - 1 run on threads of their own
  try {
    for (; started < parts; ++started)
      pool.emplace_back(look, n * started / parts, n * (started + 1) / parts);
  } catch (const std::system_error&) {
    // Fewer threads than wanted: this one looks at the rest too.
  }
  look(0, n / parts);
  if (started < parts) look(n * started / parts, n);
  for (auto& t : pool) t.join();
  std::vector<const TrackRow*> out;
  for (size_t k = 0; k < rows.size(); ++k)
    if (missing[k]) out.push_back(rows[k]);
  return out;
}

// The lock was not held since the rows were read: a rename may have moved a file and pointed its row
// at the new place meanwhile, or be about to. So a row goes only while it still names the path found
// missing, and never while that file is being moved.
Status ScanRun::drop_gone(const std::vector<Gone>& gone) {
  std::optional<Error> failure;
  size_t k = 0;
  while (k < gone.size() && !failure) {
    with_db_([&](db::Connection& conn) {
      auto tx = db::Transaction::begin(conn);
      uint64_t removed = 0;
      const size_t end = std::min(gone.size(), k + 200);
      for (; k < end; ++k) {
        struct stat st {};
        if (::stat(gone[k].path.c_str(), &st) == 0) continue;  // came back meanwhile
        // Looked at after the file: a move registers before it starts and lets go once the row follows.
        if (options_.moving && options_.moving->holds(gone[k].path)) continue;
        const Gone& g = gone[k];
        auto run = [&]() -> Status {
          TB_TRY_ASSIGN(
              db::Statement stmt,
              conn.prepare(g.remove ? "DELETE FROM tracks WHERE id = ?1 AND path = ?2"
                                    : "UPDATE tracks SET unavailable = ?1 WHERE id = ?2 AND path = ?3"));
          const int first = g.remove ? 1 : 2;
          if (!g.remove) TB_TRY(stmt.bind(1, int64_t{1}));
          TB_TRY(stmt.bind(first, g.id));
          TB_TRY(stmt.bind(first + 1, g.path));
          return stmt.run();
        };
        Status s = run();
        if (!s.ok()) {
          failure = std::move(s).error().context(gone[k].remove ? "deleting track" : "marking unavailable");
          break;
        }
        if (gone[k].remove && conn.changes() > 0) ++removed;
      }
      // Work done before a failure stays done.
      if (tx.ok()) {
        if (auto c = tx->commit(); !c.ok()) {
          if (!failure) failure = std::move(c).error().context("deleting track");
          removed = 0;
        }
      }
      sum_.removed += removed;
    });
  }
  if (failure) return std::move(*failure);
  return {};
}

}  // namespace detail

}  // namespace tb::scan
