// The columns of `transfers`, declared once, in column order. TransferRecord, its row reader, the
// upsert's SQL and binder and its JSON writer are all expanded from this list.
//
// Each line: the column (also the member and the JSON key), its C++ type, and how the upsert treats it:
//   table  set by the table itself (the row id, the creation time); never written by the upsert
//   key    the conflict key (username, filename): inserted, never updated
//   value  inserted, and overwritten with the new value when the key's row exists
#pragma once

// clang-format off
#define TB_TRANSFER_COLUMNS(X)                                                                               \
  X(id, int64_t, table)                                                                                      \
  X(username, std::string, key)                                                                              \
  X(filename, std::string, key)                       /* the peer's full path */                             \
  X(size_bytes, uint64_t, value)                                                                             \
  X(bytes_transferred, uint64_t, value)                                                                      \
  X(speed_bps, uint64_t, value)                                                                              \
  X(state, std::string, value)                        /* a TransferState text */                             \
  X(error, std::optional<std::string>, value)                                                                \
  X(local_path, std::optional<std::string>, value)                                                           \
  X(created_at, int64_t, table)                       /* Unix seconds, the column default */                 \
  X(finished_at, std::optional<int64_t>, value)       /* Unix seconds */
// clang-format on
