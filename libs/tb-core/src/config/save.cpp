/*
 * Saves the settings to two places: secrets go to the credential store, the rest to the TOML file
 * at the given path. The three-argument save_config does the work in a fixed order: serialize,
 * store the secrets, replace the file, then run the hook set through on_config_saved. A failing
 * step ends the save, so the hook runs only after a complete one. The hook is shared by the whole
 * process and guarded by a mutex.
 */
#include <mutex>
#include <system_error>

#include "config/secrets.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/config/config.hpp"

namespace tb::config {

namespace {

std::mutex& saved_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& saved_hook_fn() {
  static std::function<void()> fn;
  return fn;
}
// Hands out a copy so that the hook runs without the mutex held; a hook that calls on_config_saved
// would otherwise deadlock.
std::function<void()> saved_hook() {
  std::lock_guard lk(saved_hook_mu());
  return saved_hook_fn();
}

struct SecretSlot {
  std::string key;
  std::optional<std::string> value;
};

std::vector<SecretSlot> secret_slots(const AppConfig& c) {
  std::vector<SecretSlot> out;
  detail::for_each_secret_text(c, [&](std::string key, const std::optional<std::string>& value) {
    out.push_back({std::move(key), value});
  });
  // Added by hand because for_each_secret_text passes over optional sections. With external_slskd
  // unset the slot is empty, which makes store_secrets remove the old entry.
  out.push_back({"external_slskd.api_key",
                 c.external_slskd ? std::optional<std::string>(c.external_slskd->api_key) : std::nullopt});
  return out;
}

// Writes every present secret and removes the entry of every absent one. Without a reachable service the
// removals are skipped (there is nothing we could remove) but a value to store is an error: secrets are
// never written in the clear instead.
Status store_secrets(const AppConfig& c, const SecretStore& store) {
  auto slots = secret_slots(c);
  auto session = store.open();
  if (!session.available()) {
    for (const auto& s : slots) {
      if (!s.value) continue;
      return make_error(session.unavailable_reason())
          .context(
              "no Secret Service is reachable, and secrets are never written to config.toml; start a "
              "keyring (Secret Service) and save again")
          .context("storing " + s.key + " in the credential store");
    }
    return {};
  }
  for (const auto& s : slots) {
    if (s.value) {
      TB_TRY_CTX(session.store(s.key, *s.value), "storing " + s.key + " in the credential store");
    } else {
      TB_TRY_CTX(session.remove(s.key), "removing " + s.key + " from the credential store");
    }
  }
  return {};
}

}  // namespace

Status save_config(const AppConfig& config, const std::filesystem::path& path, const SecretStore& store) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fs::storage_error(ec.value(), dir.parent_path()).context("creating " + dir.string());
  }
  // Comes before any write of settings: text that cannot be serialized, such as invalid UTF-8,
  // fails here while the store and the file are still unchanged.
  TB_TRY_ASSIGN(std::string text, serialize_config(config));
  TB_TRY(store_secrets(config, store));
  TB_TRY_CTX(fs::write_file_atomic(path, text, 0600), "writing config file");
  if (auto hook = saved_hook()) hook();
  return {};
}

void on_config_saved(std::function<void()> hook) {
  std::lock_guard lk(saved_hook_mu());
  saved_hook_fn() = std::move(hook);
}

Status save_config(const AppConfig& config, const std::filesystem::path& path) {
  return save_config(config, path, SecretStore::standard());
}

Status save_changed(AppConfig& live, const std::function<void(AppConfig&)>& change,
                    const std::filesystem::path& path) {
  // The change is made to a copy and reaches live only once it is saved, so after a failed save
  // live still holds the old settings.
  AppConfig next = live;
  change(next);
  TB_TRY(save_config(next, path));
  live = std::move(next);
  return {};
}

}  // namespace tb::config
