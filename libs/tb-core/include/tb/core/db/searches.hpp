// The Soulseek search history (`searches`): one row per distinct query text, some of them kept as saved
// searches. The record, its row readers, the select list and the JSON writer are expanded from the
// column list below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

// Each line: the column (also the member and the JSON key) and its C++ type.
// clang-format off
#define TB_SAVED_SEARCH_COLUMNS(X) \
  X(id, int64_t)                   \
  X(query, std::string)            \
  X(saved, bool)                   \
  X(last_used, int64_t)            /* Unix seconds of the latest search for the query */
// clang-format on

namespace tb::db {

#define TB_SAVED_SEARCH_MEMBER(name, type) type name{};
struct SavedSearch {
  TB_SAVED_SEARCH_COLUMNS(TB_SAVED_SEARCH_MEMBER)
  bool operator==(const SavedSearch&) const = default;
};
#undef TB_SAVED_SEARCH_MEMBER

// The column names in column order, as the list declares them.
const std::vector<std::string>& saved_search_columns();

// Rows with id, query, saved, last_used (by name; any non-zero `saved` is true).
Result<std::vector<SavedSearch>> collect_search_history_rows(Statement& st);
// Rows of saved searches with id, query, last_used (by name); `saved` is true without being read.
Result<std::vector<SavedSearch>> collect_saved_search_rows(Statement& st);

// After a search that answered its results: a new query gets a row (not saved), a known one (byte for
// byte) only a new `last_used`. Context "recording search".
Status record_search(Connection& c, std::string_view query);
// At most `limit` rows, most recently used first (a negative limit sets no bound). Contexts "preparing
// search history", "querying search history".
Result<std::vector<SavedSearch>> search_history(Connection& c, int64_t limit);
// Every saved row in the same order. Contexts "preparing saved searches", "querying saved searches".
Result<std::vector<SavedSearch>> saved_searches(Connection& c);
// Context "updating saved search".
Status set_search_saved(Connection& c, int64_t id, bool saved);
// Context "deleting search".
Status delete_search(Connection& c, int64_t id);
// Removes every row that is not saved. Context "clearing search history".
Status clear_search_history(Connection& c);

Json to_json(const SavedSearch& s);
Json serialize_saved_searches(const std::vector<SavedSearch>& list);

}  // namespace tb::db
