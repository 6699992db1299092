// The library schema's versioned migrations and the runner that applies them, recorded in the history
// table `schema_history`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct Migration {
  int32_t version = 0;
  std::string name;  // the part after "V<n>__", e.g. "initial"
  std::string sql;   // the script byte for byte
  uint64_t checksum = 0;

  // "V1__initial": the form every message shows.
  std::string full_name() const;
};

// SipHash-1-3 (zero key) over name, 0xFF, version as 4 little-endian bytes, script, 0xFF.
uint64_t migration_checksum(std::string_view name, int32_t version, std::string_view sql) noexcept;

// Builds a migration from its full name ("V7__device_tracking") and script; fails on a malformed name.
Result<Migration> make_migration(std::string_view full_name, std::string sql);

// The ten migrations compiled into the program, in ascending version order.
const std::vector<Migration>& embedded_migrations();

// Applies the migrations missing from the history table in ascending version order. Each one runs in a
// single transaction that covers its script and its history row, so a crash leaves it either fully
// applied and recorded or not at all. Fails with the runner's messages ("error asserting migrations
// table", "migration V… is missing from the filesystem", "applied migration … is different than
// filesystem one …", "migration … is repeated, migration versions must be unique", "`error applying
// update`, `<sqlite error>`"). Needs exclusive use of the connection.
Status run_migrations(Connection& conn, std::vector<Migration> migrations);
Status run_migrations(Connection& conn);

// The tag (Error::code) of the runner's failure on a history that holds a version past every migration
// it knows: a later program wrote the file. Its detail is the last version the runner knows.
inline constexpr int kSchemaNewer = 101;

// The UTC time as RFC 3339 with 1 to 9 fraction digits, trailing zeros trimmed (none when zero).
std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanos);

}  // namespace tb::db
