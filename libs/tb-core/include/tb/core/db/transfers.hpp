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
#include "tb/core/db/transfer_columns.hpp"

namespace tb::db {

enum class TransferState { Queued, Downloading, Paused, Completed, Failed, Cancelled };

// "queued", "downloading", "paused", "completed", "failed", "cancelled".
const char* transfer_state_text(TransferState s) noexcept;
// Maps the daemon's state text (e.g. "Completed, Errored") by ASCII-lower-cased substrings, first hit
// wins: failed words, cancelled words, completed words, "paused", in-progress words; else queued.
TransferState transfer_state_from_text(std::string_view daemon_state) noexcept;

#define TB_TRANSFER_MEMBER(name, type, kind) type name{};
struct TransferRecord {
  TB_TRANSFER_COLUMNS(TB_TRANSFER_MEMBER)
  bool operator==(const TransferRecord&) const = default;
};
#undef TB_TRANSFER_MEMBER

// Calls f(column name, member) for each column in column order.
template <typename T, typename F>
void for_each_transfer_column(T& t, F&& f) {
#define TB_TRANSFER_VISIT(name, type, kind) f(#name, t.name);
  TB_TRANSFER_COLUMNS(TB_TRANSFER_VISIT)
#undef TB_TRANSFER_VISIT
}

// The upsert's statement, built from the column list: the key and value columns as ?1, ?2, ... in
// column order, the value columns overwritten on a key conflict, "RETURNING id".
const std::string& upsert_transfer_sql();

// Inserts or overwrites the row of (username, filename): every value column takes the record's value,
// NULLs included; id and created_at stay. Answers the row id on both paths. Context "upserting transfer".
// The statement is the connection's cached one, so a sync that writes many rows compiles it once.
Result<int64_t> upsert_transfer(Connection& c, const TransferRecord& t);
// Inserts rows for keys the caller knows the table lacks (it read the table in the same transaction),
// several to a statement: the upsert's effect on new rows, without its conflict clause. Answers each
// row's new id, in the order given. A key already there, or given twice, fails the statement it is in
// (the rows of earlier statements stay written). Context "inserting transfers".
Result<std::vector<int64_t>> insert_transfers(Connection& c, const std::vector<const TransferRecord*>& rows);
// Writes the value columns of the row `id` (a row the caller has just read): the upsert's effect on an
// existing row, without its attempt to insert first. Context "upserting transfer".
Status update_transfer(Connection& c, int64_t id, const TransferRecord& t);
// Newest first (created_at, then id, descending). Contexts "preparing transfer list",
// "querying transfers", "collecting transfers".
Result<std::vector<TransferRecord>> transfer_list_query(Connection& c);
// One row of "SELECT * FROM transfers", by column name.
Result<TransferRecord> transfer_from_row(const Row& r);
// Rows of (user name, count), in statement order.
Result<std::vector<std::pair<std::string, int64_t>>> collect_peer_count_rows(Statement& st);

// Downloads the user removed from the history (`transfer_removals`, created at open outside the migration
// history): while the daemon still lists such a download, the transfer sync leaves it out. Each mark
// holds when it was made (Unix ms), so a sync can tell a daemon list read before the removal from one
// read after it.
struct TransferRemoval {
  std::string username, filename;
  int64_t removed_at_ms = 0;
};
Status create_transfer_removals_table(Connection& c);
// The time of a mark made before the daemon is asked to let go: later than any list, so no list prunes
// or un-hides it until the removal ends one way or the other.
inline constexpr int64_t kTransferRemovalPending = INT64_MAX;
// Drops the marks of removals that were under way when the program last ended: nothing is left to finish
// them, and the download would stay hidden from every sync for good. The next sync shows it as the daemon
// lists it, so the user can remove it again.
Status drop_pending_transfer_removals(Connection& c);
// Marks (or marks again, with the new time) the download of (username, filename) as removed.
Status note_transfer_removed(Connection& c, const std::string& username, const std::string& filename,
                             int64_t removed_at_ms);
Status forget_transfer_removed(Connection& c, const std::string& username, const std::string& filename);
Result<std::vector<TransferRemoval>> transfer_removals(Connection& c);

// Where the daemon put each finished download, by the daemon's transfer id: the local file name of its
// DownloadFileComplete event (`download_files`, created at open outside the migration history). Kept
// across restarts, as the daemon's events are handled once.
Status create_download_files_table(Connection& c);
// Each is handed on (to the library rescan and the automatic organising) once, when the download history
// first links it: `handed` says that has happened.
struct DownloadFile {
  std::string local_path;
  bool handed = false;
};
// Notes the file of one transfer; noting it again changes the path and leaves `handed` as it was.
// Context "noting a downloaded file".
Status note_download_file(Connection& c, const std::string& transfer_id, const std::string& local_path);
Status note_download_file_handed(Connection& c, const std::string& transfer_id);
// The noted file of one transfer, or none. Context "reading a downloaded file".
Result<std::optional<DownloadFile>> download_file_of(Connection& c, const std::string& transfer_id);
// Whether some transfer's noted file is `local_path`. Context "reading a downloaded file".
Result<bool> download_file_noted(Connection& c, const std::string& local_path);

Json to_json(const TransferRecord& t);
Json serialize_transfer_row(const std::vector<TransferRecord>& list);

}  // namespace tb::db
