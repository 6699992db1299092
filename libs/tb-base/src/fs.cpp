/*
 * Replaces files through a temporary file and a rename, puts storage errors into words, and
 * removes temporary files that a dead process left behind. Clean-up has two sources: a ledger file
 * in which NotedTemp writes down paths, and a folder scan for the names write_file_atomic makes.
 * The ledger is one object per process whose mutex guards its path, descriptor and count;
 * set_temp_ledger has to come before a NotedTemp, or that one is not noted.
 */
#include "tb/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace tb::fs {

namespace stdfs = std::filesystem;

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string storage_words(int err, const stdfs::path& folder) {
  const std::string where = folder.empty() ? std::string(".") : folder.string();
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "the disk that holds " + where + " is full";
    case EROFS:
      return where + " is on a disk that is mounted read-only";
    case EACCES:
    case EPERM:
      return "no permission to write in " + where;
    default:
      return {};
  }
}

Error storage_error(int err, const stdfs::path& folder) {
  return make_error(os_error(err)).explain(storage_words(err, folder));
}

Result<stdfs::path> resolve_links(const stdfs::path& path) {
  stdfs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist also ends the walk as a success, so a dangling link yields the
    // name it points to and the writer creates the file there.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(p, ec);
    if (ec) return make_error(os_error(ec.value()));
    // A relative target counts from the link's own folder: /a/b pointing to c becomes /a/c.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return make_error(os_error(ELOOP));
}

namespace {

Status fail(int err, const std::string& tmp, const stdfs::path& dir) {
  if (!tmp.empty()) ::unlink(tmp.c_str());
  return storage_error(err, dir);
}

}  // namespace

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, mode_t new_mode) {
  TB_TRY_ASSIGN(stdfs::path dest, resolve_links(path));
  stdfs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";

  mode_t mode = new_mode;
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return make_error(os_error(EISDIR));
    // An existing file keeps its permission bits; new_mode counts only for a file that is new.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return make_error(os_error(errno));
  }

  // The temporary file sits beside its target because rename cannot cross file systems. For a.json
  // the template is .a.json.tmp-XXXXXX, and mkstemp fills in the last six characters.
  std::string tmpl = (dir / ("." + dest.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600, so nothing is readable by others while it is written
  if (fd < 0) return storage_error(errno, dir);
  const std::string tmp = tmpl;

  if (::fchmod(fd, mode) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(e, tmp, dir);
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e, tmp, dir);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content has to reach the disk before the rename, or a power cut could leave the new name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e, tmp, dir);
  }
  if (::close(fd) != 0) return fail(errno, tmp, dir);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(errno, tmp, dir);

  // Make the rename itself durable; a failure here no longer endangers the content.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

struct Ledger {
  std::mutex m;
  std::string path;
  int fd = -1;
  size_t noted = 0;
};

Ledger& ledger() {
  static Ledger l;
  return l;
}

bool mkstemp_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Example: .a.tmp-Ab12Cd-wal loses "-wal", then the six characters Ab12Cd, and the remaining
// ".a.tmp-" ends in a marker. At least one character must stand between the leading dot and the
// marker.
bool is_own_temp_name(std::string_view name) {
  for (std::string_view side : {"-journal", "-wal", "-shm"})
    if (name.size() > side.size() && name.substr(name.size() - side.size()) == side) {
      name.remove_suffix(side.size());
      break;
    }
  if (name.size() < 2 || name[0] != '.' || name.size() < 7) return false;
  const std::string_view suffix = name.substr(name.size() - 6);
  if (!std::all_of(suffix.begin(), suffix.end(), mkstemp_char)) return false;
  name.remove_suffix(6);
  for (std::string_view marker : {".tmp-", ".tbtmp-"})
    if (name.size() > marker.size() + 1 && name.substr(name.size() - marker.size()) == marker) return true;
  return false;
}

void set_temp_ledger(const stdfs::path& path) {
  Ledger& l = ledger();
  std::lock_guard lk(l.m);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
  l.path = path.string();
  l.noted = 0;
}

NotedTemp::NotedTemp(const std::string& path) {
  Ledger& l = ledger();
  std::lock_guard lk(l.m);
  if (l.path.empty()) return;
  if (l.fd < 0) l.fd = ::open(l.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (l.fd < 0) return;  // not noted: only a crash right now would leave it behind
  const std::string line = path + "\n";
  if (::write(l.fd, line.data(), line.size()) != ssize_t(line.size())) return;
  ++l.noted;
  noted_ = true;
}

NotedTemp::~NotedTemp() {
  if (!noted_) return;
  Ledger& l = ledger();
  std::lock_guard lk(l.m);
  // Lines are not taken out one by one: the file is emptied when the last live note goes.
  if (--l.noted == 0 && l.fd >= 0) (void)!::ftruncate(l.fd, 0);
}

size_t remove_noted_temps() {
  Ledger& l = ledger();
  std::lock_guard lk(l.m);
  if (l.path.empty()) return 0;
  size_t removed = 0;
  {
    std::ifstream in(l.path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const stdfs::path p(line);
      // Only absolute paths with a temporary name are acted on, so a damaged line does not delete
      // some other file.
      if (!p.is_absolute() || !is_own_temp_name(p.filename().string())) continue;
      for (const char* side : {"", "-journal", "-wal", "-shm"})
        if (::unlink((line + side).c_str()) == 0) ++removed;
    }
  }
  if (l.noted == 0) (void)!::truncate(l.path.c_str(), 0);
  return removed;
}

size_t remove_atomic_write_temps(const stdfs::path& folder, const std::vector<std::string>& names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return 0;
  // Names are gathered first and unlinked after the scan, so the folder does not change under
  // readdir.
  std::vector<std::string> found;
  while (auto* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    for (const auto& name : names) {
      const std::string prefix = "." + name + ".tmp-";
      // Exactly six characters may follow the prefix: for the name "a", .a.tmp-Ab12Cd matches and
      // .a.b.tmp-Ab12Cd does not.
      if (n.size() == prefix.size() + 6 && n.substr(0, prefix.size()) == prefix && is_own_temp_name(n))
        found.emplace_back(n);
    }
  }
  size_t removed = 0;
  for (const auto& n : found)
    if (::unlink((folder / n).c_str()) == 0) ++removed;
  return removed;
}

}  // namespace tb::fs
