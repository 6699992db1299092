// What the daemon tests share: a private folder, zip archives built byte by byte (so that names with a
// NUL, links, and entries without mode bits can be made), a release server on 127.0.0.1, and a look at
// the process table for children left behind.
#pragma once

#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>
#include "release_standin.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

using namespace tbtest::release;

namespace fsys = std::filesystem;

struct TempDir {
  fsys::path path;
  TempDir() {
    char tmpl[] = "/tmp/tb-slsk-daemon-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read(const fsys::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write(const fsys::path& p, const std::string& bytes) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One zip entry. `unix_mode` none: made on a system without Unix modes (external attributes 0).
struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode = 0100644;
};

inline ZipEntry file(std::string name, std::string data, uint32_t mode = 0100644) {
  return ZipEntry{std::move(name), std::move(data), mode};
}
inline ZipEntry folder(std::string name) {
  return ZipEntry{std::move(name), "", 040755};
}
inline ZipEntry link_entry(std::string name, std::string target) {
  return ZipEntry{std::move(name), std::move(target), 0120777};
}

inline uint32_t crc32(const std::string& s) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

// A zip archive of stored (uncompressed) entries.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& o, uint32_t v) {
    o += static_cast<char>(v & 0xff);
    o += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  for (const auto& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data), size = static_cast<uint32_t>(e.data.size());
    const uint32_t name_len = static_cast<uint32_t>(e.name.size());
    u32(out, 0x04034b50);
    u16(out, 10);  // version needed
    u16(out, 0);   // flags
    u16(out, 0);   // stored
    u16(out, 0);   // time
    u16(out, 0x21);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_len);
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, e.unix_mode ? (3u << 8) | 20u : 20u);  // made by: Unix, or MS-DOS
    u16(central, 10);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_len);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.unix_mode ? (*e.unix_mode << 16) : 0u);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// Processes this test left behind: our own children (running or zombies) and any process whose command
// line names `marker` (an orphan that was re-parented).
inline std::vector<std::string> leftovers(const std::string& marker) {
  std::vector<std::string> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    std::string cmdline = read(e.path() / "cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (ppid == self ||
        (!marker.empty() && cmdline.find(marker) != std::string::npos && std::stol(name) != self))
      found.push_back(name + " " + state + " " + cmdline);
  }
  return found;
}

}  // namespace daemon_test
