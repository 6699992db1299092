/*
 * Finds the per-user data directory and derives from it the config file's path and the default
 * download, incomplete and slskd directories, so that all of them share one root.
 */
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

#include "tb/core/config/config.hpp"

namespace tb::config {

namespace {

std::filesystem::path data_home() {
  // XDG says relative values are to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share";
  // sysconf gives -1 when it names no limit, and 16384 bytes are used then. The strings of pw lie
  // in buf, so buf must live until pw_dir has been copied.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".local" / "share";
  }
  // With no absolute directory found, the paths become relative to the working directory.
  return ".";
}

}  // namespace

std::filesystem::path app_data_dir() {
  return data_home() / "Tambrel";
}

std::filesystem::path config_path() {
  return app_data_dir() / "config.toml";
}

AppConfig default_config() {
  const auto dir = app_data_dir();
  AppConfig c;
  c.download_dir = dir / "downloads";
  c.incomplete_dir = dir / "incomplete";
  c.slskd.data_dir = dir / "slskd";
  return c;
}

}  // namespace tb::config
