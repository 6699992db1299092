#include "tb/core/scan/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/metadata.hpp"
#include "text_util.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tb_core::library::scanner";

std::optional<std::string> art_extension(const std::optional<std::string>& mime) {
  if (!mime) return std::nullopt;
  if (*mime == "image/jpeg" || *mime == "image/jpg") return "jpg";
  if (*mime == "image/png") return "png";
  return std::nullopt;
}

int64_t unix_mtime(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
}

// Writes the picture under a temporary name in the art folder and renames it into place, so a reader
// never sees half a picture.
Status write_art(const fs::path& dir, const fs::path& dest, std::string_view data) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(detail::os_error(ec.value())).context("creating " + dir.string());
  std::string tmp = (dir / ("." + dest.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error(detail::os_error(errno)).context("writing " + dest.string());
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(detail::os_error(err)).context("writing " + dest.string());
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error(detail::os_error(err)).context("writing " + dest.string());
  }
  return {};
}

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

// Whether a final path component names an audio file: is_audio_file for a name in hand. Only ASCII
// letters are folded, so a text that is not valid UTF-8 never equals one of the (ASCII) extensions.
bool audio_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  auto same = [&](std::string_view a) {
    if (a.size() != ext.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
      if (c != a[i]) return false;
    }
    return true;
  };
  for (std::string_view a : {"mp3", "m4a", "aac", "ogg", "wav", "flac", "opus"})
    if (same(a)) return true;
  return false;
}

// The walk: depth first in the order the file system lists entries, links below the given folder
// neither entered nor collected. Each file's size and time are read as it is listed, through the open
// folder, so a file costs one look-up by its own name and the scan needs no second one. The folders
// are listed on a few threads (a listing is system calls, most of the walk's time) into a tree that
// is then read back in order. Folders that could not be listed are remembered, so the clean-up can
// leave the tracks under them alone.
class Walk {
 public:
  // A collected file's information: `ok` false when it could not be read.
  struct Info {
    int64_t size = 0;
    int64_t mtime = 0;
    bool ok = false;
  };
  std::vector<std::string> files;
  std::vector<Info> info;  // one per file
  std::vector<std::string> unlisted;

  void run(const std::vector<fs::path>& roots, const std::vector<fs::path>& skip, unsigned threads) {
    for (const auto& p : skip) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) skip_.push_back({st.st_dev, st.st_ino});
    }
    std::vector<Entry> top;
    for (const auto& p : roots) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {  // the given folder itself is followed when it is a link
        top.push_back(folder_entry(p.string()));
        top.back().child->unlisted = true;
      } else if (S_ISDIR(st.st_mode)) {
        if (skipped(st)) continue;
        top.push_back(folder_entry(p.string()));
        queue_.push_back(top.back().child.get());
      } else if (S_ISREG(st.st_mode) && is_audio_file(p)) {
        top.push_back({p.string(), info_of(0, st), nullptr});
      }
    }
    if (!queue_.empty()) list_all(threads);
    files.reserve(listed_ + top.size());
    info.reserve(listed_ + top.size());
    for (auto& e : top) collect(e);
  }

 private:
  struct Listing;
  // A file (with its information) or a folder (with its listing), under its full path.
  struct Entry {
    std::string path;
    Info info;
    std::unique_ptr<Listing> child;
  };
  struct Listing {
    std::string path;
    std::vector<Entry> entries;
    bool unlisted = false;  // the folder could not be listed, or not to the end
  };

  static Info info_of(int rc, const struct stat& st) {
    if (rc != 0) return {};
    return {static_cast<int64_t>(st.st_size), unix_mtime(st), true};
  }

  // A folder to pass by, known by its device and inode: another spelling of its path, or a link to
  // a folder above it given as a root, still meets the same folder.
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  bool skipped(const struct stat& st) const {
    for (const auto& f : skip_)
      if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
    return false;
  }
  bool skipped(int dfd, const char* name) const {
    if (skip_.empty()) return false;
    struct stat st {};
    return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && skipped(st);
  }

  static Entry folder_entry(std::string path) {
    auto l = std::make_unique<Listing>();
    l->path = path;
    return {std::move(path), {}, std::move(l)};
  }

  // Lists one folder; its subfolders are handed back to be listed in turn.
  void list(Listing& l, std::vector<Listing*>& found) const {
    DIR* d = ::opendir(l.path.c_str());
    if (!d) {
      l.unlisted = true;
      return;
    }
    const int dfd = ::dirfd(d);
    const std::string base = l.path.ends_with('/') ? l.path : l.path + "/";
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      unsigned char type = e->d_type;
      Info info;
      struct stat st {};
      if (name == "." || name == "..") continue;
      if (type == DT_UNKNOWN) {
        // The entry's kind from its own information; a file's is then the one the scan keeps.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
          if (type == DT_REG) info = info_of(0, st);
        }
      } else if (type == DT_REG && audio_name(name)) {
        info = info_of(::fstatat(dfd, e->d_name, &st, 0), st);
      }
      if (type == DT_DIR && !skipped(dfd, e->d_name)) {
        l.entries.push_back(folder_entry(base + e->d_name));
        found.push_back(l.entries.back().child.get());
      } else if (type == DT_REG && audio_name(name)) {
        l.entries.push_back({base + e->d_name, info, nullptr});
      }
      errno = 0;  // only readdir's own failure marks the folder
    }
    // A read error part-way: what was listed still counts.
    if (errno != 0) l.unlisted = true;
    ::closedir(d);
  }

  // Lists every queued folder and the folders found below them, on this thread and up to
  // `threads` - 1 others.
  void list_all(unsigned threads) {
    std::mutex mu;
    std::condition_variable cv;
    size_t busy = 0;
    auto work = [&] {
      std::vector<Listing*> found;
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return !queue_.empty() || busy == 0; });
        if (queue_.empty()) return;
        Listing* l = queue_.back();
        queue_.pop_back();
        ++busy;
        lk.unlock();
        found.clear();
        list(*l, found);
        lk.lock();
        --busy;
        listed_ += l->entries.size() - found.size();  // the files among them
        queue_.insert(queue_.end(), found.rbegin(), found.rend());
        if (queue_.empty() && busy == 0)
          cv.notify_all();  // the walk is over
        else
          for (size_t k = 1; k < found.size() && k < threads; ++k) cv.notify_one();
      }
    };
    std::vector<std::thread> pool;
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: the ones running (and this one) share the folders.
    }
    work();
    for (auto& t : pool) t.join();
  }

  // The tree read back depth first, in listing order.
  void collect(Entry& e) {
    if (!e.child) {
      files.push_back(std::move(e.path));
      info.push_back(e.info);
      return;
    }
    Listing& l = *e.child;
    if (l.unlisted) unlisted.push_back(l.path);
    for (auto& c : l.entries) collect(c);
    e.child.reset();
  }

  std::vector<Listing*> queue_;
  std::vector<FileId> skip_;
  size_t listed_ = 0;  // files in the listings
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

using Clock = std::chrono::steady_clock;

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
  return j;
}

bool is_audio_file(const fs::path& path) {
  return audio_name(path.filename().native());
}

std::string art_file_name(std::string_view path_text, std::string_view ext) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(path_text.data(), path_text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  out += '.';
  out += ext;
  return out;
}

bool path_is_under(std::string_view path, std::string_view folder) {
  return FolderPrefix(folder).holds(path);
}

db::NewTrack new_track_from(std::string path_text, const TrackMetadata& m) {
  db::NewTrack t;
  t.path = std::move(path_text);
  // Every tag column; the picture's path is written once the picture is stored.
#define TB_COPY_TAG(name, type, source) TB_TRACK_BY_SOURCE(source, , , t.name = m.name;, )
  TB_TRACK_COLUMNS(TB_COPY_TAG)
#undef TB_COPY_TAG
  return t;
}

Result<int64_t> resolve_album_id(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& album_artist) {
  TB_TRY_ASSIGN(auto found, db::album_id_by_title(conn, title));
  if (found) return *found;
  return db::get_or_create_album(conn, title, album_artist);
}

namespace {

// The pictures one scan stored most recently, each with its art file. Most covers are shared by the
// tracks of an album, which the walk lists together: the art file of a later track with the same picture
// becomes a second name of the first one's file instead of a second copy of the bytes. A picture is
// recognised by its size and a hash of a few samples of it, then compared byte for byte, so only equal
// pictures ever share a file; one met again after many others is written again. Each track keeps its own
// art file name; nothing rewrites an art file in place, so the names never need to differ in content.
// The scan's readers store art side by side: the first of them to meet a picture writes it while the
// others with the same picture wait for its name.
class ArtShare {
 public:
  // The picture's art file at `dest`: a second name of the file stored for the same picture, else a file
  // written here (its bytes then kept, to be compared). Any thread.
  Status store(const fs::path& art_dir, const fs::path& dest, std::string_view data) {
    const size_t key = sample_hash(data);
    std::unique_lock lk(mu_);
    std::string tried;  // a first file that could not take a second name
    for (;;) {
      auto same = std::find_if(recent_.begin(), recent_.end(), [&](const Stored& s) {
        return s.key == key && s.bytes->size() == data.size() && *s.bytes == data;
      });
      if (same == recent_.end()) break;
      if (same->path.empty()) {
        written_cv_.wait(lk);  // another reader writes this picture now
        continue;
      }
      if (same->path == tried) {
        // No second name (the first file gone, a file system without links): the bytes are written
        // here, and the next tracks of the picture take this file for their first.
        same->path.clear();
        lk.unlock();
        Status wrote = write_art(art_dir, dest, data);
        lk.lock();
        for (auto& s : recent_)
          if (s.path.empty() && s.key == key && *s.bytes == data) s.path = wrote.ok() ? dest.string() : tried;
        written_cv_.notify_all();
        return wrote;
      }
      tried = same->path;
      lk.unlock();
      if (::link(tried.c_str(), dest.c_str()) == 0 || errno == EEXIST) return {};
      lk.lock();
    }
    auto bytes = std::make_shared<const std::string>(data);
    auto mine = recent_.insert(recent_.end(), Stored{key, bytes, std::string()});
    kept_bytes_ += bytes->size();
    lk.unlock();
    Status wrote = write_art(art_dir, dest, *bytes);
    lk.lock();
    if (wrote.ok()) {
      mine->path = dest.string();
    } else {
      kept_bytes_ -= bytes->size();
      recent_.erase(mine);  // a reader waiting for it writes its own
    }
    // The oldest written pictures make room; one still being written stays.
    while ((recent_.size() > kKept || kept_bytes_ > kKeptBytes) && !recent_.empty() &&
           !recent_.front().path.empty()) {
      kept_bytes_ -= recent_.front().bytes->size();
      recent_.pop_front();
    }
    written_cv_.notify_all();
    return wrote;
  }

 private:
  // At most this many pictures, and this many of their bytes, are kept to be compared.
  static constexpr size_t kKept = 16, kKeptBytes = 16 << 20;

  // A hash of 64 slices of 16 bytes spread over the picture (the whole of a small one). Pictures of one
  // encoder share their first bytes, so the slices reach to the end.
  static size_t sample_hash(std::string_view d) {
    constexpr size_t kSlices = 64, kSlice = 16;
    if (d.size() <= kSlices * kSlice) return std::hash<std::string_view>{}(d);
    std::array<char, kSlices * kSlice> samples;
    for (size_t i = 0; i < kSlices; ++i)
      std::memcpy(samples.data() + i * kSlice, d.data() + (d.size() - kSlice) * i / (kSlices - 1), kSlice);
    return std::hash<std::string_view>{}(std::string_view(samples.data(), samples.size()));
  }

  struct Stored {
    size_t key;
    std::shared_ptr<const std::string> bytes;
    std::string path;  // empty while its reader writes it
  };
  std::mutex mu_;
  std::condition_variable written_cv_;
  std::list<Stored> recent_;  // oldest first
  size_t kept_bytes_ = 0;
};

// The art step of the import: the art file's path, written unless a file of that name exists.
Result<std::optional<std::string>> store_art(const fs::path& art_dir, const std::string& path_text,
                                             std::string_view picture, const std::optional<std::string>& mime,
                                             ArtShare* share) {
  const auto ext = art_extension(mime);
  if (!ext || picture.empty()) return std::optional<std::string>();
  const fs::path dest = art_dir / art_file_name(path_text, *ext);
  struct stat ast {};
  // An existing art file is never rewritten, even when the picture has changed since.
  if (::stat(dest.c_str(), &ast) == 0) return std::optional<std::string>(dest.string());
  if (share)
    TB_TRY(share->store(art_dir, dest, picture));
  else
    TB_TRY(write_art(art_dir, dest, picture));
  return std::optional<std::string>(dest.string());
}

// The import of one file up to its row: the row, and whether a row had the path before.
struct PreparedRow {
  db::NewTrack row;
  bool existed = false;
};

Result<PreparedRow> prepare_row(db::Connection& conn, const std::string& path_text, int64_t mtime,
                                const TrackMetadata& m, std::optional<std::string> art_path) {
  PreparedRow out;
  out.row = new_track_from(path_text, m);
  out.row.art_path = std::move(art_path);
  out.row.mtime = mtime;

  // Whether a row has the path right before the upsert; only its existence matters here, so the
  // lookup reads no columns.
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(db::Statement q, conn.prepare_cached("SELECT 1 FROM tracks WHERE path = ?1"));
    TB_TRY(q.bind(1, path_text));
    TB_TRY_ASSIGN(out.existed, q.step());
    return {};
  };
  if (Status s = run(); !s.ok()) return std::move(s).error().context("querying track by path");
  return out;
}

// The steps after the row: the album row, then the artist rows.
Status finish_row(db::Connection& conn, const db::NewTrack& t) {
  if (t.album) TB_TRY(resolve_album_id(conn, *t.album, t.album_artist));
  if (t.artist) TB_TRY(db::get_or_create_artist(conn, *t.artist));
  if (t.album_artist) TB_TRY(db::get_or_create_artist(conn, *t.album_artist));
  return {};
}

// Steps after the tags have been read: the art file, the row, the album and artist rows.
Result<ImportOutcome> import_with_metadata(const fs::path& art_dir, db::Connection& conn,
                                           const std::string& path_text, int64_t mtime,
                                           const TrackMetadata& m) {
  TB_TRY_ASSIGN(std::optional<std::string> art_path,
                store_art(art_dir, path_text, m.art ? std::string_view(*m.art) : std::string_view(),
                          m.art_mime, nullptr));
  TB_TRY_ASSIGN(PreparedRow p, prepare_row(conn, path_text, mtime, m, std::move(art_path)));
  TB_TRY(db::upsert_track(conn, p.row));
  TB_TRY(finish_row(conn, p.row));
  return p.existed ? ImportOutcome::Updated : ImportOutcome::Added;
}

}  // namespace

namespace {

Result<ImportOutcome> import_one(const fs::path& art_dir, db::Connection& conn, const fs::path& file,
                                 bool always_read) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Error(detail::os_error(errno)).context("stat " + file.string());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = unix_mtime(st);
  const std::string path_text = detail::utf8_lossy(file.string());

  if (!always_read) {
    TB_TRY_ASSIGN(auto existing, db::track_by_path(conn, path_text));
    if (existing && existing->file_size == size && existing->mtime == mtime) return ImportOutcome::Unchanged;
  }

  TB_TRY_ASSIGN(TrackMetadata m, read_track_metadata(file));
  return import_with_metadata(art_dir, conn, path_text, mtime, m);
}

}  // namespace

Result<ImportOutcome> import_audio_file(const fs::path& art_dir, db::Connection& conn, const fs::path& file) {
  return import_one(art_dir, conn, file, false);
}

Result<ImportOutcome> reimport_audio_file(const fs::path& art_dir, db::Connection& conn,
                                          const fs::path& file) {
  return import_one(art_dir, conn, file, true);
}

void tune_allocator_for_scans() {
  mallopt(M_ARENA_MAX, static_cast<int>(kMaxScanReaders));
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

namespace {

// The cores this process may run on: a process held to some of the machine's cores gains nothing from
// readers beyond them, only their contention for the allocator's locks.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// One scan, phase by phase: collect the files, then in chunks of 100 (A) under the lock, the unchanged
// test of each file with one prepared lookup in one read transaction; (B) without the lock, the tags
// of the changed files read and their art files stored, on several threads; (C) under the lock again,
// the rows in groups of up to 100 files (a statement per 25), one transaction per group; last the
// clean-up of tracks whose files are gone. The lock is never held while tags are read or pictures
// written, so commands and playback get in between.
class ScanRun {
 public:
  ScanRun(const WithConnection& with_db, const std::vector<fs::path>& folders, const fs::path& art_dir,
          const ProgressFn& progress, const ScanOptions& options)
      : with_db_(with_db),
        folders_(folders),
        art_dir_(art_dir),
        progress_(progress),
        options_(options),
        batch_files_(std::max<size_t>(options.batch_files, 1)),
        chunk_(std::max<size_t>(batch_files_, 100)),
        workers_(std::clamp(usable_cores(), 1u, kMaxScanReaders)) {}

  Result<ScanSummary> run() {
    collect();
    if (total_ > 0) read_known();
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

  void scanning_progress() {
    progress(ScanProgress{"scanning", next_, total_, sum_.added, sum_.updated, sum_.errors});
  }

  void fail_file(const std::string& p, const std::string& why) {
    ++sum_.errors;
    log::warn(kLogTarget, "scan failed for file", {{"path", detail::utf8_lossy(p)}, {"error", why}});
  }

  void collect() {
    progress(ScanProgress{"collecting", 0, std::nullopt, 0, 0, 0});
    walk_.run(folders_, options_.skip_folders, workers_);
    total_ = walk_.files.size();
    sum_.total = total_;
    progress(ScanProgress{"scanning", 0, total_, 0, 0, 0});
  }

  // Phase A for the chunk starting at `begin`, then phase B started in the background.
  std::unique_ptr<Chunk> prepare(size_t begin) {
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

  // Phase A: which files of the chunk are unchanged since the last scan, by their size and time from
  // the walk against the rows read at the start; a file that is unchanged costs no database work.
  void look_up(Chunk& c) {
    with_db_([&](db::Connection& conn) {
      if (!known_current(conn)) return look_up_rows(conn, c);
      for (size_t k = c.begin; k < c.end; ++k) {
        Item& it = c.items[k - c.begin];
        if (!usable(k, it)) continue;
        const Walk::Info& info = walk_.info[k];
        const KnownFile& row = known_[k];
        if (row.found && row.file_size == info.size && row.mtime == info.mtime) {
          it.state = Item::Unchanged;
        } else {
          it.state = Item::Read;
          it.path_text = walk_.files[k];
        }
      }
    });
  }

  // Whether the walk could read the file's name and information, with the failure set when not.
  bool usable(size_t k, Item& it) const {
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

  // Phase A once another writer has changed the database during the scan: each file's row is looked up
  // in the database, in one read transaction for the chunk (each look-up alone would take and drop the
  // database's read lock).
  void look_up_rows(db::Connection& conn, Chunk& c) {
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

  // The rows as the scan found them, read once at its start in path order and matched against the
  // walk's files sorted the same way: each file gets its row's size and time, and the rows of files the
  // walk did not list (with their information) are kept for the clean-up. The look-ups of phase A and
  // the clean-up's track list come from here for as long as nobody else writes to the database. Another
  // writer's change (counted in the connection's total changes, or another connection's commit in the
  // data version) sends both back to the database; the scan's own writes touch only rows of files the
  // walk listed, which the look-ups have passed by then and the clean-up leaves alone.
  struct KnownFile {
    int64_t file_size = 0;
    int64_t mtime = 0;
    bool found = false;
  };

  static Result<int64_t> data_version(db::Connection& conn) {
    TB_TRY_ASSIGN(db::Statement q, conn.prepare_cached("PRAGMA data_version"));
    TB_TRY_ASSIGN(bool row, q.step());
    if (!row) return Error("no data version");
    return q.row().get_i64(0);
  }

  void read_known() {
    std::vector<uint32_t> order(total_);
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    // Byte order, as SQLite's own for text.
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return walk_.files[a] < walk_.files[b]; });
    known_.assign(total_, {});
    with_db_([&](db::Connection& conn) {
      auto run = [&]() -> Status {
        TB_TRY_ASSIGN(known_version_, data_version(conn));
        TB_TRY_ASSIGN(db::Statement q,
                      conn.prepare("SELECT path, id, file_size, mtime, device_id IS NOT NULL, unavailable "
                                   "FROM tracks ORDER BY path"));
        size_t w = 0;
        for (;;) {
          TB_TRY_ASSIGN(bool more, q.step());
          if (!more) return {};
          const db::Row r = q.row();
          const std::string_view path = r.get_text(0);
          while (w < order.size() && std::string_view(walk_.files[order[w]]) < path) ++w;
          bool present = false;
          for (size_t v = w; v < order.size() && walk_.files[order[v]] == path; ++v) {
            known_[order[v]] = {r.get_i64(2), r.get_i64(3), true};
            present |= walk_.info[order[v]].ok;
          }
          if (!present)
            unseen_.push_back({r.get_i64(1), std::string(path), r.get_i64(4) != 0, r.get_i64(5) != 0});
        }
      };
      known_valid_ = run().ok();
      known_changes_ = conn.total_changes();
      if (!known_valid_) drop_known();  // the database answers each look-up instead
    });
  }

  void drop_known() {
    known_valid_ = false;
    std::vector<KnownFile>().swap(known_);
    std::vector<TrackRow>().swap(unseen_);
  }

  // Whether the rows read at the start still stand; called with the lock held, before the scan uses them.
  bool known_current(db::Connection& conn) {
    if (!known_valid_) return false;
    auto version = data_version(conn);
    if (conn.total_changes() != known_changes_ || !version.ok() || *version != known_version_) drop_known();
    return known_valid_;
  }

  // The tags of a file, its art file stored straight from the tag reader's buffers (the picture's bytes
  // are never copied out for a picture stored before).
  static void read_with_art(const std::string& file, const fs::path& art_dir, ArtShare& share, Item& it) {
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

  // A reader runs below the other threads' priority: the readers can fill every core, and the scan's
  // writer, the commands that wait for the database between its batches and playback come first. On
  // Linux a priority set this way is the calling thread's own.
  static void yield_to_others() {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && now < 10) (void)::setpriority(PRIO_PROCESS, 0, std::min(now + 5, 19));
  }

  // Phase B: the tags (and the art files) of the changed files, on up to `workers_` threads, off the lock.
  void start_reading(Chunk& chunk, size_t to_read) {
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

  // Phase C: the chunk's writes, group by group.
  void write_chunk(Chunk& c) {
    while (next_ < c.end) {
      // A group of unchanged or failed files writes nothing and needs no lock.
      bool writes = false;
      for (size_t k = next_; k < std::min(c.end, next_ + 25 - next_ % 25); ++k)
        writes |= c.items[k - c.begin].state == Item::Read;
      if (!writes) {
        do {
          Item& it = c.items[next_ - c.begin];
          if (it.state == Item::Unchanged)
            ++sum_.unchanged;
          else
            fail_file(walk_.files[next_], it.why);
          ++next_;
        } while (next_ % 25 != 0 && next_ < c.end);
        if (next_ % 25 == 0 || next_ == total_) scanning_progress();
        continue;
      }
      std::vector<ScanProgress> steps;
      with_db_([&](db::Connection& conn) {
        const bool current = known_current(conn);
        steps = write_group(conn, c);
        if (current) known_changes_ = conn.total_changes();  // the scan's own writes
      });
      for (const auto& step : steps) progress(step);
    }
  }

  // One transaction: files from `next_` up to the group's end, the batch size or the time budget. Each
  // file's row is made ready in file order, the rows of every 25 files are written together by one
  // statement (one per row would write out the full-text index and copy the touched pages aside each
  // time), then each file's album and artist rows follow in file order. Should that statement fail, the
  // rows are written one by one as the files come, so each failure stays with its own file. A second
  // listing of a file waiting for its row first lets the waiting rows be written, so it finds the first
  // listing's import done (or failed) as it would one by one. A transaction holds up to four such
  // steps: each commit writes the touched pages of the table, its indexes and the full-text index out
  // again. Answers the progress of each step of 25 files (and of the last file), for the caller to
  // report once the lock is released.
  std::vector<ScanProgress> write_group(db::Connection& conn, Chunk& c) {
    const auto started = Clock::now();
    std::optional<db::Transaction> tx;
    auto begin_tx = [&] {
      tx.reset();
      auto t = db::Transaction::begin(conn);
      if (t.ok()) tx.emplace(std::move(t).value());
    };
    begin_tx();
    uint64_t added = 0, updated = 0;
    std::vector<const std::string*> landed;  // files whose work awaits the commit
    bool lost = false;                       // a batch was rolled back
    auto lose_batch = [&](const std::string& why) {
      lost = true;
      // SQLite rolled the batch back: its imports did not happen, so a second listing of one of
      // these files must import it again.
      for (const std::string* p : landed) {
        fail_file(*p, why);
        imported_.erase(*p);
      }
      added = updated = 0;
      landed.clear();
    };
    auto rolled_back = [&] { return tx && !conn.in_transaction(); };

    // The files since the last write, in order: a failure to report or a row to write.
    struct Waiting {
      const std::string* file;
      const std::string* path_text;
      std::optional<std::string> failure;
      PreparedRow prepared;
    };
    std::vector<Waiting> waiting;
    std::unordered_set<std::string_view> waiting_paths;
    // The steps of 25 files done in this transaction: files handled, the counts of the transaction.
    struct Step {
      uint64_t processed, added, updated, errors;
    };
    std::vector<Step> steps;

    auto write_waiting = [&] {
      std::vector<const db::NewTrack*> rows;
      for (const auto& w : waiting)
        if (!w.failure) rows.push_back(&w.prepared.row);
      bool together = rows.size() > 1 && db::upsert_tracks(conn, rows).ok();
      if (!together && rows.size() > 1 && rolled_back()) {
        // The statement took the batch down with it; the rows one by one show which file did.
        lose_batch("the batch was rolled back by the database");
        begin_tx();
      }
      for (auto& w : waiting) {
        if (w.failure) {
          fail_file(*w.file, *w.failure);
          continue;
        }
        Status s;
        if (!together) {
          if (auto id = db::upsert_track(conn, w.prepared.row); !id.ok()) s = std::move(id).error();
        }
        if (s.ok()) s = finish_row(conn, w.prepared.row);
        // A failed file keeps what it did (a row upserted before its album step failed stays).
        if (!s.ok()) {
          fail_file(*w.file, s.error().message());
        } else {
          landed.push_back(w.file);
          imported_.insert(*w.path_text);
          ++(w.prepared.existed ? updated : added);
        }
        if (rolled_back()) {
          lose_batch("the batch was rolled back by the database");
          begin_tx();
          together = false;  // the rows written together went with the batch
        }
      }
      waiting.clear();
      waiting_paths.clear();
    };

    do {
      Item& it = c.items[next_ - c.begin];
      const std::string& p = walk_.files[next_++];
      if (it.state == Item::Read && waiting_paths.count(it.path_text)) write_waiting();
      if (it.state == Item::Unchanged || (it.state == Item::Read && imported_.count(it.path_text))) {
        ++sum_.unchanged;
      } else if (it.state == Item::Failed) {
        waiting.push_back({&p, &it.path_text, it.why, {}});
      } else if (!it.meta->ok()) {
        waiting.push_back({&p, &it.path_text, it.meta->error().message(), {}});
      } else if (it.art_failure) {
        waiting.push_back({&p, &it.path_text, *it.art_failure, {}});
      } else {
        auto r = prepare_row(conn, it.path_text, it.mtime, it.meta->value(), std::move(it.art_path));
        if (!r.ok()) {
          waiting.push_back({&p, &it.path_text, r.error().message(), {}});
        } else {
          waiting.push_back({&p, &it.path_text, std::nullopt, std::move(r).value()});
          waiting_paths.insert(it.path_text);
        }
      }
      it.meta.reset();
      const bool over_time =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() >=
          options_.batch_budget_ms;
      if (next_ % 25 == 0 || next_ == total_) {
        write_waiting();
        steps.push_back({next_, added, updated, sum_.errors});
      }
      if (next_ % batch_files_ == 0 || next_ == c.end || over_time) break;
    } while (true);
    write_waiting();
    if (tx) {
      if (auto cm = tx->commit(); !cm.ok()) lose_batch(cm.error().message());
    }
    // The counts of each step as they stood then; after a rolled-back batch only the counts that stand.
    std::vector<ScanProgress> out;
    for (const auto& step : steps) {
      out.push_back(ScanProgress{"scanning", step.processed, total_, sum_.added, sum_.updated, sum_.errors});
      if (!lost) {
        out.back().added += step.added;
        out.back().updated += step.updated;
        out.back().errors = step.errors;
      }
    }
    sum_.added += added;
    sum_.updated += updated;
    return out;
  }

  // Clean-up: the track list is read under the lock, the files are looked at outside it, and the
  // deletions and marks are written back in batches.
  struct Gone {
    int64_t id;
    bool remove;
    std::string path;
  };

  Status cleanup() {
    TB_TRY_ASSIGN(std::vector<Gone> gone, find_gone());
    return drop_gone(gone);
  }

  // The tracks under the scanned folders whose files are missing, in the order of the full track list.
  // A track row with the four columns the clean-up looks at.
  struct TrackRow {
    int64_t id;
    std::string path;
    bool has_device;
    bool unavailable;
  };

  Result<std::vector<Gone>> find_gone() {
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
            tracks.push_back(
                {r.get_i64(0), std::string(r.get_text(1)), r.get_i64(2) != 0, r.get_i64(3) != 0});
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
    with_db_([&](db::Connection& conn) { current = known_current(conn); });
    if (current) {
      tracks = std::move(unseen_);
    } else {
      TB_TRY_ASSIGN(tracks, read_tracks("SELECT id, path, device_id IS NOT NULL, unavailable FROM tracks"));
      std::unordered_set<std::string_view> seen;
      for (size_t k = 0; k < walk_.files.size(); ++k)
        if (walk_.info[k].ok) seen.insert(walk_.files[k]);
      std::erase_if(tracks, [&](const Row& t) { return seen.count(t.path) > 0; });
    }
    drop_known();
    std::sort(tracks.begin(), tracks.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
    std::vector<FolderPrefix> scanned, unlisted;
    for (const auto& f : folders_) scanned.emplace_back(f.native());
    for (const auto& u : walk_.unlisted) unlisted.emplace_back(u);
    auto any_holds = [](const std::vector<FolderPrefix>& folders, std::string_view p) {
      return std::any_of(folders.begin(), folders.end(), [&](const FolderPrefix& f) { return f.holds(p); });
    };
    std::vector<const Row*> looked_at;
    for (const Row& t : tracks)
      // A folder the walk could not list says nothing about its files: leave its tracks alone.
      if (any_holds(scanned, t.path) && !any_holds(unlisted, t.path)) looked_at.push_back(&t);
    std::unordered_set<int64_t> missing;
    for (const Row* t : stat_missing(looked_at)) missing.insert(t->id);
    std::vector<Gone> gone;
    if (missing.empty()) return gone;
    TB_TRY_ASSIGN(
        tracks,
        read_tracks(
            "SELECT id, path, device_id IS NOT NULL, unavailable FROM tracks ORDER BY title, artist"));
    for (const Row& t : tracks) {
      if (!missing.count(t.id)) continue;
      if (!t.has_device)
        gone.push_back({t.id, true, t.path});
      else if (!t.unavailable)
        gone.push_back({t.id, false, t.path});
    }
    return gone;
  }

  // The rows (in path order) whose files' information cannot be read, looked at on a few threads: a
  // look costs a system call, and the clean-up holds no lock while it looks.
  template <typename Row>
  std::vector<const Row*> stat_missing(const std::vector<const Row*>& rows) {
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
    std::vector<const Row*> out;
    for (size_t k = 0; k < rows.size(); ++k)
      if (missing[k]) out.push_back(rows[k]);
    return out;
  }

  // Deletes the rows of missing local files and marks the device ones unavailable, 200 to a transaction.
  Status drop_gone(const std::vector<Gone>& gone) {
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
          auto st_or = conn.prepare(gone[k].remove ? "DELETE FROM tracks WHERE id = ?1"
                                                   : "UPDATE tracks SET unavailable = ?1 WHERE id = ?2");
          Status s = st_or.ok() ? Status{} : Status(std::move(st_or).error());
          if (s.ok()) {
            auto& stmt = *st_or;
            if (gone[k].remove)
              s = stmt.bind(1, gone[k].id);
            else if (s = stmt.bind(1, int64_t{1}); s.ok())
              s = stmt.bind(2, gone[k].id);
            if (s.ok()) s = stmt.run();
          }
          if (!s.ok()) {
            failure = std::move(s).error().context(gone[k].remove ? "deleting track" : "marking unavailable");
            break;
          }
          if (gone[k].remove) ++removed;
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

  const WithConnection& with_db_;
  const std::vector<fs::path>& folders_;
  const fs::path& art_dir_;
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
  std::vector<KnownFile> known_;  // by the walk's index
  std::vector<TrackRow> unseen_;  // rows of files the walk did not list with their information, by path
  bool known_valid_ = false;
  int64_t known_changes_ = 0;  // the connection's total changes when known_ was last checked
  int64_t known_version_ = 0;
};

}  // namespace

Result<ScanSummary> scan_folders(const WithConnection& with_db, const std::vector<fs::path>& folders,
                                 const fs::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options) {
  return ScanRun(with_db, folders, art_dir, progress, options).run();
}

Result<ScanSummary> scan_folders(db::Connection& conn, const std::vector<fs::path>& folders,
                                 const fs::path& art_dir, const ProgressFn& progress,
                                 const ScanOptions& options) {
  return scan_folders([&](const std::function<void(db::Connection&)>& fn) { fn(conn); }, folders, art_dir,
                      progress, options);
}

}  // namespace tb::scan
