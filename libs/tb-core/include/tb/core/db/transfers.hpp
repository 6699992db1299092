// Download history (`transfers`): the application's transfer state, its mapping from the daemon's state
// text, the upsert keyed by (username, filename) and the list. Callers hold the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

enum class TransferState { Queued, Downloading, Paused, Completed, Failed, Cancelled };

// "queued", "downloading", "paused", "completed", "failed", "cancelled".
const char* transfer_state_text(TransferState s) noexcept;
// Maps the daemon's state text (e.g. "Completed, Errored") by ASCII-lower-cased substrings, first hit
// wins: failed words, cancelled words, completed words, "paused", in-progress words; else queued.
TransferState transfer_state_from_text(std::string_view daemon_state) noexcept;

struct TransferRecord {
  int64_t id = 0;
  std::string username;
  std::string filename;  // the peer's full path
  uint64_t size_bytes = 0;
  uint64_t bytes_transferred = 0;
  uint64_t speed_bps = 0;
  std::string state;  // a TransferState text
  std::optional<std::string> error;
  std::optional<std::string> local_path;
  int64_t created_at = 0;  // Unix seconds, set by the column default
  std::optional<int64_t> finished_at;
};

// Inserts or overwrites the row of (username, filename): every value column takes the record's value,
// NULLs included; id and created_at stay. Answers the row id on both paths. Context "upserting transfer".
Result<int64_t> upsert_transfer(Connection& c, const TransferRecord& t);
// Newest first (created_at, then id, descending). Contexts "preparing transfer list",
// "querying transfers", "collecting transfers".
Result<std::vector<TransferRecord>> transfer_list_query(Connection& c);
// One row of "SELECT * FROM transfers", by column name.
Result<TransferRecord> transfer_from_row(const Row& r);
// Rows of (user name, count), in statement order.
Result<std::vector<std::pair<std::string, int64_t>>> collect_peer_count_rows(Statement& st);

Json to_json(const TransferRecord& t);
Json serialize_transfer_row(const std::vector<TransferRecord>& list);

}  // namespace tb::db
