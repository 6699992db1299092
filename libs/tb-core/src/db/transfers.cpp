/*
 * Stores transfers, the marks left for removed transfers and the local files of downloads, and
 * maps the daemon's state text to a TransferState. The SQL, the binding and the column counts for
 * transfers are all expanded from the TB_TRANSFER_COLUMNS list, whose order ties a column name to
 * its parameter number. A column's kind decides its part: `table` columns are read but not
 * written, `key` columns identify a row and are written on insert, `value` columns are written on
 * insert and update. Reads find columns by name once, then go by position. No function here opens
 * a transaction.
 */
#include "tb/core/db/transfers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "column_io.hpp"
#include "row_read.hpp"

namespace tb::db {

// The switch has no default, which lets a compiler warn when a new state lacks its text. A value
// outside the enumeration falls through to "queued".
const char* transfer_state_text(TransferState s) noexcept {
  switch (s) {
    case TransferState::Queued:
      return "queued";
    case TransferState::Downloading:
      return "downloading";
    case TransferState::Paused:
      return "paused";
    case TransferState::Completed:
      return "completed";
    case TransferState::Failed:
      return "failed";
    case TransferState::Cancelled:
      return "cancelled";
  }
  return "queued";
}

// Matches words anywhere in the text, ignoring ASCII case, and the first group that matches wins:
// "Completed, TimedOut" is Failed, "Completed, Succeeded" is Completed. Text without a known word
// gives Queued. This reads the daemon's words and is not the inverse of transfer_state_text:
// "downloading" is not among them and gives Queued.
TransferState transfer_state_from_text(std::string_view daemon_state) noexcept {
  std::string s(daemon_state);
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (s.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The daemon reports a finished phase together with its outcome ("Completed, Errored"), so the
  // outcomes are tested before the phase.
  if (has({"timedout", "errored", "failed", "rejected"})) return TransferState::Failed;
  if (has({"cancelled", "removed", "aborted"})) return TransferState::Cancelled;
  if (has({"succeeded", "completed"})) return TransferState::Completed;
  if (has({"paused"})) return TransferState::Paused;
  if (has({"inprogress", "initializing"})) return TransferState::Downloading;
  return TransferState::Queued;
}

namespace {

// The kind is pasted onto the macro name, so each column expands to the macro of its own kind. A
// new kind needs a case in every such block below, or the build fails.
#define TB_TRANSFER_COUNT_WRITTEN(name, type, kind) TB_TRANSFER_COUNT_WRITTEN_##kind
#define TB_TRANSFER_COUNT_WRITTEN_table
#define TB_TRANSFER_COUNT_WRITTEN_key +1
#define TB_TRANSFER_COUNT_WRITTEN_value +1
// Two written columns and one `table` column expand to `0 +1 +1`, which is 2.
constexpr int kWrittenColumns = 0 TB_TRANSFER_COLUMNS(TB_TRANSFER_COUNT_WRITTEN);
#undef TB_TRANSFER_COUNT_WRITTEN
#undef TB_TRANSFER_COUNT_WRITTEN_table
#undef TB_TRANSFER_COUNT_WRITTEN_key
#undef TB_TRANSFER_COUNT_WRITTEN_value

// Rows a multi-row insert writes at most: each statement also updates the table's AUTOINCREMENT
// counter once, so fewer statements write less.
constexpr size_t kInsertChunk = 64;

// "INSERT INTO transfers (<key and value columns>) VALUES (?, ...), ... RETURNING id, username, filename"
// for `rows` rows.
std::string insert_transfers_sql(size_t rows) {
  // One call of `add` extends both the names and the placeholders, which keeps them equal in
  // number and order. `rows` must be at least 1, as VALUES needs a tuple.
  std::string cols, one;
  auto add = [&](const char* name) {
    cols += (cols.empty() ? "" : ", ") + std::string(name);
    one += one.empty() ? "(?" : ", ?";
  };
#define TB_TRANSFER_INSERT_COLUMN(name, type, kind) TB_TRANSFER_INSERT_##kind(name)
#define TB_TRANSFER_INSERT_table(name)
#define TB_TRANSFER_INSERT_key(name) add(#name);
#define TB_TRANSFER_INSERT_value(name) add(#name);
  TB_TRANSFER_COLUMNS(TB_TRANSFER_INSERT_COLUMN)
#undef TB_TRANSFER_INSERT_COLUMN
#undef TB_TRANSFER_INSERT_table
#undef TB_TRANSFER_INSERT_key
#undef TB_TRANSFER_INSERT_value
  one += ")";
  std::string sql = "INSERT INTO transfers (" + cols + ") VALUES ";
  // With two written columns and two rows this appends "(?, ?), (?, ?)"; SQLite numbers plain
  // placeholders from 1, left to right.
  for (size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + one;
  // insert_transfers reads these three by position, so their order here must match its reads of
  // columns 0, 1 and 2.
  return sql + " RETURNING id, username, filename";
}

// Binds the key (unless `keys` is false) and value columns in column order from parameter `next` on,
// leaving `next` at the first one not bound.
Status bind_transfer(Statement& st, const TransferRecord& t, int& next, bool keys = true) {
  // The expanded list cannot stop midway, so the first failure is kept here and turns the
  // remaining binds into no-ops.
  Status bound;
  auto bind = [&](const auto& v) {
    if (bound.ok()) bound = detail::bind_column(st, next++, v);
  };
#define TB_TRANSFER_BIND(name, type, kind) TB_TRANSFER_BIND_##kind(name)
#define TB_TRANSFER_BIND_table(name)
#define TB_TRANSFER_BIND_key(name) \
  if (keys) bind(t.name);
#define TB_TRANSFER_BIND_value(name) bind(t.name);
  TB_TRANSFER_COLUMNS(TB_TRANSFER_BIND)
#undef TB_TRANSFER_BIND
#undef TB_TRANSFER_BIND_table
#undef TB_TRANSFER_BIND_key
#undef TB_TRANSFER_BIND_value
  return bound;
}

}  // namespace

// Returns the new ids in the order of `rows`. The rows go out in chunks: 130 rows make statements
// of 64, 64 and 2. When a later chunk fails, the earlier ones are undone only by a transaction of
// the caller. This is a plain INSERT, so a key already stored is an error rather than an update.
Result<std::vector<int64_t>> insert_transfers(Connection& c, const std::vector<const TransferRecord*>& rows) {
  // 32766 is SQLite's default limit on parameters in one statement; 64 rows stay below it with up
  // to 511 written columns.
  static_assert(kInsertChunk * kWrittenColumns < 32766, "too many parameters for one statement");
  static const std::string full = insert_transfers_sql(kInsertChunk);
  // -1 stands for "not answered yet"; the matching below relies on it to leave filled places
  // alone.
  std::vector<int64_t> ids(rows.size(), -1);
  auto run = [&]() -> Status {
    for (size_t at = 0; at < rows.size(); at += kInsertChunk) {
      const size_t n = std::min(kInsertChunk, rows.size() - at);
      // The full chunk has one fixed text and is worth caching. A shorter last chunk varies in
      // length, so it is prepared afresh and does not fill the cache with one-off texts.
      auto prepared = n == kInsertChunk ? c.prepare_cached(full) : c.prepare(insert_transfers_sql(n));
      TB_TRY_ASSIGN(Statement st, std::move(prepared));
      // Runs on across the rows of the chunk: row i starts at parameter 1 + i * kWrittenColumns.
      int next = 1;
      for (size_t i = 0; i < n; ++i) TB_TRY(bind_transfer(st, *rows[at + i], next));
      // RETURNING answers in no promised order: each id goes to its row by the key.
      std::unordered_map<std::string_view, std::vector<size_t>> by_file;
      // Different users can offer the same filename, so a name maps to several places and the
      // username picks among them. The places index all of `rows`, not the chunk.
      for (size_t i = 0; i < n; ++i) by_file[rows[at + i]->filename].push_back(at + i);
      size_t answered = 0;
      for (;;) {
        TB_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        const Row r = st.row();
        auto it = by_file.find(r.get_text(2));
        if (it == by_file.end()) return Error("an inserted transfer answered an unknown key");
        for (size_t k : it->second)
          if (ids[k] < 0 && rows[k]->username == r.get_text(1)) {
            ids[k] = r.get_i64(0);
            ++answered;
            break;
          }
      }
      // Compared for each chunk, so a row left without its id becomes an error instead of a -1
      // handed to the caller.
      if (answered != n) return Error("an inserted transfer answered no id");
    }
    return {};
  };
  TB_TRY_CTX(run(), "inserting transfers");
  return ids;
}

// Parameters are numbered from ?1 in column order, the order in which bind_transfer binds them
// with its keys. Key columns stay out of the update part, since on a conflict they already equal
// the stored ones. RETURNING gives the id whether the row was inserted or updated.
const std::string& upsert_transfer_sql() {
  static const std::string sql = [] {
    std::string cols, params, updates;
    int n = 0;
    auto add = [&](const char* name, bool key) {
      cols += (n ? ", " : "") + std::string(name);
      params += (n ? ", ?" : "?") + std::to_string(n + 1);
      ++n;
      if (!key) updates += (updates.empty() ? "" : ", ") + std::string(name) + "=excluded." + name;
    };
#define TB_TRANSFER_UPSERT_COLUMN(name, type, kind) TB_TRANSFER_UPSERT_##kind(name)
#define TB_TRANSFER_UPSERT_table(name)
#define TB_TRANSFER_UPSERT_key(name) add(#name, true);
#define TB_TRANSFER_UPSERT_value(name) add(#name, false);
    TB_TRANSFER_COLUMNS(TB_TRANSFER_UPSERT_COLUMN)
#undef TB_TRANSFER_UPSERT_COLUMN
#undef TB_TRANSFER_UPSERT_table
#undef TB_TRANSFER_UPSERT_key
#undef TB_TRANSFER_UPSERT_value
    return "INSERT INTO transfers (" + cols + ") VALUES (" + params +
           ") ON CONFLICT(username, filename) DO UPDATE SET " + updates + " RETURNING id";
  }();
  return sql;
}

// Writes the value columns of the row with this id and leaves its key as stored. An id without a
// row changes nothing and still succeeds.
Status update_transfer(Connection& c, int64_t id, const TransferRecord& t) {
  static const std::string sql = [] {
    std::string sets;
    // ?1 is taken by the id, and the counter is raised before use, so the columns read "a=?2,
    // b=?3".
    int n = 1;
    auto add = [&](const char* name) {
      sets += (sets.empty() ? "" : ", ") + std::string(name) + "=?" + std::to_string(++n);
    };
#define TB_TRANSFER_SET(name, type, kind) TB_TRANSFER_SET_##kind(name)
#define TB_TRANSFER_SET_table(name)
#define TB_TRANSFER_SET_key(name)
#define TB_TRANSFER_SET_value(name) add(#name);
    TB_TRANSFER_COLUMNS(TB_TRANSFER_SET)
#undef TB_TRANSFER_SET
#undef TB_TRANSFER_SET_table
#undef TB_TRANSFER_SET_key
#undef TB_TRANSFER_SET_value
    return "UPDATE transfers SET " + sets + " WHERE id=?1";
  }();
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached(sql));
    TB_TRY(st.bind(1, id));
    int next = 2;
    // `false` skips the keys, matching the SET list above; binding them would shift every later
    // value to the wrong parameter.
    TB_TRY(bind_transfer(st, t, next, false));
    return st.run();
  };
  return run().context("upserting transfer");
}

Result<int64_t> upsert_transfer(Connection& c, const TransferRecord& t) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached(upsert_transfer_sql()));
    int next = 1;
    TB_TRY(bind_transfer(st, t, next));
    TB_TRY_ASSIGN(bool row, st.step());
    if (!row) return Error("Query returned no rows");
    // Read while the statement still stands on its row, before the run below moves past it.
    TB_TRY_ASSIGN(int64_t id, st.row().i64(0));
    // Finish the statement so the write is complete before answering.
    TB_TRY(st.run());
    return id;
  };
  return run().context("upserting transfer");
}

namespace {

#define TB_TRANSFER_COUNT(name, type, kind) +1
// Counts `table` columns too, unlike kWrittenColumns, because reads fill the whole record. The map
// below is indexed without a bounds check, so this must equal the number of columns
// for_each_transfer_column visits.
constexpr size_t kTransferColumns = 0 TB_TRANSFER_COLUMNS(TB_TRANSFER_COUNT);
#undef TB_TRANSFER_COUNT

// Where each column sits in a statement's rows (the same for every row); -1 for a missing one.
std::array<int, kTransferColumns> transfer_column_map(const Row& r) {
  std::array<int, kTransferColumns> at{};
  size_t k = 0;
  const TransferRecord none;
  for_each_transfer_column(none, [&](const char* name, const auto&) {
    auto i = r.index_of(name);
    at[k++] = i.ok() ? *i : -1;
  });
  return at;
}

// `at` must come from a row of the same statement. The visitor cannot stop the walk, so after a
// failure the remaining columns are passed over; `t` is then only partly filled and must not be
// used.
Status read_transfer(const Row& r, const std::array<int, kTransferColumns>& at, TransferRecord& t) {
  size_t k = 0;
  Status failed;
  for_each_transfer_column(t, [&](const char* name, auto& member) {
    const int i = at[k++];
    if (!failed.ok()) return;
    if (i < 0) {
      failed = r.index_of(name).error();  // the missing column's own message
      return;
    }
    using T = std::remove_reference_t<decltype(member)>;
    auto v = detail::read_column<T>(r, i);
    if (!v.ok())
      failed = std::move(v).error();
    else
      member = std::move(v).value();
  });
  return failed;
}

}  // namespace

// Looks up all columns by name on each call; a loop over many rows should build the map once, as
// transfer_list_query does.
Result<TransferRecord> transfer_from_row(const Row& r) {
  TransferRecord t;
  TB_TRY(read_transfer(r, transfer_column_map(r), t));
  return t;
}

// Newest first, with the id deciding between equal creation times so that the order is stable.
Result<std::vector<TransferRecord>> transfer_list_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement st,
                    c.prepare_cached("SELECT * FROM transfers ORDER BY created_at DESC, id DESC"),
                    "preparing transfer list");
  // The columns are looked up by name once, on the first row, and read by place after that.
  std::optional<std::array<int, kTransferColumns>> at;
  return detail::collect_rows(
      st,
      [&](const Row& r) -> Result<TransferRecord> {
        if (!at) at = transfer_column_map(r);
        TransferRecord t;
        TB_TRY(read_transfer(r, *at, t));
        return t;
      },
      "querying transfers", "collecting transfers");
}

// The caller prepares and binds the statement, which must give the user as text in column 0 and
// the count as an integer in column 1.
Result<std::vector<std::pair<std::string, int64_t>>> collect_peer_count_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<std::pair<std::string, int64_t>> {
        TB_TRY_ASSIGN(std::string user, r.text(0));
        TB_TRY_ASSIGN(int64_t n, r.i64(1));
        return std::pair<std::string, int64_t>(std::move(user), n);
      },
      "", "");
}

// The primary key allows one mark per user and file. An existing table is left as it is, so a
// column added here would not reach it.
Status create_transfer_removals_table(Connection& c) {
  return c.exec(
      "CREATE TABLE IF NOT EXISTS transfer_removals (username TEXT NOT NULL, filename TEXT NOT NULL, "
      "removed_at INTEGER NOT NULL, PRIMARY KEY (username, filename)) WITHOUT ROWID");
}

// A second mark for the same pair replaces the first. A row noted with kTransferRemovalPending
// therefore stops being pending once it is noted again with a real time.
Status note_transfer_removed(Connection& c, const std::string& username, const std::string& filename,
                             int64_t removed_at_ms) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached("INSERT OR REPLACE INTO transfer_removals (username, "
                                                 "filename, removed_at) VALUES (?1, ?2, ?3)"));
    TB_TRY(st.bind(1, username));
    TB_TRY(st.bind(2, filename));
    TB_TRY(st.bind(3, removed_at_ms));
    return st.run();
  };
  return run().context("marking removed transfer");
}

// Deletes the marks that still hold the pending value; those noted with another time stay.
Status drop_pending_transfer_removals(Connection& c) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached("DELETE FROM transfer_removals WHERE removed_at = ?1"));
    TB_TRY(st.bind(1, kTransferRemovalPending));
    return st.run();
  };
  return run().context("dropping unfinished transfer removals");
}

Status forget_transfer_removed(Connection& c, const std::string& username, const std::string& filename) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st,
                  c.prepare_cached("DELETE FROM transfer_removals WHERE username = ?1 AND filename = ?2"));
    TB_TRY(st.bind(1, username));
    TB_TRY(st.bind(2, filename));
    return st.run();
  };
  return run().context("forgetting removed transfer");
}

// Pending marks are included, recognizable by their removed_at_ms, and the rows come in no
// promised order.
Result<std::vector<TransferRemoval>> transfer_removals(Connection& c) {
  auto run = [&]() -> Result<std::vector<TransferRemoval>> {
    TB_TRY_ASSIGN(Statement st,
                  c.prepare_cached("SELECT username, filename, removed_at FROM transfer_removals"));
    return detail::collect_rows(
        st,
        [](const Row& r) -> Result<TransferRemoval> {
          TransferRemoval m;
          TB_TRY_ASSIGN(m.username, r.text(0));
          TB_TRY_ASSIGN(m.filename, r.text(1));
          TB_TRY_ASSIGN(m.removed_at_ms, r.i64(2));
          return m;
        },
        "", "");
  };
  return run().context("reading removed transfers");
}

Status create_download_files_table(Connection& c) {
  TB_TRY(c.exec(
      "CREATE TABLE IF NOT EXISTS download_files (transfer_id TEXT PRIMARY KEY, local_path TEXT NOT NULL, "
      "handed INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID"));
  // Serves the lookup by path in download_file_noted. It is not unique, so several transfers may
  // name the same file.
  return c.exec("CREATE INDEX IF NOT EXISTS idx_download_files_path ON download_files(local_path)");
}

// Noting a transfer again changes its path alone: a row already marked as handed keeps that mark.
Status note_download_file(Connection& c, const std::string& transfer_id, const std::string& local_path) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(
        Statement st,
        c.prepare_cached("INSERT INTO download_files (transfer_id, local_path) VALUES (?1, ?2) "
                         "ON CONFLICT(transfer_id) DO UPDATE SET local_path = excluded.local_path"));
    TB_TRY(st.bind(1, transfer_id));
    TB_TRY(st.bind(2, local_path));
    return st.run();
  };
  return run().context("noting a downloaded file");
}

// Updates but never inserts, so note_download_file has to come first; for an unknown transfer this
// changes nothing and still succeeds.
Status note_download_file_handed(Connection& c, const std::string& transfer_id) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st,
                  c.prepare_cached("UPDATE download_files SET handed = 1 WHERE transfer_id = ?1"));
    TB_TRY(st.bind(1, transfer_id));
    return st.run();
  };
  return run().context("noting a downloaded file");
}

// An empty optional means the transfer has no noted file; an error means the read itself failed.
Result<std::optional<DownloadFile>> download_file_of(Connection& c, const std::string& transfer_id) {
  auto run = [&]() -> Result<std::optional<DownloadFile>> {
    TB_TRY_ASSIGN(Statement st,
                  c.prepare_cached("SELECT local_path, handed FROM download_files WHERE transfer_id = ?1"));
    TB_TRY(st.bind(1, transfer_id));
    TB_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<DownloadFile>();
    DownloadFile f;
    TB_TRY_ASSIGN(f.local_path, st.row().text(0));
    TB_TRY_ASSIGN(f.handed, st.row().flag(1));
    return std::optional<DownloadFile>(std::move(f));
  };
  return run().context("reading a downloaded file");
}

Result<bool> download_file_noted(Connection& c, const std::string& local_path) {
  auto run = [&]() -> Result<bool> {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached("SELECT 1 FROM download_files WHERE local_path = ?1"));
    TB_TRY(st.bind(1, local_path));
    // Whether the step finds a row is the answer, so one matching transfer is enough and no column
    // is read.
    return st.step();
  };
  return run().context("reading a downloaded file");
}

Json to_json(const TransferRecord& t) {
  // The column names are distinct: each key is appended in place, without a search of those written.
  Json j = Json::object();
  // Appending works because this object type stores its members as a sequence, which also keeps
  // the keys in column order.
  auto& keys = j.get_ref<Json::object_t&>();
  keys.reserve(kTransferColumns);
  for_each_transfer_column(
      t, [&](const char* name, const auto& member) { keys.emplace_back(name, json::value(member)); });
  return j;
}

Json serialize_transfer_row(const std::vector<TransferRecord>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
