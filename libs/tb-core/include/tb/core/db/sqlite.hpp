// The one wrapper around SQLite: a connection, prepared statements with numbered parameters, rows read by
// column name or position, and scoped transactions and savepoints. SQLite types stay inside this file's
// implementation. Errors carry SQLite's own message as their root text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace tb::db {

enum class ValueType { Integer, Real, Text, Blob, Null };
const char* type_name(ValueType t) noexcept;

class Connection;
namespace detail {
struct StatementCache;
struct FtsSizes;
struct TitleOrder;
class FoldedTitles;
}  // namespace detail

// A read-only view of the current row of a stepping statement. Valid until the next step().
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int column_count() const noexcept;
  std::string_view column_name(int i) const noexcept;
  // Index of a named column; fails with "no such column: {name}".
  Result<int> index_of(std::string_view name) const;
  ValueType type(int i) const noexcept;
  int64_t get_i64(int i) const noexcept;
  double get_f64(int i) const noexcept;
  std::string_view get_text(int i) const noexcept;  // raw bytes, not checked for UTF-8
  std::string get_blob(int i) const;

  // Typed reads with the conversion rules of the library records: a wrong type or an out-of-range value
  // is an error naming the column and the type found.
  Result<int64_t> i64(int i) const;
  Result<std::optional<int64_t>> opt_i64(int i) const;
  Result<uint32_t> u32(int i) const;
  Result<std::optional<uint32_t>> opt_u32(int i) const;
  Result<std::optional<uint16_t>> opt_u16(int i) const;
  Result<std::string> text(int i) const;  // TEXT, valid UTF-8
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::optional<double>> opt_f64(int i) const;  // REAL, or INTEGER converted
  Result<bool> flag(int i) const;                      // INTEGER, non-zero is true

  // The same, by column name.
  template <typename F>
  auto by_name(std::string_view name, F&& read) const -> decltype(read(0)) {
    auto idx = index_of(name);
    if (!idx.ok()) return std::move(idx).error();
    return read(*idx);
  }

 private:
  Result<int64_t> integer_in(int i, int64_t lo, int64_t hi) const;
  sqlite3_stmt* st_;
  // The column after the last by-name match: records read their fields in column order, so this is
  // tried first and a row of 35 fields costs 35 name comparisons instead of about 600. The statements
  // read by name have unique column names.
  mutable int hint_ = 0;
};

// Row ids a statement tests with tb_in_rowset(?n, id), bound with Statement::bind_rowset: for a set
// already read, where an IN over its query would build and search a table of its own.
struct RowidSet {
  std::vector<int64_t> ids;  // ascending
  // Called once the ids are in: where they lie close enough, a test of one bit answers `contains`
  // instead of a search of the list.
  void finish();
  bool contains(int64_t id) const noexcept;

 private:
  int64_t first_ = 0;
  std::vector<uint64_t> bits_;  // bit i: first_ + i is in the set
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Numbered parameters start at 1 (?1, ?2, ...).
  Status bind_null(int idx);
  Status bind_i64(int idx, int64_t v);
  Status bind_f64(int idx, double v);
  Status bind_text(int idx, std::string_view v);
  Status bind_blob(int idx, std::string_view v);
  // The set must outlive the steps of the statement.
  Status bind_rowset(int idx, const RowidSet& set);
  Status bind(int idx, std::nullptr_t) { return bind_null(idx); }
  Status bind(int idx, int64_t v) { return bind_i64(idx, v); }
  Status bind(int idx, int v) { return bind_i64(idx, v); }
  Status bind(int idx, uint32_t v) { return bind_i64(idx, v); }
  Status bind(int idx, double v) { return bind_f64(idx, v); }
  Status bind(int idx, bool v) { return bind_i64(idx, v ? 1 : 0); }
  Status bind(int idx, std::string_view v) { return bind_text(idx, v); }
  Status bind(int idx, const std::string& v) { return bind_text(idx, v); }
  Status bind(int idx, const char* v) { return bind_text(idx, v); }
  template <typename T>
  Status bind(int idx, const std::optional<T>& v) {
    if (!v) return bind_null(idx);
    return bind(idx, *v);
  }

  // Steps once: true when a row is ready (read it with row()), false when done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();
  Row row() const { return Row(st_); }
  Status reset();
  int parameter_count() const noexcept;
  std::string sql() const;
  sqlite3_stmt* raw() const noexcept { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  Error last_error() const;
  void release() noexcept;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  // Set for statements from prepare_cached(): on destruction they are reset and handed back.
  std::weak_ptr<detail::StatementCache> cache_;
};

struct OpenOptions {
  bool create = true;
  bool read_only = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens read-write (created when missing), URI names allowed, without SQLite's per-connection mutex.
  static Result<Connection> open(const std::string& path, OpenOptions opts = {});

  Result<Statement> prepare(std::string_view sql);
  // Like prepare(), but reuses a compiled statement of the same text: the statement goes back to the
  // connection's cache, reset and unbound, when it is dropped. For statements run once per item of a
  // large batch (the scan's upserts), where compiling the text each time dominates.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs one or more statements with no parameters.
  Status exec(std::string_view sql);
  int64_t last_insert_rowid() const noexcept;
  int64_t changes() const noexcept;
  // Rows changed by INSERT, UPDATE and DELETE since the connection was opened.
  int64_t total_changes() const noexcept;
  bool in_transaction() const noexcept;
  // PRAGMA data_version: changes when another connection commits. With total_changes() it tells whether
  // anything changed the database since a value derived from it was read.
  Result<int64_t> data_version();
  // The advanced search's order of all tracks, held between searches while the database is unchanged.
  std::shared_ptr<detail::TitleOrder>& held_title_order() noexcept { return title_order_; }
  // The tracks' titles in full Unicode lower case, kept in step with the table (the wishlist's check).
  detail::FoldedTitles& folded_titles() noexcept { return *folded_titles_; }
  bool is_open() const noexcept { return db_ != nullptr; }
  // The path of the main database file; empty for one in memory.
  std::string file_path() const;
  // From now on the connection only reads, and every failure on it says the file is damaged (as after
  // SQLite itself reported damage).
  void mark_damaged() noexcept;
  sqlite3* raw() const noexcept { return db_; }
  void close() noexcept;

 private:
  friend Result<std::vector<int64_t>> fts5_rank_order(Connection&, std::string_view, std::string_view);
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
  // Row sizes of a full-text table, held between rankings while the database is unchanged.
  std::shared_ptr<detail::FtsSizes> fts_sizes_;
  std::shared_ptr<detail::TitleOrder> title_order_;
  // Watches this connection's writes through SQLite's update hook, so it lives as long as the handle.
  std::shared_ptr<detail::FoldedTitles> folded_titles_;
};

// The row ids of the FTS5 table `table` that match `query`, a full-text query of one phrase, in the order
// `ORDER BY rank` gives them under the default ranking: bm25 score, rows of equal score by row id. bm25
// runs once per distinct (phrase count, row size) rather than once per row, so a common word costs little
// more than finding its rows. Fails when the query is not one phrase or the table ranks otherwise.
Result<std::vector<int64_t>> fts5_rank_order(Connection& c, std::string_view table, std::string_view query);

// BEGIN on construction (DEFERRED by default); ROLLBACK on destruction unless commit() succeeded.
// Callers that write many rows batch them in one of these, with a Savepoint per item:
//   auto tx = Transaction::begin(db);            // every ~1000 items
//   for (item) { auto sp = Savepoint::begin(db); ...writes...; ok ? sp->release() : sp->rollback(); }
//   tx->commit();
// Only items that touch nothing but the database belong in a batch; an item that moves or renames a
// file commits its row on its own right after the file operation, so disk and library never disagree.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& c, Kind kind = Kind::Deferred);
  Transaction(Transaction&& o) noexcept : c_(o.c_), done_(o.done_) { o.done_ = true; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
  bool done_ = false;
};

// Runs `step` for each id in order inside one transaction, so a long list costs one commit instead of
// one per id. The first failing step stops the list and is answered; the ids before it keep their change
// as if each had been committed alone (when SQLite rolled the whole transaction back, or it could not be
// begun or committed, those steps run again, each on its own). For steps that change rows only and may
// run twice; a step must not commit or begin a transaction itself.
Status each_in_one_commit(Connection& c, const std::vector<int64_t>& ids,
                          const std::function<Status(Connection&, int64_t)>& step);

// A named savepoint inside a transaction (or standing alone): one per item of a batch, so a failed item
// rolls back alone and the work done for the others stays.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& c, std::string_view name = "tb_item");
  Savepoint(Savepoint&& o) noexcept : c_(o.c_), name_(std::move(o.name_)), done_(o.done_) { o.done_ = true; }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();          // keeps the item's work
  void rollback() noexcept;  // undoes it

 private:
  Savepoint(Connection& c, std::string name) : c_(&c), name_(std::move(name)) {}
  Connection* c_;
  std::string name_;
  bool done_ = false;
};

// The plain words for a library file that SQLite found damaged: names it and points to restoring a
// backup. Every failure on such a connection carries them, and the connection writes nothing more.
std::string damaged_file_words(const std::string& file);

// SQLite's online backup from "main" of one connection into "main" of another, a number of pages per
// step. The backup object is finished when this is dropped, if finish() was not called.
class OnlineBackup {
 public:
  enum class Step { More, Done, Busy };  // Busy: the source or destination was busy or locked
  static Result<OnlineBackup> start(Connection& dest, Connection& src);
  OnlineBackup(OnlineBackup&& o) noexcept : b_(o.b_), dest_(o.dest_) { o.b_ = nullptr; }
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  OnlineBackup& operator=(OnlineBackup&&) = delete;
  ~OnlineBackup();
  // Copies up to `pages` pages; any result other than the three steps is an error.
  Result<Step> step(int pages);
  Status finish();

 private:
  OnlineBackup(sqlite3_backup* b, sqlite3* dest) : b_(b), dest_(dest) {}
  sqlite3_backup* b_ = nullptr;
  sqlite3* dest_ = nullptr;
};

}  // namespace tb::db
