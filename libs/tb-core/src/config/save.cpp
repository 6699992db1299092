#include <system_error>

#include "tb/base/fs.hpp"
#include "tb/core/config/config.hpp"

namespace tb::config {

namespace {

struct SecretSlot {
  const char* key;
  std::optional<std::string> value;
};

std::vector<SecretSlot> secret_slots(const AppConfig& c) {
  return {
      {"soulseek.password", c.soulseek.password},
      {"lastfm.api_secret", c.lastfm.api_secret},
      {"lastfm.session_key", c.lastfm.session_key},
      {"external_slskd.api_key",
       c.external_slskd ? std::optional<std::string>(c.external_slskd->api_key) : std::nullopt},
  };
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
          .context(std::string("storing ") + s.key + " in the credential store");
    }
    return {};
  }
  for (const auto& s : slots) {
    if (s.value) {
      TB_TRY_CTX(session.store(s.key, *s.value),
                 std::string("storing ") + s.key + " in the credential store");
    } else {
      TB_TRY_CTX(session.remove(s.key), std::string("removing ") + s.key + " from the credential store");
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
    if (ec) return make_error(fs::os_error(ec.value())).context("creating " + dir.string());
  }
  TB_TRY_ASSIGN(std::string text, serialize_config(config));
  TB_TRY(store_secrets(config, store));
  TB_TRY_CTX(fs::write_file_atomic(path, text, 0600), "writing config file");
  return {};
}

Status save_config(const AppConfig& config, const std::filesystem::path& path) {
  return save_config(config, path, SecretStore::standard());
}

}  // namespace tb::config
