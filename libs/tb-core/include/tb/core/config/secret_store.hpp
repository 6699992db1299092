// The per-user credential store: one Secret Service entry per secret setting, found by the product name and
// the setting's dotted key (attributes "product" and "key"; label "<product> <key>").
// Every call is bounded in time, so a missing, hung or locked service never blocks the caller; such a
// service reports "unavailable". Secret values never appear in the errors or log lines made here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::config {

class SecretStore {
 public:
  // The program's own entries ("Tambrel"). Tests give a product name of their own so that parallel runs
  // sharing one keyring do not see each other's entries.
  static SecretStore standard();
  explicit SecretStore(std::string product, int timeout_ms = 5000);

  const std::string& product() const noexcept { return product_; }

  // One connection to the service for a batch of calls (a load or a save).
  class Session {
   public:
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;

    // False when no Secret Service could be reached (no bus, no service, time-out).
    bool available() const noexcept;
    // Why the service is unavailable (the service's or the bus's own text).
    const std::string& unavailable_reason() const noexcept;

    // The stored value, or none when there is no entry. Fails when the service cannot be asked.
    Result<std::optional<std::string>> lookup(std::string_view key);
    // Writes the entry, replacing a stored value.
    Status store(std::string_view key, std::string_view value);
    // Removes the entry; a missing entry is no failure.
    Status remove(std::string_view key);

   private:
    friend class SecretStore;
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  Session open() const;

 private:
  std::string product_;
  int timeout_ms_;
};

}  // namespace tb::config
