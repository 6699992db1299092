// Whether the library already holds a song: a title and an optional artist, compared whole with only
// the ASCII letters folded (as SQLite's LOWER does). With an artist, a row matches when its title
// matches and its artist matches or is NULL; without one, any row with the title matches. Read-only;
// the caller holds the database lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct TitleQuery {
  std::string title;
  std::optional<std::string> artist;
};

// One answer per query, in order (the answers count_title_matches gives, through an index). The first
// failure ends the batch with "checking title/artist" for a query with an artist, else "checking
// title".
Result<std::vector<bool>> match_titles(Connection& conn, const std::vector<TitleQuery>& queries);

}  // namespace tb::db
