// The settings record and the settings file config.toml in the application data folder.
// The four secret settings (soulseek.password, lastfm.api_secret, lastfm.session_key,
// external_slskd.api_key) live in the record like any other value but never in the file: save_config keeps
// them in the Secret Service (see secret_store.hpp) and load_config merges them back.
//
// None of these functions keeps state or takes a lock; callers that share a record (the application state)
// hold its settings lock across a change and the save that follows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/config/secret_store.hpp"

namespace tb::config {

struct SlskdSettings {
  std::optional<std::filesystem::path> bin_path;
  std::filesystem::path data_dir;  // default: <app data>/slskd
  bool operator==(const SlskdSettings&) const = default;
};

// A daemon run outside the program; both values are required when the table is present.
struct ExternalSlskd {
  std::string url;
  std::string api_key;  // secret
  bool operator==(const ExternalSlskd&) const = default;
};

// No range is enforced on these values; they are limited where they are applied.
struct PlaybackSettings {
  float volume = 1.0f;
  bool gapless = true;
  bool replaygain_enabled = false;
  double replaygain_preamp_db = 0.0;                          // dB
  std::vector<float> eq_bands = std::vector<float>(5, 0.0f);  // dB, any count
  bool operator==(const PlaybackSettings&) const = default;
};

struct SoulseekConfig {
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  std::vector<std::filesystem::path> share_folders;
  uint16_t upload_slots = 1;
  uint16_t download_slots = 2;
  uint32_t upload_speed_limit_kbps = 1000;    // kbit/s
  uint32_t download_speed_limit_kbps = 1000;  // kbit/s
  std::vector<std::string> auto_join_rooms;
  bool sharing_paused = false;
  bool keep_chat_history = true;
  bool operator==(const SoulseekConfig&) const = default;
};

// Present-but-empty and absent are distinct states.
struct LastfmConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;  // secret
  std::optional<std::string> username;
  std::optional<std::string> session_key;  // secret
  bool operator==(const LastfmConfig&) const = default;
};

inline constexpr const char* kDefaultOrganizePattern = "%albumartist%/%album%/%track% - %title%";

struct OrganizeConfig {
  std::string pattern = kDefaultOrganizePattern;
  bool auto_organize_downloads = false;
  bool operator==(const OrganizeConfig&) const = default;
};

struct AppConfig {
  std::vector<std::filesystem::path> music_folders;
  std::filesystem::path download_dir;    // default: <app data>/downloads
  std::filesystem::path incomplete_dir;  // default: <app data>/incomplete
  SlskdSettings slskd;
  std::optional<ExternalSlskd> external_slskd;
  PlaybackSettings playback;
  SoulseekConfig soulseek;
  LastfmConfig lastfm;
  OrganizeConfig organize;
  // NaN floats compare unequal, as floats do.
  bool operator==(const AppConfig&) const = default;
};

// The application data folder: $XDG_DATA_HOME/Tambrel, else ~/.local/share/Tambrel, else ./Tambrel when
// no home folder can be found. Looked up afresh on every call; never fails and creates nothing.
std::filesystem::path app_data_dir();

// app_data_dir() / "config.toml". Never fails and creates nothing.
std::filesystem::path config_path();

// Every default, with the folders formed from app_data_dir() at the time of the call.
AppConfig default_config();

// A full independent copy (the record is a plain value; this names the intent at call sites).
inline AppConfig clone_config(const AppConfig& c) {
  return c;
}

// Reads the settings file. A missing file gives default_config() and creates nothing.
// Errors: "reading config file" over the system's error (or the UTF-8 error for a file that is not UTF-8);
// "parsing config file" over the reader's message (position, key path, what was expected), including
// "missing field `url`" and "missing field `api_key`" for an incomplete external_slskd table.
// Secrets the file does not hold come from `store`; an entry that cannot be read counts as missing.
Result<AppConfig> load_config(const std::filesystem::path& path, const SecretStore& store);
Result<AppConfig> load_config(const std::filesystem::path& path);  // the standard store

// Writes the whole record: creates the folder ("creating <folder>"), forms the text ("serializing config"),
// stores or removes the four secrets (a store step error names the step and the key, never the value),
// then replaces the file atomically with mode 0600 ("writing config file"). Any failure leaves the file as
// it was. With no Secret Service reachable, a record holding no secret still saves; one holding a secret
// fails before anything is written.
Status save_config(const AppConfig& config, const std::filesystem::path& path, const SecretStore& store);
Status save_config(const AppConfig& config, const std::filesystem::path& path);  // the standard store

// The file text save_config writes (secrets left out). Fails with "serializing config" over
// "path contains invalid UTF-8 characters" (or "string contains invalid UTF-8 characters").
Result<std::string> serialize_config(const AppConfig& config);

}  // namespace tb::config
