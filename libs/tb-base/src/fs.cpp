#include "tb/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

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
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(p, ec);
    if (ec) return make_error(os_error(ec.value()));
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
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return make_error(os_error(errno));
  }

  std::string tmpl = (dir / ("." + dest.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600, so nothing is readable by others while it is written
  if (fd < 0) return storage_error(errno, dir);
  const std::string tmp = tmpl;

  if (::fchmod(fd, mode) != 0) {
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

}  // namespace tb::fs
