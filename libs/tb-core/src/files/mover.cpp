#include "tb/core/files/mover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tb/base/fs.hpp"
#include "tb/core/files/path_component.hpp"

namespace tb::files {

namespace {

using tb::fs::os_error;

// A file descriptor closed on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename that never replaces: 0 or the errno. File systems without RENAME_NOREPLACE get a hard link
// and an unlink, which refuses an existing target as well.
int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Copies the bytes, mode and times of `src` into the open `dst`, then flushes it. 0 or the errno.
int copy_contents(int src, int dst, const struct stat& info) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(src, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    if (int e = write_all(dst, buf.data(), static_cast<size_t>(r))) return e;
  }
  if (::fchmod(dst, info.st_mode & 07777) != 0) return errno;
  (void)!::fchown(dst, info.st_uid, info.st_gid);  // only root may give a file away; the mode is what counts
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(dst, times) != 0) return errno;
  if (::fsync(dst) != 0) return errno;
  return 0;
}

Error copy_error(const std::string& from, const std::string& to, int err, const std::string& rename_error) {
  return Error("copy " + from + " -> " + to + ": " + os_error(err) + " (rename failed: " + rename_error +
               ")");
}

}  // namespace

bool path_exists(const std::string& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_parent_folders(const std::string& target) {
  const std::string folder = folder_of(target);
  // Each missing folder from the top down; an existing one (or a link to one) is fine.
  std::string sofar;
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    sofar = folder.substr(0, next);
    pos = next + 1;
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Error("create " + folder + ": " + os_error(err));
  }
  return {};
}

std::string partial_prefix(const std::string& to) {
  // Room for the dot, the marker and the random suffix within one name.
  return "." + cut_utf8(name_of(to), kMaxComponentBytes - 15) + ".tbpart-";
}

size_t remove_partial_copies(const std::string& to) noexcept {
  const std::string folder = folder_of(to);
  const std::string prefix = partial_prefix(to);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return 0;
  std::vector<std::string> found;
  while (auto* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n.size() == prefix.size() + 6 && n.substr(0, prefix.size()) == prefix) found.emplace_back(n);
  }
  size_t removed = 0;
  for (const auto& n : found)
    if (::unlink((folder + "/" + n).c_str()) == 0) ++removed;
  return removed;
}

Error row_and_move_back_failed(Error updated, const Error& back, const std::string& to) {
  std::string answer = updated.message() + "; the file stays at " + to + ": " + back.message();
  updated.context("moving the file back: " + back.full());
  return std::move(updated).context(std::move(answer));
}

Status move_file(const std::string& from, const std::string& to) {
  const int err = rename_noreplace(from, to);
  if (err == 0) return {};
  // Copying cannot help when the target is taken; any other failure (another file system above all)
  // gets the copy.
  if (err == EEXIST) return copy_error(from, to, EEXIST, os_error(EEXIST));
  return move_file_by_copy(from, to, os_error(err));
}

Status move_file_by_copy(const std::string& from, const std::string& to, const std::string& rename_error,
                         const std::function<void()>& before_place) {
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (src.fd < 0) return copy_error(from, to, errno, rename_error);
  struct stat info;
  if (::fstat(src.fd, &info) != 0) return copy_error(from, to, errno, rename_error);
  if (!S_ISREG(info.st_mode)) return copy_error(from, to, EISDIR, rename_error);
  if (path_exists(to)) return copy_error(from, to, EEXIST, rename_error);

  std::string part = folder_of(to) + "/" + partial_prefix(to) + "XXXXXX";
  Fd dst(::mkostemp(part.data(), O_CLOEXEC));  // O_EXCL: a new file, never one that was there
  if (dst.fd < 0) return copy_error(from, to, errno, rename_error);
  int e = copy_contents(src.fd, dst.fd, info);
  if (e == 0 && ::close(dst.release()) != 0) e = errno;
  if (e == 0 && before_place) before_place();
  if (e == 0) e = rename_noreplace(part, to);
  if (e != 0) {
    ::unlink(part.c_str());
    return copy_error(from, to, e, rename_error);
  }
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    // The copy goes again, so the file is not left twice; the source was never touched.
    ::unlink(to.c_str());
    return Error("remove " + from + ": " + os_error(e));
  }
  return {};
}

bool same_content(const std::string& a, const std::string& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.fd < 0 || fb.fd < 0) return false;
  struct stat sa, sb;
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    ssize_t ra = ::read(fa.fd, ba.data(), ba.size());
    if (ra < 0) return false;
    if (ra == 0) return true;
    size_t got = 0;
    while (got < static_cast<size_t>(ra)) {
      ssize_t rb = ::read(fb.fd, bb.data() + got, static_cast<size_t>(ra) - got);
      if (rb <= 0) return false;
      got += static_cast<size_t>(rb);
    }
    if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
  }
}

}  // namespace tb::files
