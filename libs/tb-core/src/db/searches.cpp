/*
 * Keeps the search history and the saved searches, which share the `searches` table and differ by
 * its `saved` flag. One visitor over the column list drives the SELECT text, the reading of rows
 * and the JSON, so the three agree on names and order. Reads go through `list`, which prepares,
 * binds an optional limit and hands the statement to one of two collectors. Writes go through
 * `one`, which prepares, binds and runs.
 */
#include "tb/core/db/searches.hpp"

#include <type_traits>

#include "column_io.hpp"
#include "query_text.hpp"
#include "row_read.hpp"

namespace tb::db {

namespace {

// Calls f(column, member) for every column of the search in column order.
constexpr auto each_column = [](auto& s, auto&& f) {
// The member's name becomes the column's name, so the two have to be spelled alike.
#define TB_SAVED_SEARCH_VISIT(name, type) f(#name, s.name);
  TB_SAVED_SEARCH_COLUMNS(TB_SAVED_SEARCH_VISIT)
#undef TB_SAVED_SEARCH_VISIT
};

Result<SavedSearch> read_row(const Row& r, std::string_view skip) {
  return detail::read_by_name<SavedSearch>(r, each_column, skip);
}

// "SELECT id, query, saved, last_used FROM searches" from the list.
const std::string& select_prefix() {
  static const std::string sql = [] {
    std::string cols;
    // The separator goes before a name, except the first: "id", then "id, query".
    for (const auto& n : saved_search_columns()) cols += (cols.empty() ? "" : ", ") + n;
    return "SELECT " + cols + " FROM searches";
  }();
  return sql;
}

// `saved_only` only picks the collector; the WHERE clause that matches it has to be in `sql`. Pass
// a limit only with a statement that has ?1.
Result<std::vector<SavedSearch>> list(Connection& c, const std::string& sql, const char* preparing,
                                      const char* querying, std::optional<int64_t> limit, bool saved_only) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(sql), preparing);
  if (limit) TB_TRY_CTX(st.bind(1, *limit), querying);
  auto rows = saved_only ? collect_saved_search_rows(st) : collect_search_history_rows(st);
  if (!rows.ok()) return std::move(rows).error().context(querying);
  return rows;
}

// The inner lambda lets a failed prepare, bind or run return early, and the one context is added
// at the end for the three of them.
Status one(Connection& c, const char* sql, const char* ctx, auto&&... params) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare(sql));
    TB_TRY(detail::bind_all(st, params...));
    return st.run();
  };
  return run().context(ctx);
}

}  // namespace

const std::vector<std::string>& saved_search_columns() {
  static const std::vector<std::string> names = detail::column_names<SavedSearch>(each_column);
  return names;
}

Result<std::vector<SavedSearch>> collect_search_history_rows(Statement& st) {
  return detail::collect_rows(
      st, [](const Row& r) { return read_row(r, ""); }, "", "");
}

// The flag is set here and not taken from the row, so the statement must select saved searches
// only.
Result<std::vector<SavedSearch>> collect_saved_search_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<SavedSearch> {
        TB_TRY_ASSIGN(SavedSearch s, read_row(r, "saved"));
        s.saved = true;
        return s;
      },
      "", "");
}

// A query already in the table keeps its id and its saved flag and only gets a new time, so
// running a saved search again does not unsave it.
Status record_search(Connection& c, std::string_view query) {
  return one(c,
             "INSERT INTO searches (query, saved, last_used) VALUES (?1, 0, ?2)\n"
             "ON CONFLICT(query) DO UPDATE SET last_used = excluded.last_used",
             "recording search", query, detail::unix_now());
}

Result<std::vector<SavedSearch>> search_history(Connection& c, int64_t limit) {
  static const std::string sql = select_prefix() + "\nORDER BY last_used DESC, id DESC LIMIT ?1";
  return list(c, sql, "preparing search history", "querying search history", limit, false);
}

Result<std::vector<SavedSearch>> saved_searches(Connection& c) {
  static const std::string sql = select_prefix() + "\nWHERE saved = 1 ORDER BY last_used DESC, id DESC";
  return list(c, sql, "preparing saved searches", "querying saved searches", std::nullopt, true);
}

// An id that has no row changes nothing and still succeeds.
Status set_search_saved(Connection& c, int64_t id, bool saved) {
  return one(c, "UPDATE searches SET saved = ?1 WHERE id = ?2", "updating saved search", saved, id);
}

Status delete_search(Connection& c, int64_t id) {
  return one(c, "DELETE FROM searches WHERE id = ?1", "deleting search", id);
}

Status clear_search_history(Connection& c) {
  return one(c, "DELETE FROM searches WHERE saved = 0", "clearing search history");
}

Json to_json(const SavedSearch& s) {
  return detail::columns_json(s, each_column);
}

Json serialize_saved_searches(const std::vector<SavedSearch>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
