// Full-text ranking through the FTS5 extension API: the wrapper's other half, kept apart from the
// statement and connection code.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "id_values.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

namespace detail {

// The size in tokens of every row of one FTS5 table, read from its size table; held only while no
// transaction is open.
struct FtsSizes : IdValues {
  std::string table;
};

}  // namespace detail

namespace {

constexpr const char* kScanPointer = "tb_rank_scan";

// One SQLite varint of p[0, n) from `i` on, advancing `i`. Fails (false) when the record ends first.
bool next_varint(const unsigned char* p, size_t n, size_t& i, uint64_t& v) {
  v = 0;
  for (int k = 0;; ++k) {
    if (i >= n) return false;
    const unsigned char b = p[i++];
    if (k == 8) {  // the ninth byte gives all eight bits
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
}

// The sum of an FTS5 size record: one SQLite varint per column. Fails (false) on a truncated record.
bool record_size(const unsigned char* p, size_t n, uint32_t& total) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n;) {
    uint64_t v = 0;
    if (!next_varint(p, n, i, v)) return false;
    sum += uint32_t(v);  // FTS5 reads each column size as a 32-bit value
  }
  if (sum >= detail::FtsSizes::kNone) return false;
  total = uint32_t(sum);
  return true;
}

// The table's row count and its total size in tokens, from the averages record FTS5 itself ranks by
// (its first varint the rows, then one total per column). Nothing when the record is missing or
// unreadable. Valid outside a transaction only: inside one, FTS5 may hold newer totals in memory.
std::optional<std::pair<int64_t, int64_t>> table_totals(Connection& c, const std::string& table) {
  auto st = c.prepare_cached("SELECT block FROM \"" + table + "_data\" WHERE id = 1");
  if (!st.ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row || sqlite3_column_type(st->raw(), 0) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st->raw(), 0));
  const size_t n = size_t(sqlite3_column_bytes(st->raw(), 0));
  size_t i = 0;
  uint64_t rows = 0;
  if (!next_varint(p, n, i, rows) || rows == 0 || rows > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  uint64_t tokens = 0;
  while (i < n) {
    uint64_t v = 0;
    if (!next_varint(p, n, i, v)) return std::nullopt;
    tokens += v;
  }
  return std::make_pair(int64_t(rows), int64_t(tokens));
}

// bm25 of a row for a query of one phrase, every column weighted 1, stated as FTS5 states it, operation
// for operation, so that the score is the same to the bit: `hits` instances of the phrase in a row of
// `size` tokens, the phrase found in `matches` of the table's `rows` rows of `tokens` tokens in all.
// FTS5 would count the matches with a second scan of the phrase before its first score.
double bm25_score(uint32_t hits, uint32_t size, int64_t matches, int64_t rows, int64_t tokens) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = double(tokens) / double(rows);
  double idf = std::log((rows - matches + 0.5) / (matches + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  double freq = 0.0;
  for (uint32_t i = 0; i < hits; ++i) freq += 1.0;
  const double D = double(int(size));
  double score = 0.0;
  score += idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
  return -1.0 * score;
}

// The rows of one ranking scan, filled by the auxiliary function below as the statement steps.
struct RankScan {
  const detail::FtsSizes* sizes = nullptr;         // row sizes, or each row's size record as an argument
  std::unordered_map<uint64_t, uint32_t> classes;  // (phrase count, row size) -> class, as first seen
  std::vector<std::pair<int64_t, uint32_t>> rows;  // row id, class
};

// tb_phrase_class(table, scan[, size record]): files the current row under the class of its phrase
// count and size and answers 1 when that class is new. bm25 weighs a row by how often the one phrase
// occurs in it (every column, weight 1) and by its total size in tokens; rows equal in both score the
// same, so bm25 itself need only run for the first row of each class.
void phrase_class(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                  sqlite3_value** args) {
  auto* scan = n >= 1 ? static_cast<RankScan*>(sqlite3_value_pointer(args[0], kScanPointer)) : nullptr;
  if (scan == nullptr || (n == 2) == (scan->sizes != nullptr) || n > 2)
    return sqlite3_result_error(ctx, "tb_phrase_class: wrong arguments", -1);
  if (api->xPhraseCount(fts) != 1) return sqlite3_result_error(ctx, "tb_phrase_class: not one phrase", -1);
  const int64_t rowid = api->xRowid(fts);
  uint32_t size = detail::FtsSizes::kNone;
  if (scan->sizes) {
    size = scan->sizes->at(rowid);
  } else if (sqlite3_value_type(args[1]) == SQLITE_BLOB &&
             !record_size(static_cast<const unsigned char*>(sqlite3_value_blob(args[1])),
                          size_t(sqlite3_value_bytes(args[1])), size)) {
    size = detail::FtsSizes::kNone;
  }
  if (size == detail::FtsSizes::kNone) return sqlite3_result_error(ctx, "tb_phrase_class: no row size", -1);
  uint32_t hits = 0;
  Fts5PhraseIter it;
  int col = 0, off = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &col, &off); rc != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++hits;
  auto [at, fresh] = scan->classes.try_emplace(uint64_t(hits) << 32 | size, uint32_t(scan->classes.size()));
  scan->rows.emplace_back(rowid, at->second);
  sqlite3_result_int(ctx, fresh ? 1 : 0);
}

// Reads every row size of `table` into `sizes`.
Status load_sizes(Connection& c, const std::string& table, detail::FtsSizes& sizes) {
  TB_TRY_ASSIGN(Statement count, c.prepare("SELECT count(*), max(id) FROM \"" + table + "_docsize\""));
  TB_TRY(count.step());
  const int64_t rows = count.row().get_i64(0), top = count.row().get_i64(1);
  sizes.reset(top, uint64_t(std::max<int64_t>(rows, 0)));
  TB_TRY_ASSIGN(Statement st, c.prepare("SELECT id, sz FROM \"" + table + "_docsize\""));
  for (;;) {
    TB_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    const int64_t id = sqlite3_column_int64(st.raw(), 0);
    uint32_t size = 0;
    if (sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB ||
        !record_size(static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 1)),
                     size_t(sqlite3_column_bytes(st.raw(), 1)), size))
      continue;  // a row without a readable size stays unknown: a scan meeting it fails
    if (!sizes.set(id, size)) return Error("size table changed while read");
  }
  sizes.table = table;
  return {};
}

// Below this many matches the scan reads each match's size record itself; a scan this large or larger
// loads every row size once, for the following scans while the database stays unchanged.
constexpr size_t kLoadSizesFrom = 2000;

}  // namespace

namespace detail {

// Registered on every connection as it opens; a connection without FTS5 simply lacks it, and the
// ranking then fails to prepare.
void register_fts_ranking(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (api != nullptr && api->iVersion >= 2)
    api->xCreateFunction(api, "tb_phrase_class", nullptr, phrase_class, nullptr);
}

}  // namespace detail

Result<std::vector<int64_t>> fts5_rank_order(Connection& c, std::string_view table, std::string_view query) {
  const std::string t(table);
  {  // a table given its own ranking orders by that instead
    TB_TRY_ASSIGN(Statement rank, c.prepare_cached("SELECT 1 FROM \"" + t + "_config\" WHERE k = 'rank'"));
    TB_TRY_ASSIGN(bool custom, rank.step());
    if (custom) return Error("the table has its own ranking");
  }
  // The sizes held are used, and loaded, only outside a transaction, so that a rollback cannot leave
  // them describing rows that are gone; within one the scan reads each match's size record. Outside,
  // the version check, the scan and any loading share one read transaction: no commit falls between.
  const bool settled = !c.in_transaction();
  std::optional<Transaction> reading;
  int64_t version = -1;
  if (settled) {
    TB_TRY_ASSIGN(Transaction tx, Transaction::begin(c));
    reading.emplace(std::move(tx));
    TB_TRY_ASSIGN(version, c.data_version());
  }
  auto& held = c.fts_sizes_;
  const bool use_held = settled && held && held->table == t && held->current(version, c.total_changes());
  RankScan scan;
  if (use_held) scan.sizes = held.get();
  const std::string from =
      " FROM \"" + t + "\"" +
      (use_held ? "" : " LEFT JOIN \"" + t + "_docsize\" d ON d.id = \"" + t + "\".rowid");
  // Outside a transaction the classes are scored here from the table's totals, sparing FTS5's own count
  // of the matches; inside one FTS5 scores the first row of each class.
  const auto totals = settled ? table_totals(c, t) : std::nullopt;
  TB_TRY_ASSIGN(Statement st,
                c.prepare_cached("SELECT " + (totals ? std::string("1") : "bm25(\"" + t + "\")") + from +
                                 " WHERE \"" + t + "\" MATCH ?1 AND tb_phrase_class(\"" + t + "\", ?2" +
                                 (use_held ? "" : ", d.sz") + ")"));
  TB_TRY(st.bind(1, query));
  if (sqlite3_bind_pointer(st.raw(), 2, &scan, kScanPointer, nullptr) != SQLITE_OK)
    return Error("binding the ranking scan");
  // A row comes out for the first match of each class only (with that class's score when FTS5 scores).
  std::vector<double> scores;
  for (;;) {
    TB_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    if (totals) continue;
    if (scan.classes.size() != scores.size() + 1 || sqlite3_column_type(st.raw(), 0) != SQLITE_FLOAT)
      return Error("ranking scan without a score");
    scores.push_back(sqlite3_column_double(st.raw(), 0));
  }
  if (totals) {
    scores.assign(scan.classes.size(), 0.0);
    const auto matches = int64_t(scan.rows.size());
    for (const auto& [key, at] : scan.classes)
      scores[at] = bm25_score(uint32_t(key >> 32), uint32_t(key), matches, totals->first, totals->second);
  }
  if (scores.size() != scan.classes.size()) return Error("ranking scan without a score");
  if (settled && !use_held && scan.rows.size() >= kLoadSizesFrom) {
    auto sizes = std::make_shared<detail::FtsSizes>();
    if (load_sizes(c, t, *sizes).ok()) {
      sizes->mark(version, c.total_changes());
      held = std::move(sizes);
    }
  }
  if (reading) {
    TB_TRY(reading->commit());
  }

  // Best (lowest) score first; rows of equal score in row id order, as FTS5's own sort leaves them.
  std::vector<uint32_t> by_score(scores.size());
  for (uint32_t i = 0; i < by_score.size(); ++i) by_score[i] = i;
  std::sort(by_score.begin(), by_score.end(), [&](uint32_t a, uint32_t b) { return scores[a] < scores[b]; });
  std::vector<uint32_t> place(scores.size());  // class -> its score's place among the distinct scores
  uint32_t places = 0;
  for (size_t i = 0; i < by_score.size(); ++i) {
    if (i > 0 && scores[by_score[i]] != scores[by_score[i - 1]]) ++places;
    place[by_score[i]] = places;
  }
  auto& rows = scan.rows;
  if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
  // A counting sort by place keeps the row id order within each place.
  std::vector<size_t> start(size_t(places) + 2, 0);
  for (const auto& r : rows) ++start[place[r.second] + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<int64_t> out(rows.size());
  for (const auto& r : rows) out[start[place[r.second]]++] = r.first;
  return out;
}

}  // namespace tb::db
