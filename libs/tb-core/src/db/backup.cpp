#include "tb/core/db/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tb/base/fs.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

namespace stdfs = std::filesystem;

namespace {

constexpr int kPagesPerStep = 64;
constexpr auto kPause = std::chrono::milliseconds(10);

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const stdfs::path ca = stdfs::weakly_canonical(a, ea), cb = stdfs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Whether the destination names the live database or one of its two side files. A backup written there
// would be renamed over the file the program has open.
bool is_live_file(const std::string& live_path, const stdfs::path& dest) {
  for (const char* suffix : {"", "-wal", "-shm"})
    if (same_file(dest, live_path + suffix)) return true;
  return false;
}

// An existing destination may be replaced only when it is empty or already an SQLite database: anything
// else is a file the user did not mean to lose (SQLite itself refuses to copy into it).
Status check_replaceable(const stdfs::path& dest, const struct stat& st) {
  if (::access(dest.c_str(), W_OK) != 0) return Error(fs::os_error(errno));
  if (st.st_size == 0) return {};
  char head[16] = {};
  int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fs::os_error(errno));
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "SQLite format 3", 16) != 0)
    return Error("file is not a database");
  return {};
}

// Pages of the source into the open destination, 64 at a time, pausing after every unfinished step.
Status copy_pages(Connection& src, Connection& dest) {
  // The read transaction pins the snapshot being copied; without it every commit of another
  // connection between two steps would start the copy over, and a steady writer (a scan) would keep
  // it from ever finishing.
  TB_TRY_ASSIGN_CTX(Transaction snapshot, Transaction::begin(src), "starting backup");
  {
    auto pin = [&]() -> Status {
      TB_TRY_ASSIGN(Statement st, src.prepare("SELECT COUNT(*) FROM sqlite_schema"));
      return st.run();
    };
    TB_TRY_CTX(pin(), "starting backup");
  }
  TB_TRY_ASSIGN_CTX(OnlineBackup backup, OnlineBackup::start(dest, src), "starting backup");
  for (;;) {
    auto step = backup.step(kPagesPerStep);
    if (!step) return std::move(step).error().context("running backup");
    if (*step == OnlineBackup::Step::Done) break;
    std::this_thread::sleep_for(kPause);
  }
  TB_TRY_CTX(backup.finish(), "running backup");
  snapshot.rollback();
  return {};
}

void remove_temp(const std::string& tmp) {
  ::unlink(tmp.c_str());
  for (const char* side : {"-journal", "-wal", "-shm"}) ::unlink((tmp + side).c_str());
}

}  // namespace

Status backup_database_file(const std::string& live_path, const stdfs::path& dest) {
  const std::string opening = "opening backup " + dest.string();
  auto target = fs::resolve_links(dest);
  if (!target) return std::move(target).error().context(opening);
  if (is_live_file(live_path, *target)) return Error("backup destination is the live library database");

  TB_TRY_ASSIGN(Connection src, open_database(live_path));

  stdfs::path dir = target->parent_path();
  if (dir.empty()) dir = ".";
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return Error(fs::os_error(errno)).context(opening);
  if (!S_ISDIR(dst.st_mode)) return Error(fs::os_error(ENOTDIR)).context(opening);
  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(target->c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return Error(fs::os_error(EISDIR)).context(opening);
    TB_TRY_CTX(check_replaceable(*target, existing), "running backup");
    mode = existing.st_mode & 07777;
  }

  std::string tmpl = (dir / ("." + target->filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fs::storage_error(errno, dir).context(opening);
  const std::string tmp = tmpl;
  ::close(fd);
  // A crash while the copy is written leaves it (and its journal) for the next start to remove.
  const fs::NotedTemp noted(tmp);

  auto write = [&]() -> Status {
    {
      auto out = Connection::open(tmp);
      if (!out) return std::move(out).error().context(opening);
      TB_TRY(copy_pages(src, *out));
      // The copied header names the live file's write-ahead log mode: opened so, the copy would need a
      // log and its index beside it, made wherever it is opened and impossible where it cannot write.
      // In the rollback mode it is one file that holds everything; the program sets its own mode again
      // when it opens a copy put back as its library.
      TB_TRY_CTX(out->exec("PRAGMA journal_mode = DELETE"), "running backup");
    }  // closed: every page is in the file and its journal is gone
    src.close();
    auto fail = [&dir](int err) { return fs::storage_error(err, dir).context("running backup"); };
    const int wfd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (wfd < 0) return fail(errno);
    const bool synced = ::fchmod(wfd, mode) == 0 && ::fsync(wfd) == 0;
    const int err = errno;
    ::close(wfd);
    if (!synced) return fail(err);
    // Side files of an earlier database at the destination would be applied to the new copy when it
    // is next opened.
    for (const char* side : {"-wal", "-shm", "-journal"}) ::unlink((target->string() + side).c_str());
    for (const char* side : {"-wal", "-shm"}) ::unlink((tmp + side).c_str());
    if (::rename(tmp.c_str(), target->c_str()) != 0) return fail(errno);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  };
  Status s = write();
  if (!s) remove_temp(tmp);
  return s;
}

}  // namespace tb::db
