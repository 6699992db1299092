// The tracks' pictures stored as art files.
#include "art_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "tb/core/scan/scanner.hpp"
#include "text_util.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::optional<std::string> art_extension(const std::optional<std::string>& mime) {
  if (!mime) return std::nullopt;
  if (*mime == "image/jpeg" || *mime == "image/jpg") return "jpg";
  if (*mime == "image/png") return "png";
  return std::nullopt;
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

}  // namespace

Status ArtShare::store(const fs::path& art_dir, const fs::path& dest, std::string_view data) {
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

size_t ArtShare::sample_hash(std::string_view d) {
  constexpr size_t kSlices = 64, kSlice = 16;
  if (d.size() <= kSlices * kSlice) return std::hash<std::string_view>{}(d);
  std::array<char, kSlices * kSlice> samples;
  for (size_t i = 0; i < kSlices; ++i)
    std::memcpy(samples.data() + i * kSlice, d.data() + (d.size() - kSlice) * i / (kSlices - 1), kSlice);
  return std::hash<std::string_view>{}(std::string_view(samples.data(), samples.size()));
}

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

}  // namespace detail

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

}  // namespace tb::scan
