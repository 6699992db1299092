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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/config/secret_store.hpp"

namespace tb::config {

// Every setting is declared once, below, in the order of the file and of the JSON form: its key (also the
// member's name), its type, its default, and how it is kept. The reader, the file writer, get_config's
// JSON form and the credential store's entries are all driven by these lists, so a new setting is one
// line (and, where it is not a plain value, the command that changes it).
//   plain         in config.toml (an absent optional left out) and in the JSON form (as null)
//   secret        in the credential store under "<section>.<key>", never in the file or the JSON form
//   shown_secret  a secret the JSON form carries all the same (the Last.fm form is filled with it)
// Defaults of the folders under the application data folder are formed by default_config().
enum class Kept { plain, secret, shown_secret };

// clang-format off
#define TB_SLSKD_SETTINGS(X)                                                                               \
  X(bin_path, std::optional<std::filesystem::path>, {}, plain)                                             \
  X(data_dir, std::filesystem::path, {}, plain)                    /* default: <app data>/slskd */

// A daemon run outside the program; both values are required when the table is present.
#define TB_EXTERNAL_SLSKD_SETTINGS(X)                                                                      \
  X(url, std::string, {}, plain)                                                                           \
  X(api_key, std::string, {}, secret)

// No range is enforced on these values; they are limited where they are applied.
#define TB_PLAYBACK_SETTINGS(X)                                                                            \
  X(volume, float, 1.0f, plain)                                                                            \
  X(gapless, bool, true, plain)                                                                            \
  X(replaygain_enabled, bool, false, plain)                                                                \
  X(replaygain_preamp_db, double, 0.0, plain)                      /* dB */                                \
  X(eq_bands, std::vector<float>, std::vector<float>(5, 0.0f), plain) /* dB, any count */

#define TB_SOULSEEK_SETTINGS(X)                                                                            \
  X(username, std::optional<std::string>, {}, plain)                                                       \
  X(password, std::optional<std::string>, {}, secret)                                                      \
  X(share_folders, std::vector<std::filesystem::path>, {}, plain)                                          \
  X(upload_slots, uint16_t, 1, plain)                                                                      \
  X(download_slots, uint16_t, 2, plain)                                                                    \
  X(upload_speed_limit_kbps, uint32_t, 1000, plain)                /* kbit/s */                            \
  X(download_speed_limit_kbps, uint32_t, 1000, plain)              /* kbit/s */                            \
  X(auto_join_rooms, std::vector<std::string>, {}, plain)                                                  \
  X(sharing_paused, bool, false, plain)                                                                    \
  X(keep_chat_history, bool, true, plain)

// Present-but-empty and absent are distinct states.
#define TB_LASTFM_SETTINGS(X)                                                                              \
  X(api_key, std::optional<std::string>, {}, plain)                                                        \
  X(api_secret, std::optional<std::string>, {}, shown_secret)                                              \
  X(username, std::optional<std::string>, {}, plain)                                                       \
  X(session_key, std::optional<std::string>, {}, secret)

#define TB_ORGANIZE_SETTINGS(X)                                                                            \
  X(pattern, std::string, kDefaultOrganizePattern, plain)                                                  \
  X(auto_organize_downloads, bool, false, plain)

// The values at the top of the file, before its sections.
#define TB_TOP_SETTINGS(X)                                                                                 \
  X(music_folders, std::vector<std::filesystem::path>, {}, plain)                                          \
  X(download_dir, std::filesystem::path, {}, plain)                /* default: <app data>/downloads */     \
  X(incomplete_dir, std::filesystem::path, {}, plain)              /* default: <app data>/incomplete */
// clang-format on

inline constexpr const char* kDefaultOrganizePattern = "%albumartist%/%album%/%track% - %title%";

#define TB_SETTING_MEMBER(key, type, init, kept) type key = init;
// Calls f(key, member, kept) for every setting of the section in order and stops at the first call that
// answers false; answers whether it went through.
#define TB_SETTING_VISIT(key, type, init, kept) \
  if (!f(#key, s.key, Kept::kept)) return false;
#define TB_SETTINGS_SECTION(Name, LIST)                 \
  struct Name {                                         \
    LIST(TB_SETTING_MEMBER)                             \
    bool operator==(const Name&) const = default;       \
  };                                                    \
  template <typename S, typename F>                     \
  requires std::is_same_v<std::remove_const_t<S>, Name> \
  bool for_each_setting(S& s, F&& f) {                  \
    LIST(TB_SETTING_VISIT)                              \
    return true;                                        \
  }

TB_SETTINGS_SECTION(SlskdSettings, TB_SLSKD_SETTINGS)
TB_SETTINGS_SECTION(ExternalSlskd, TB_EXTERNAL_SLSKD_SETTINGS)
TB_SETTINGS_SECTION(PlaybackSettings, TB_PLAYBACK_SETTINGS)
TB_SETTINGS_SECTION(SoulseekConfig, TB_SOULSEEK_SETTINGS)
TB_SETTINGS_SECTION(LastfmConfig, TB_LASTFM_SETTINGS)
TB_SETTINGS_SECTION(OrganizeConfig, TB_ORGANIZE_SETTINGS)

struct AppConfig {
  TB_TOP_SETTINGS(TB_SETTING_MEMBER)
  SlskdSettings slskd;
  std::optional<ExternalSlskd> external_slskd;
  PlaybackSettings playback;
  SoulseekConfig soulseek;
  LastfmConfig lastfm;
  OrganizeConfig organize;
  // NaN floats compare unequal, as floats do.
  bool operator==(const AppConfig&) const = default;
};

// The top settings, as for the sections.
template <typename S, typename F>
requires std::is_same_v<std::remove_const_t<S>, AppConfig>
bool for_each_setting(S& s, F&& f) {
  TB_TOP_SETTINGS(TB_SETTING_VISIT)
  return true;
}

// Calls f(name, section, record name) for every section in file order; external_slskd is the optional
// one. The record name is how the reader's messages name what a section must be.
template <typename S, typename F>
requires std::is_same_v<std::remove_const_t<S>, AppConfig>
void for_each_section(S& c, F&& f) {
  f("slskd", c.slskd, "struct SlskdSettings");
  f("external_slskd", c.external_slskd, "struct ExternalSlskd");
  f("playback", c.playback, "struct PlaybackSettings");
  f("soulseek", c.soulseek, "struct SoulseekConfig");
  f("lastfm", c.lastfm, "struct LastfmConfig");
  f("organize", c.organize, "struct OrganizeConfig");
}

// Calls f(key, value) for every setting kept as a secret (plain ones are passed over), external_slskd's
// when that section is present; `value` is null for an absent secret. Keys are the settings' own
// ("password", "api_secret", …), without their section.
void for_each_secret_setting(const AppConfig& c,
                             const std::function<void(std::string_view key, const std::string* value)>& f);

#undef TB_SETTING_MEMBER
#undef TB_SETTING_VISIT
#undef TB_SETTINGS_SECTION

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
// Called (on the saving thread, after the file is replaced) by every save_config that succeeds; one for
// the process, set once at start. Lets every page that shows settings follow a change made elsewhere.
void on_config_saved(std::function<void()> hook);

// A settings change as the saving commands make it: `change` edits a copy of the live record, the copy
// is saved, and only a successful save makes it the live record. A save that fails leaves the live
// settings as the file holds them, so what get_config shows is what the next start reads. The caller
// holds the settings lock.
Status save_changed(AppConfig& live, const std::function<void(AppConfig&)>& change,
                    const std::filesystem::path& path);

// The file text save_config writes (secrets left out). Fails with "serializing config" over
// "path contains invalid UTF-8 characters" (or "string contains invalid UTF-8 characters").
Result<std::string> serialize_config(const AppConfig& config);

}  // namespace tb::config
