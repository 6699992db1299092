/*
 * Reads a regular file into a string in steps of up to 64 KiB, checking its kind and size on the
 * open descriptor before reading and the running total before each append.
 */
#include "read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tb/base/fs.hpp"

namespace tb::playlist_io::detail {

namespace {

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

Error too_large(std::size_t max_bytes) {
  return Error("file larger than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(fs::os_error(errno));
  const Fd guard{fd};
  struct stat st {};
  // The descriptor is asked, not the path, so the checks hold for the very file that is read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Error(fs::os_error(errno));
  if (S_ISDIR(st.st_mode)) return Error(fs::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // A file of exactly max_bytes passes: with a limit of 10, 10 bytes are read and 11 refused.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fs::os_error(errno));
    }
    // The file may grow while it is read: the limit holds for what is read, not only for its size.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large(max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tb::playlist_io::detail
