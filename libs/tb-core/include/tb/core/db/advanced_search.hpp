// The advanced search line: field terms (year:1960..1970, loved:yes, artist:"miles davis") become
// conditions on `tracks`, every other token a free word looked up in `tracks_fts`, the last one as a
// prefix. Nothing the user types is rejected and nothing typed enters the statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/core/db/compiled_query.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

// Splits on Unicode White_Space outside double quotes; quotes toggle quoting and are dropped; an
// unclosed quote runs to the end of the line.
std::vector<std::string> tokenize_search(std::string_view line);

// Compiles the line. The limit is the last placeholder and is bound as text like every other value.
// `now` gives the current Unix seconds and is asked once per relative-date term.
CompiledQuery compile_advanced_search(std::string_view line, const std::function<int64_t()>& now);

// Runs the compiled line: at most `limit` tracks by title (NOCASE) then artist. Contexts "preparing
// advanced search", "running advanced search: {statement}", "collecting advanced search results".
// Read-only; the caller holds the database lock.
Result<std::vector<Track>> advanced_search_query(Connection& c, std::string_view line, uint32_t limit);

// How many tracks the line matches in all, however many a query's limit lets through. Contexts
// "preparing advanced search count", "running advanced search count: {statement}".
Result<int64_t> advanced_search_count(Connection& c, std::string_view line);

}  // namespace tb::db
