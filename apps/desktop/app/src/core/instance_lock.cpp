#include "tb/app/instance_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "tb/base/fs.hpp"

namespace tb::app {

namespace {

// The folder cannot hold the lock: a disk mounted read-only, no permission, a file in its place.
Error folder_refused(int err, const std::filesystem::path& data_dir) {
  std::string words = fs::storage_words(err, data_dir);
  if (words.empty()) words = "the data folder " + data_dir.string() + " cannot be used: " + fs::os_error(err);
  return make_error(fs::os_error(err))
      .explain(words + ". Tambrel keeps its library and settings there and must be able to write in it")
      .context("opening the data folder");
}

}  // namespace

Status hold_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return folder_refused(ec.value(), data_dir);
  const std::filesystem::path path = data_dir / kInstanceLockFile;
  // Never closed: closing any descriptor of the file would drop the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return folder_refused(errno, data_dir);

  struct flock want {};
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &want) == 0) {
    // For a person looking at the folder; the lock itself tells the next start who holds it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return {};
  }
  const int err = errno;
  if (err != EACCES && err != EAGAIN) {
    ::close(fd);
    return folder_refused(err, data_dir);
  }
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  const bool known = ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0;
  ::close(fd);
  std::string who = known ? "Tambrel (process id " + std::to_string(held.l_pid) + ")" : "another Tambrel";
  return make_error("the lock " + path.string() + " is held")
      .explain(who + " is already running on the data folder " + data_dir.string() +
               ". Only one program may use a data folder at a time: use the one that runs, or close it first")
      .context("another Tambrel is already running");
}

}  // namespace tb::app
