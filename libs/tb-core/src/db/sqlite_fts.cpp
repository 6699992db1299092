// Full-text ranking through the FTS5 extension API: the wrapper's other half, kept apart from the
// statement and connection code.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "tb/core/db/sqlite.hpp"

namespace tb::db {

namespace {

constexpr const char* kScanPointer = "tb_rank_scan";

// The rows of one ranking scan, filled by the auxiliary function below as the statement steps.
struct RankScan {
  // (phrase count, size record) -> class number, in the order the classes were first seen.
  std::unordered_map<std::string, uint32_t> classes;
  std::vector<std::pair<int64_t, uint32_t>> rows;  // row id, class
  std::string key;
  bool fresh = false;  // the last row opened a class
};

// tb_phrase_class(table, scan, size record): files the current row under the class of its phrase count
// and size record and answers 1 when that class is new. bm25 weighs a row by how often the one phrase
// occurs in it (every column, weight 1) and by its total size in tokens; rows equal in both score the
// same, so only one row per class needs bm25 itself.
void phrase_class(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                  sqlite3_value** args) {
  auto* scan = n == 2 ? static_cast<RankScan*>(sqlite3_value_pointer(args[0], kScanPointer)) : nullptr;
  if (scan == nullptr) return sqlite3_result_error(ctx, "tb_phrase_class: no scan", -1);
  if (api->xPhraseCount(fts) != 1) return sqlite3_result_error(ctx, "tb_phrase_class: not one phrase", -1);
  if (sqlite3_value_type(args[1]) != SQLITE_BLOB)
    return sqlite3_result_error(ctx, "tb_phrase_class: no size record", -1);
  uint32_t hits = 0;
  Fts5PhraseIter it;
  int col = 0, off = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &col, &off); rc != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++hits;
  const auto* size = static_cast<const char*>(sqlite3_value_blob(args[1]));
  scan->key.assign(reinterpret_cast<const char*>(&hits), sizeof hits);
  scan->key.append(size, size_t(sqlite3_value_bytes(args[1])));
  auto [at, fresh] = scan->classes.try_emplace(scan->key, uint32_t(scan->classes.size()));
  scan->rows.emplace_back(api->xRowid(fts), at->second);
  scan->fresh = fresh;
  sqlite3_result_int(ctx, fresh ? 1 : 0);
}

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
    TB_TRY_ASSIGN(Statement rank, c.prepare("SELECT 1 FROM \"" + t + "_config\" WHERE k = 'rank'"));
    TB_TRY_ASSIGN(bool custom, rank.step());
    if (custom) return Error("the table has its own ranking");
  }
  TB_TRY_ASSIGN(Statement st,
                c.prepare("SELECT CASE WHEN tb_phrase_class(\"" + t + "\", ?2, d.sz) THEN bm25(\"" + t +
                          "\") END FROM \"" + t + "\" LEFT JOIN \"" + t + "_docsize\" d ON d.id = \"" + t +
                          "\".rowid WHERE \"" + t + "\" MATCH ?1"));
  TB_TRY(st.bind(1, query));
  RankScan scan;
  if (sqlite3_bind_pointer(st.raw(), 2, &scan, kScanPointer, nullptr) != SQLITE_OK)
    return Error("binding the ranking scan");
  std::vector<double> scores;
  for (;;) {
    const size_t before = scan.rows.size();
    TB_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    if (scan.rows.size() != before + 1) return Error("ranking scan out of step");
    const bool scored = sqlite3_column_type(st.raw(), 0) == SQLITE_FLOAT;
    if (scored != scan.fresh) return Error("ranking scan without a score");
    if (scored) scores.push_back(sqlite3_column_double(st.raw(), 0));
  }
  if (scores.size() != scan.classes.size()) return Error("ranking scan without a score");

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
