/*
 * Wraps SQLite's C interface in owning types: a Connection prepares Statements, a stepped
 * Statement gives Rows, and Transaction, Savepoint and OnlineBackup wind up in their destructors
 * if nobody did so before. SQLite's failures become an Error, with a plain explanation added where
 * the result code, the system error or the state of the file allows one. Statements from
 * `prepare_cached` return to a cache owned by their connection, which they hold only weakly. A set
 * shared by the connections and guarded by a mutex lists the handles whose file was found damaged.
 */
#include "tb/core/db/sqlite.hpp"

#include <sqlite3.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "folded_titles.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/utf8.hpp"

namespace tb::db {

const char* type_name(ValueType t) noexcept {
  switch (t) {
    case ValueType::Integer:
      return "Integer";
    case ValueType::Real:
      return "Real";
    case ValueType::Text:
      return "Text";
    case ValueType::Blob:
      return "Blob";
    case ValueType::Null:
      return "Null";
  }
  return "?";
}

namespace {

// Connections whose file SQLite found damaged: from then on they only read (query_only), so nothing
// more is written into a file that would spread the damage, and every failure says why.
std::mutex g_damaged_mu;
std::set<sqlite3*> g_damaged;

// Gives an empty text for a null handle and for a database without a file, which `explain` takes
// as nothing to name.
std::string main_file(sqlite3* db) {
  const char* f = db ? sqlite3_db_filename(db, "main") : nullptr;
  return f ? f : "";
}

bool is_damaged(sqlite3* db) {
  std::lock_guard lk(g_damaged_mu);
  return g_damaged.count(db) != 0;
}

void mark_damaged(sqlite3* db) {
  {
    std::lock_guard lk(g_damaged_mu);
    if (!g_damaged.insert(db).second) return;
  }
  sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
}

// A write refused with no system error to go by: the folder's file system, then the permissions.
std::string refused_words(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  struct statvfs v;
  // Asked before the permissions, because the access test also fails on a read-only file system
  // and would then name the wrong cause.
  if (::statvfs(folder.c_str(), &v) == 0 && (v.f_flag & ST_RDONLY) != 0)
    return fs::storage_words(EROFS, folder);
  if (::access(folder.c_str(), W_OK) != 0) return fs::storage_words(EACCES, folder);
  // A file that is not there also fails the write test, so its existence is checked first.
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0)
    return "no permission to write the file " + file;
  // Empty means that no cause was found, and the error is then left without an explanation.
  return {};
}

// The plain cause of a failure on a file-backed database, where a person can act on it.
void explain(Error& e, sqlite3* db, int rc) {
  const std::string file = main_file(db);
  if (file.empty()) return;  // in memory: no file to name
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT. That is why the test below looks at the full code as well.
  const int primary = rc & 0xff;
  const int sys = db ? sqlite3_system_errno(db) : 0;
  // A full-text index that reads wrong (SQLITE_CORRUPT_VTAB) is rebuilt from the tracks; the file's own
  // pages are not in question.
  if ((primary == SQLITE_CORRUPT && rc != SQLITE_CORRUPT_VTAB) || primary == SQLITE_NOTADB) {
    mark_damaged(db);
    e.explain(damaged_file_words(file));
  } else if (is_damaged(db)) {
    // A write on a handle set to query_only fails as read-only. This branch stands before the
    // permission checks so that such a failure is put down to the damage.
    e.explain(damaged_file_words(file));
  } else if (primary == SQLITE_FULL || sys == ENOSPC || sys == EDQUOT) {
    e.explain(fs::storage_words(ENOSPC, folder));
  } else if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
             primary == SQLITE_IOERR) {
    // A system error that names the cause is used as it is; otherwise the folder and the file are
    // examined.
    std::string words =
        sys == EROFS || sys == EACCES || sys == EPERM ? fs::storage_words(sys, folder) : refused_words(file);
    if (!words.empty()) e.explain(std::move(words));
  }
}

Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e(msg ? msg : sqlite3_errstr(rc));
  explain(e, db, rc);
  return e;
}

}  // namespace

std::string damaged_file_words(const std::string& file) {
  return "the library file " + file +
         " is damaged, and Tambrel writes nothing more into it. Restore a backup: quit Tambrel, copy a "
         "backup made in Settings over this file, and start again";
}

// SQLite hands a bound pointer back only to a caller that gives the same type name, so bind_rowset
// and in_rowset share this constant.
constexpr const char* kRowidSetPointer = "tb_rowid_set";

// Call it once `ids` is filled and sorted in ascending order: the first and last id are taken as
// the bounds, and `contains` may search the list by halves. Builds a bitmap when the ids lie close
// together; otherwise `bits_` stays empty, which tells `contains` to search the list.
void RowidSet::finish() {
  bits_.clear();
  if (ids.empty()) return;
  // Up to two words of bits per id: a few kilobytes for a word shared by thousands of tracks.
  const uint64_t span = uint64_t(ids.back()) - uint64_t(ids.front());
  // 100 ids over a span of 6400 need about 100 words, below the bound of 200, and get a bitmap. 10
  // ids over the same span exceed their bound of 20 and do not. The span is computed unsigned, so
  // ids far apart on both sides of zero do not overflow.
  if (span / 64 >= 2 * uint64_t(ids.size())) return;
  first_ = ids.front();
  bits_.assign(size_t(span / 64) + 1, 0);
  for (int64_t id : ids) {
    // With a first id of 1000, id 1070 is at 70: word 1, bit 6.
    const uint64_t at = uint64_t(id) - uint64_t(first_);
    bits_[size_t(at / 64)] |= uint64_t(1) << (at % 64);
  }
}

bool RowidSet::contains(int64_t id) const noexcept {
  if (bits_.empty()) return std::binary_search(ids.begin(), ids.end(), id);
  // Has to come before the unsigned subtraction, which would wrap for a smaller id. An id past the
  // end is caught by the size test below.
  if (id < first_) return false;
  const uint64_t at = uint64_t(id) - uint64_t(first_);
  return at / 64 < bits_.size() && (bits_[size_t(at / 64)] >> (at % 64) & 1) != 0;
}

namespace {
// tb_in_rowset(set, id): 1 when the bound set holds the id, else 0.
void in_rowset(sqlite3_context* ctx, int, sqlite3_value** args) {
  const auto* set = static_cast<const RowidSet*>(sqlite3_value_pointer(args[0], kRowidSetPointer));
  // A plain value, or a pointer bound under another name, arrives as null. That is an error, since
  // an answer of 0 would look like an empty set.
  if (set == nullptr) return sqlite3_result_error(ctx, "tb_in_rowset: no set", -1);
  // A NULL or any other value that is not an integer is never in the set.
  if (sqlite3_value_type(args[1]) != SQLITE_INTEGER) return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, set->contains(sqlite3_value_int64(args[1])) ? 1 : 0);
}

}  // namespace

namespace detail {
void register_fts_ranking(sqlite3* db);      // sqlite_fts.cpp
void register_album_functions(sqlite3* db);  // albums.cpp

// Idle compiled statements by their text. A statement in use is not in the map, so the same text can
// be prepared twice at once (the second gets a fresh compile and is finalized when the slot is taken).
struct StatementCache {
  // Owns the statements it holds; whoever takes one out takes over finalizing it. The transparent
  // comparison allows lookups by string_view without building a string.
  std::multimap<std::string, sqlite3_stmt*, std::less<>> idle;
  ~StatementCache() { clear(); }
  void clear() noexcept {
    for (auto& [sql, st] : idle) sqlite3_finalize(st);
    idle.clear();
  }
};
}  // namespace detail

// ---- Row ----

int Row::column_count() const noexcept {
  return sqlite3_column_count(st_);
}

std::string_view Row::column_name(int i) const noexcept {
  const char* n = sqlite3_column_name(st_, i);
  return n ? std::string_view(n) : std::string_view();
}

// `hint_` is the place after the last hit, so columns asked for in the order of the SELECT are
// found at the first comparison. Any other order falls back to a scan from the start.
Result<int> Row::index_of(std::string_view name) const {
  int n = column_count();
  if (hint_ < n && column_name(hint_) == name) return hint_++;
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) {
      hint_ = i + 1;
      return i;
    }
  }
  return Error("Invalid column name: " + std::string(name));
}

ValueType Row::type(int i) const noexcept {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Real;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

int64_t Row::get_i64(int i) const noexcept {
  return sqlite3_column_int64(st_, i);
}
double Row::get_f64(int i) const noexcept {
  return sqlite3_column_double(st_, i);
}
// The text is asked for before its length, because SQLite may convert the value first and the
// length has to be that of the result. The view points into SQLite's memory and ends with the next
// step or reset, so copy what has to last.
std::string_view Row::get_text(int i) const noexcept {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}
// Returns a copy, which outlives the row. NULL and a blob of no length both come out as an empty
// string.
std::string Row::get_blob(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

namespace {
Error type_error(const Row& r, int i, ValueType found) {
  return Error("Invalid column type " + std::string(type_name(found)) + " at index: " + std::to_string(i) +
               ", name: " + std::string(r.column_name(i)));
}
}  // namespace

// Refuses any other storage type, whereas get_i64 lets SQLite convert: the text "5" is an error
// here.
Result<int64_t> Row::i64(int i) const {
  auto t = type(i);
  if (t != ValueType::Integer) return type_error(*this, i, t);
  return get_i64(i);
}

Result<std::optional<int64_t>> Row::opt_i64(int i) const {
  auto t = type(i);
  if (t == ValueType::Null) return std::optional<int64_t>();
  if (t != ValueType::Integer) return type_error(*this, i, t);
  return std::optional<int64_t>(get_i64(i));
}

Result<int64_t> Row::integer_in(int i, int64_t lo, int64_t hi) const {
  auto t = type(i);
  if (t != ValueType::Integer) return type_error(*this, i, t);
  int64_t v = get_i64(i);
  if (v < lo || v > hi) {
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  }
  return v;
}

// The range check makes the cast exact: 4294967295 passes, while -1 and 4294967296 are errors.
Result<uint32_t> Row::u32(int i) const {
  TB_TRY_ASSIGN(int64_t v, integer_in(i, 0, std::numeric_limits<uint32_t>::max()));
  return static_cast<uint32_t>(v);
}

Result<std::optional<uint32_t>> Row::opt_u32(int i) const {
  if (type(i) == ValueType::Null) return std::optional<uint32_t>();
  TB_TRY_ASSIGN(int64_t v, integer_in(i, 0, std::numeric_limits<uint32_t>::max()));
  return std::optional<uint32_t>(static_cast<uint32_t>(v));
}

Result<std::optional<uint16_t>> Row::opt_u16(int i) const {
  if (type(i) == ValueType::Null) return std::optional<uint16_t>();
  TB_TRY_ASSIGN(int64_t v, integer_in(i, 0, std::numeric_limits<uint16_t>::max()));
  return std::optional<uint16_t>(static_cast<uint16_t>(v));
}

namespace {
// A TEXT value already known to be TEXT, checked for UTF-8.
Result<std::string> checked_text(std::string_view s) {
  // SQLite stores TEXT without checking its encoding, so broken UTF-8 is turned into an error
  // here.
  if (auto e = utf8::validate(s)) return Error(e->message());
  return std::string(s);
}
}  // namespace

Result<std::string> Row::text(int i) const {
  auto t = type(i);
  if (t != ValueType::Text) return type_error(*this, i, t);
  return checked_text(get_text(i));
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
  auto t = type(i);
  if (t == ValueType::Null) return std::optional<std::string>();
  if (t != ValueType::Text) return type_error(*this, i, t);
  TB_TRY_ASSIGN(std::string s, checked_text(get_text(i)));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<double>> Row::opt_f64(int i) const {
  auto t = type(i);
  if (t == ValueType::Null) return std::optional<double>();
  if (t == ValueType::Real) return std::optional<double>(get_f64(i));
  // A whole number may be stored as INTEGER, so it is widened and not refused.
  if (t == ValueType::Integer) return std::optional<double>(static_cast<double>(get_i64(i)));
  return type_error(*this, i, t);
}

// Any integer but 0 counts as true; NULL is a type error, not false.
Result<bool> Row::flag(int i) const {
  auto t = type(i);
  if (t != ValueType::Integer) return type_error(*this, i, t);
  return get_i64(i) != 0;
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_), cache_(std::move(o.cache_)) {
  // A null `st_` marks an object that owns nothing, so the destructor of the moved-from statement
  // does nothing.
  o.st_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    st_ = o.st_;
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.st_ = nullptr;
  }
  return *this;
}
Statement::~Statement() {
  release();
}

// Gives the statement back to its cache or finalizes it. The weak pointer yields nothing for a
// statement from plain `prepare`, or once the connection has dropped its cache, and both lead to
// finalizing.
void Statement::release() noexcept {
  if (!st_) return;
  auto cache = cache_.lock();
  const char* sql = sqlite3_sql(st_);
  // Bounded: a few idle copies per text (nested use) and a cap on distinct texts.
  if (cache && sql && cache->idle.count(std::string_view(sql)) < 2 && cache->idle.size() < 256) {
    // Reset ends a read that is still open, and clearing the bindings keeps old values from
    // reaching the next user of the same text.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    cache->idle.emplace(sql, st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  cache_.reset();
}

Error Statement::last_error() const {
  return sqlite_error(db_, sqlite3_errcode(db_));
}

// Forms the whole body of a bind method and returns on both paths. The error is read from the
// handle, so no other call on it may come between.
#define TB_BIND_CHECK(call)                       \
  do {                                            \
    if ((call) != SQLITE_OK) return last_error(); \
    return {};                                    \
  } while (0)

Status Statement::bind_null(int idx) {
  TB_BIND_CHECK(sqlite3_bind_null(st_, idx));
}
Status Statement::bind_i64(int idx, int64_t v) {
  TB_BIND_CHECK(sqlite3_bind_int64(st_, idx, v));
}
Status Statement::bind_f64(int idx, double v) {
  TB_BIND_CHECK(sqlite3_bind_double(st_, idx, v));
}
// SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away after the
// call.
Status Statement::bind_text(int idx, std::string_view v) {
  TB_BIND_CHECK(sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int idx, std::string_view v) {
  TB_BIND_CHECK(sqlite3_bind_blob64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT));
}
// Only the pointer is bound, with no copy and no destructor: the set has to live, unchanged, for
// as long as the statement is stepped with it.
Status Statement::bind_rowset(int idx, const RowidSet& set) {
  TB_BIND_CHECK(sqlite3_bind_pointer(st_, idx, const_cast<RowidSet*>(&set), kRowidSetPointer, nullptr));
}
#undef TB_BIND_CHECK

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

// Steps to the end and discards any rows, so it also suits statements that return some.
Status Statement::run() {
  for (;;) {
    TB_TRY_ASSIGN(bool more, step());
    if (!more) return {};
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the error of the last step, which `step` has already reported, so its
  // result is not looked at.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

int Statement::parameter_count() const noexcept {
  return sqlite3_bind_parameter_count(st_);
}
std::string Statement::sql() const {
  const char* s = sqlite3_sql(st_);
  return s ? s : "";
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}
Connection::Connection(Connection&& o) noexcept
    : db_(o.db_),
      cache_(std::move(o.cache_)),
      fts_sizes_(std::move(o.fts_sizes_)),
      title_order_(std::move(o.title_order_)),
      folded_titles_(std::move(o.folded_titles_)) {
  o.db_ = nullptr;
}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Guards against a move onto itself, which would close the handle it is about to keep.
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    fts_sizes_ = std::move(o.fts_sizes_);
    title_order_ = std::move(o.title_order_);
    folded_titles_ = std::move(o.folded_titles_);
    o.db_ = nullptr;
  }
  return *this;
}
Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  // Statements still checked out finalize themselves once the cache is gone.
  cache_.reset();
  fts_sizes_.reset();
  title_order_.reset();
  if (db_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    // With statements still checked out, sqlite3_close_v2 puts off the real close until the last
    // one is finalized, so they remain valid to finalize.
    sqlite3_close_v2(db_);
    std::lock_guard lk(g_damaged_mu);
    // A later open may get a handle at the same address, and an entry left behind would make that
    // connection look damaged.
    g_damaged.erase(db_);
    db_ = nullptr;
  }
  folded_titles_.reset();
}

Result<Connection> Connection::open(const std::string& path, OpenOptions opts) {
  // NOMUTEX means that SQLite does not lock the connection itself, so two threads must not use one
  // Connection at the same time. URI lets the path be a "file:" address with options.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (opts.create && !opts.read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    // The handle of a failed open names no file: the plain cause comes from the path asked for.
    if (e.explanation().empty() && (rc & 0xff) == SQLITE_CANTOPEN) {
      const int sys = db ? sqlite3_system_errno(db) : 0;
      const auto folder = std::filesystem::path(path).parent_path();
      std::string words = fs::storage_words(sys, folder);
      if (words.empty()) words = refused_words(path);
      e.explain(std::move(words));
    }
    // SQLite usually supplies a handle even when the open fails. It holds the message, so it is
    // closed only after the error has been built, and has to be closed all the same.
    if (db) sqlite3_close_v2(db);
    return e;
  }
  // Without this, results carry only primary codes, and `explain` could not tell a faulty
  // full-text index from a damaged file.
  sqlite3_extended_result_codes(db, 1);
  // SQL functions belong to a single handle, so they are registered anew for the one just opened.
  detail::register_fts_ranking(db);
  detail::register_album_functions(db);
  sqlite3_create_function_v2(db, "tb_in_rowset", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, in_rowset,
                             nullptr, nullptr, nullptr);
  Connection conn(db);
  conn.folded_titles_ = std::make_shared<detail::FoldedTitles>();
  conn.folded_titles_->watch(db);
  return conn;
}

// Compiles the first statement in the text only; use `exec` for several. The result belongs to no
// cache and is finalized when released.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return sqlite_error(db_, rc);
  }
  // A text that is blank or only a comment compiles without an error to no statement at all.
  if (st == nullptr) return Error("statement is empty");
  return Statement(st, db_);
}

// Looks for an idle statement with exactly the same text and takes it out of the map, so two
// holders never share one. Setting `cache_` is what makes `release` bring it back.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (cache_) {
    auto it = cache_->idle.find(sql);
    if (it != cache_->idle.end()) {
      Statement st(it->second, db_);
      cache_->idle.erase(it);
      st.cache_ = cache_;
      return st;
    }
  }
  TB_TRY_ASSIGN(Statement st, prepare(sql));
  st.cache_ = cache_;
  return st;
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // The message belongs to SQLite's allocator; it is copied into `msg` above before it is freed
    // here.
    sqlite3_free(err);
    Error e(msg);
    explain(e, db_, sqlite3_extended_errcode(db_));
    return e;
  }
  return {};
}

std::string Connection::file_path() const {
  return main_file(db_);
}

void Connection::mark_damaged() noexcept {
  if (db_) tb::db::mark_damaged(db_);
}

int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}
int64_t Connection::changes() const noexcept {
  return sqlite3_changes64(db_);
}
int64_t Connection::total_changes() const noexcept {
  return sqlite3_total_changes64(db_);
}
// The number changes when another connection commits to the file, not for this connection's own
// commits. It means something only when compared with an earlier value from the same connection.
Result<int64_t> Connection::data_version() {
  TB_TRY_ASSIGN(Statement st, prepare_cached("PRAGMA data_version"));
  TB_TRY_ASSIGN(bool row, st.step());
  if (!row) return Error("no data version");
  return st.row().get_i64(0);
}
bool Connection::in_transaction() const noexcept {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction / Savepoint ----

Result<Transaction> Transaction::begin(Connection& c, Kind kind) {
  // IMMEDIATE asks for the write lock now, so a busy database shows up here and not at the first
  // write.
  TB_TRY(c.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(c);
}

Transaction::~Transaction() {
  rollback();
}

// A failed COMMIT, on a busy database for one, can leave the transaction open. It is rolled back
// so that the connection can begin another, and the object is finished either way.
Status Transaction::commit() {
  if (done_) return Error("transaction already finished");
  auto s = c_->exec("COMMIT");
  if (!s.ok()) {
    rollback();
    return s;
  }
  done_ = true;
  return {};
}

void Transaction::rollback() noexcept {
  if (done_) return;
  done_ = true;
  // Some errors make SQLite end the transaction by itself, and a ROLLBACK after that would only
  // fail.
  if (c_->in_transaction()) (void)c_->exec("ROLLBACK");
}

namespace {

// Runs the first `count` ids without a transaction of its own and stops at the first failure; the
// steps before it keep their effect.
Status each_alone(Connection& c, const std::vector<int64_t>& ids, size_t count,
                  const std::function<Status(Connection&, int64_t)>& step) {
  for (size_t i = 0; i < count; ++i) TB_TRY(step(c, ids[i]));
  return {};
}

}  // namespace

// Has the effect of running the steps one by one until the first failure, at the cost of a single
// commit. With ids 4, 5, 6 and a failure at 5, the change for 4 is kept, 6 is not tried and the
// error of 5 is returned. A step may run again for the same id after a rollback, so it should have
// no effect outside the database.
Status each_in_one_commit(Connection& c, const std::vector<int64_t>& ids,
                          const std::function<Status(Connection&, int64_t)>& step) {
  auto tx = Transaction::begin(c, Transaction::Kind::Immediate);
  // BEGIN fails when a transaction is already open or the write lock cannot be had; the steps then
  // run without one.
  if (!tx) return each_alone(c, ids, ids.size(), step);
  for (size_t i = 0; i < ids.size(); ++i) {
    Status r = step(c, ids[i]);
    if (r) continue;
    // A failed statement undoes itself only; what came before is still in the transaction, unless an
    // error (a full disk, a trigger's ROLLBACK) took the whole transaction with it.
    if (c.in_transaction() && tx->commit()) return r;
    // The work of the first `i` steps is lost here, so they are run again singly. The step that
    // failed is not repeated, and its error is returned unless one of the reruns fails.
    tx->rollback();
    TB_TRY(each_alone(c, ids, i, step));
    return r;
  }
  if (tx->commit()) return {};
  // The failed commit has rolled everything back, so the whole list is run again.
  return each_alone(c, ids, ids.size(), step);
}

Result<Savepoint> Savepoint::begin(Connection& c, std::string_view name) {
  // The name is ours, never user input; keep it to identifier characters.
  std::string n;
  // A savepoint's name cannot be a bound parameter and goes into the SQL text itself: "item-1 a"
  // becomes "item_1_a".
  for (char ch : name) n += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') ? ch : '_';
  if (n.empty()) n = "tb_item";
  // Cached: a scan opens one savepoint per file.
  TB_TRY_ASSIGN(Statement st, c.prepare_cached("SAVEPOINT " + n));
  TB_TRY(st.run());
  return Savepoint(c, std::move(n));
}

Savepoint::~Savepoint() {
  rollback();
}

// For a savepoint opened outside a transaction, RELEASE is the commit and can fail like one. The
// changes are then rolled back and the error returned.
Status Savepoint::release() {
  if (done_) return Error("savepoint already finished");
  auto s = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c_->prepare_cached("RELEASE " + name_));
    return st.run();
  }();
  if (!s.ok()) {
    rollback();
    return s;
  }
  done_ = true;
  return {};
}

void Savepoint::rollback() noexcept {
  if (done_) return;
  // Set before the two commands, whose results are ignored, so the destructor does not try a
  // second time. ROLLBACK TO undoes the changes but leaves the savepoint open, and RELEASE then
  // removes it.
  done_ = true;
  (void)c_->exec("ROLLBACK TO " + name_);
  (void)c_->exec("RELEASE " + name_);
}

Result<OnlineBackup> OnlineBackup::start(Connection& dest, Connection& src) {
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", src.raw(), "main");
  // SQLite leaves the error of a failed init on the destination handle, so the message is read
  // from there.
  if (b == nullptr) return sqlite_error(dest.raw(), SQLITE_ERROR);
  return OnlineBackup(b, dest.raw());
}

OnlineBackup::~OnlineBackup() {
  if (b_ != nullptr) sqlite3_backup_finish(b_);
}

// Copies up to `pages` pages, or the rest when the number is negative. Busy is not a failure:
// another connection holds a lock, and the caller may call again.
Result<OnlineBackup::Step> OnlineBackup::step(int pages) {
  const int rc = sqlite3_backup_step(b_, pages);
  switch (rc) {
    case SQLITE_OK:
      return Step::More;
    case SQLITE_DONE:
      return Step::Done;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Step::Busy;
    default: {
      Error e(sqlite3_errstr(rc));
      explain(e, dest_, rc);  // the destination's folder: where the backup is written
      return e;
    }
  }
}

Status OnlineBackup::finish() {
  const int rc = sqlite3_backup_finish(b_);
  // The backup object is gone whatever the result, so the pointer is cleared before the check;
  // otherwise the destructor would finish it a second time.
  b_ = nullptr;
  if (rc != SQLITE_OK) return sqlite_error(dest_, rc);
  return {};
}

}  // namespace tb::db
