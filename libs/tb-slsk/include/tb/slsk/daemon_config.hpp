// The daemon's configuration file, slskd.yml: built from a snapshot of the settings, rendered as YAML
// and written anew before every start with fresh ports and secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::slsk {

// What a start takes from the live settings, copied once so that no lock is held while it runs.
struct SlskdConfigInput {
  std::filesystem::path data_dir;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::filesystem::path download_dir;
  std::filesystem::path incomplete_dir;
  std::vector<std::filesystem::path> share_folders;  // already empty when sharing is paused
  uint16_t upload_slots = 1;
  uint16_t download_slots = 2;
  uint32_t upload_speed_limit_kbps = 1000;
  uint32_t download_speed_limit_kbps = 1000;
};

struct SlskdApiKey {
  std::string key;
  std::string role;
  std::string cidr;
};

struct SlskdYaml {
  struct Web {
    uint16_t port = 0;
    std::string ip_address;
    std::string url_base;
    bool https_disabled = true;
    std::string username;
    std::string password;
    std::map<std::string, SlskdApiKey> api_keys;
  } web;
  struct Soulseek {
    std::string username;
    std::string password;
    std::string listen_ip_address;
    uint16_t listen_port = 0;
    std::string description;
  } soulseek;
  std::string downloads;
  std::string incomplete;
  std::vector<std::string> shares;
  // shares.filters: regular expressions; a file whose whole path matches one is not shared.
  std::vector<std::string> share_filters;
  uint16_t upload_slots = 0;
  uint32_t upload_speed_limit = 0;
  uint16_t download_slots = 0;
  uint32_t download_speed_limit = 0;
};

// A free TCP port on 127.0.0.1, probed by binding port 0 ("bind ephemeral port", "read ephemeral port").
Result<uint16_t> free_local_port();
// 2 × `bytes` lower-case hexadecimal digits from the system's random source.
Result<std::string> random_hex(std::size_t bytes);

// The daemon reads its numbers as signed 32-bit integers: a larger speed limit stops its start.
inline constexpr uint32_t kSlskdMaxSpeedLimit = 2147483647;

// Refuses the settings with which the daemon would exit at once or never log in: a user name or
// password that is empty, "~" or "null" (the credentials text of a start), then check_daemon_settings.
Status check_slskd_input(const SlskdConfigInput& in);
// One folder's part of that, `what` naming it ("download folder"): empty, relative, or not written in
// its plain form ("." or ".." parts, doubled separators).
Status check_folder(const char* what, const std::filesystem::path& p);
// The same without the credentials (a settings change may come before them): slots or speed limits of
// 0, speed limits above kSlskdMaxSpeedLimit, empty or relative folders and folders not written in their
// plain form ("." or ".." parts, doubled separators), two shares with the same last folder name. The
// text says which setting is wrong.
Status check_daemon_settings(const SlskdConfigInput& in);
// Its slots and speed limits.
Status check_transfer_limits(const SlskdConfigInput& in);
// Its share folders.
Status check_share_folders(const std::vector<std::filesystem::path>& folders);

// The program's own folders (its settings, library and the daemon's data with the Soulseek password and
// the API key), which no share may offer however it spells or reaches them: every test is made on
// resolved paths (links, "." and ".." parts followed), resolved once and then compared by their text
// (tb/base/path_within.hpp). `open` is a folder inside them that holds the
// user's own files and may be shared (the download folder); a folder that holds one of them is never
// open.
class KeptOut {
 public:
  explicit KeptOut(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& open = {});
  // The path made absolute, then with every link and "." or ".." part resolved as far as it exists; the
  // rest normalised (tb::fs::resolved_path).
  static std::filesystem::path resolve(const std::filesystem::path& p);
  // Whether a resolved path is one of the folders or lies inside one (and not inside the open folder).
  bool holds(const std::filesystem::path& resolved) const;
  // The resolved folders.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  std::vector<std::filesystem::path> folders_;
  std::optional<std::filesystem::path> open_;
};

// Refuses a share that lies inside a kept-out folder, and a share whose tree reaches one through a
// link (a link to a folder or file inside one, or to a folder that holds one): the daemon follows links
// and would offer what lies behind them. A kept-out folder that lies inside a share as a plain folder is
// not refused: share_exclusions keeps it out. Walks the whole tree, as the daemon does.
Status check_shares_keep_out(const std::vector<std::filesystem::path>& shares, const KeptOut& kept);
// The daemon's exclusions ("!" and the path) for each kept-out folder that lies inside a share, spelled
// through that share as the daemon walks it: a share that is a link to the home folder gets the data
// folder excluded under the link's path.
std::vector<std::string> share_exclusions(const std::vector<std::filesystem::path>& shares,
                                          const KeptOut& kept);

// The daemon's share filters that keep hidden files and folders (a name that begins with ".") below each
// share out of it: one expression per share, anchored at the share as the daemon walks it.
std::vector<std::string> hidden_share_filters(const std::vector<std::filesystem::path>& shares);

// Creates the folders the daemon uses, draws the ports and secrets and fills the record.
Result<SlskdYaml> build_slskd_yaml(const SlskdConfigInput& in);

Result<std::string> serialize_slskd_yaml(const SlskdYaml& y);
Result<std::string> slskd_yaml_to_string(const SlskdYaml& y);

// Writes `text` to <data_dir>/slskd.yml (0600, folder 0700: the file holds the passwords); the path.
Result<std::filesystem::path> write_slskd_yaml(const std::filesystem::path& data_dir, std::string_view text);

// The key of the API-key entry `name`.
Result<std::string> slskd_api_key(const SlskdYaml& y, const std::string& name);

// The value of the first line that begins with `key` (after leading white space), or nothing.
std::optional<std::string> yaml_line_value(std::string_view text, std::string_view key);

}  // namespace tb::slsk
