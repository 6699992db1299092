#include "tb/core/db/library_match.hpp"

namespace tb::db {

// The statements of count_title_matches, with the artist test split in two so that each half is one
// seek of the (LOWER(title), LOWER(artist)) index: LOWER(artist) IS NULL exactly when artist is.
Result<std::vector<bool>> match_titles(Connection& conn, const std::vector<TitleQuery>& queries) {
  std::vector<bool> out;
  out.reserve(queries.size());
  if (queries.empty()) return out;
  auto run = [&](const char* sql, const TitleQuery& q) -> Result<bool> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TB_TRY(st.bind(1, q.title));
    if (q.artist) TB_TRY(st.bind(2, *q.artist));
    TB_TRY_ASSIGN(bool found, st.step());
    return found;
  };
  for (const auto& q : queries) {
    auto found = q.artist
                     ? run("SELECT 1 WHERE EXISTS (SELECT 1 FROM tracks WHERE LOWER(title) = LOWER(?1) AND "
                           "LOWER(artist) = LOWER(?2)) OR EXISTS (SELECT 1 FROM tracks WHERE LOWER(title) = "
                           "LOWER(?1) AND LOWER(artist) IS NULL)",
                           q)
                     : run("SELECT 1 FROM tracks WHERE LOWER(title) = LOWER(?1) LIMIT 1", q);
    if (!found)
      return std::move(found).error().context(q.artist ? "checking title/artist" : "checking title");
    out.push_back(*found);
  }
  return out;
}

}  // namespace tb::db
