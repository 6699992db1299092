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

// One answer per query, in order, from a single pass over the tracks (the same answers as
// count_title_matches per query). Fails with "checking title/artist" when the first query has an
// artist, else "checking title".
Result<std::vector<bool>> match_titles(Connection& conn, const std::vector<TitleQuery>& queries);

}  // namespace tb::db
