// What the daemon tests share: a private folder, the release host stand-in with its zip archives built
// byte by byte, and a look at the process table for children left behind.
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
