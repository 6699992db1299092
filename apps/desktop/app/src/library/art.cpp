#include "tb/app/library/art.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "tb/app/library/image_codec.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"

namespace tb::app {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib";

constexpr uint32_t kThumbBox = 300;

// True when `p` lies strictly below `dir`, component by component; both already resolved.
bool lies_inside(const stdfs::path& p, const stdfs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator on the folder
    if (pi == p.end() || *pi != *di) return false;
  }
  return pi != p.end();
}

std::optional<stdfs::path> resolved(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path r = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Plain reads to the end: a size taken by seeking is meaningless for a folder (ext4 gives the largest
// offset), and the read itself yields the system's error for a folder. Opened without blocking, so a FIFO
// or a device planted in the folder is refused at once instead of holding the command.
Result<std::string> read_whole(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fs::os_error(errno));
  std::string bytes;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(fs::os_error(err));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file");
  }
  if (S_ISREG(st.st_mode)) bytes.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(fs::os_error(err));
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return bytes;
}

// A directory descriptor closed on scope exit.
struct Dir {
  int fd = -1;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `bytes` as `thumb` (a path below the resolved `dir`), following no link on the way: every folder
// from `dir` down is opened without following links (the last one, "thumbs", made when missing), and the
// file is a new temporary renamed over the name, so a planted link is replaced, never written through.
Status write_confined(const stdfs::path& dir, const stdfs::path& thumb, std::string_view bytes) {
  stdfs::path rel = thumb.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..") return Error("the thumbnail lies outside the artwork folder");
  Dir at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return Error(fs::os_error(errno));
  stdfs::path folders = rel.parent_path();
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    const bool last = std::next(it) == folders.end();
    int next = ::openat(at.fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && last) {
      if (::mkdirat(at.fd, it->c_str(), 0755) != 0 && errno != EEXIST) return Error(fs::os_error(errno));
      next = ::openat(at.fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return Error(fs::os_error(errno));  // ELOOP or ENOTDIR: a link or a file in the way
    at = Dir(next);
  }
  const std::string name = thumb.filename().string();
  static std::atomic<unsigned> serial{0};
  const std::string tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  int fd = ::openat(at.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error(fs::os_error(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  int err = 0;
  while (left > 0 && err == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else {
      p += n;
      left -= size_t(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::renameat(at.fd, tmp.c_str(), at.fd, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(at.fd, tmp.c_str(), 0);
    return Error(fs::os_error(err));
  }
  return {};
}

// Decodes the art file, scales it to fit the box and writes the thumbnail. Every failure just means no
// thumbnail; the caller serves the art file itself.
Status make_thumbnail(const stdfs::path& dir, const stdfs::path& art, const stdfs::path& thumb) {
  auto ext = image::file_extension(art.filename().string());
  auto fmt = ext ? image::format_for_extension(*ext) : std::nullopt;
  if (!fmt) return Error("no picture format for this extension");
  TB_TRY_ASSIGN(std::string bytes, read_whole(art));
  TB_TRY_ASSIGN(image::Picture small, image::thumbnail(bytes, *fmt, kThumbBox));
  auto out_ext = image::file_extension(thumb.filename().string());
  auto out_fmt = out_ext ? image::format_for_extension(*out_ext) : std::nullopt;
  if (!out_fmt) return Error("no picture format for this extension");
  TB_TRY_ASSIGN(std::string encoded, image::encode(small, *out_fmt));
  return write_confined(dir, thumb, encoded);
}

}  // namespace

std::string data_url(std::string_view mime, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:";
  out.append(mime);
  out.append(";base64,");
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::optional<std::string>> read_art_in(const stdfs::path& artwork_dir, std::string_view path_text) {
  // The page may send any text: only pictures of the artwork folder are ever read, and the thumbnail
  // folder is only ever made inside it.
  auto dir = resolved(artwork_dir);
  auto art = resolved(stdfs::path(path_text));
  if (!dir || !art || !lies_inside(*art, *dir)) return std::optional<std::string>();

  stdfs::path candidate = *art;
  if (art->has_parent_path()) {
    stdfs::path thumb = art->parent_path() / "thumbs" / art->filename();
    if (thumb != *art) {
      std::error_code ec;
      auto ext = image::file_extension(art->filename().string());
      bool picture = ext && image::format_for_extension(*ext);
      // A link counts as there (never written through); where it leads is checked before serving.
      if (picture && !stdfs::exists(stdfs::symlink_status(thumb, ec))) {
        if (auto made = make_thumbnail(*dir, *art, thumb); !made)
          log::info(kLogTarget, "no thumbnail made",
                    {{"path", art->string()}, {"reason", made.error().message()}});
      }
      candidate = thumb;
    }
  }
  // A thumbnail that exists but resolves outside the folder (a planted link), or is not a plain file, is
  // not served.
  stdfs::path serve = *art;
  if (candidate != *art) {
    std::error_code ec;
    if (auto c = resolved(candidate); c && lies_inside(*c, *dir) && stdfs::is_regular_file(*c, ec))
      serve = *c;
  }
  TB_TRY_ASSIGN(std::string bytes, read_whole(serve));
  auto ext = image::file_extension(serve.filename().string());
  const char* mime = (ext && (*ext == "jpg" || *ext == "jpeg")) ? "image/jpeg" : "image/png";
  return std::optional<std::string>(data_url(mime, bytes));
}

Result<std::optional<std::string>> read_art(const std::string& path) {
  return read_art_in(config::app_data_dir() / "artwork", path);
}

}  // namespace tb::app
