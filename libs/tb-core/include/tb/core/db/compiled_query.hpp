// The output of the two query languages: statement text holding only fixed column names, operators and
// numbered placeholders, plus the values that go with them. Values never enter the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tb::db {

struct CompiledQuery {
  std::string sql;
  // Bound as TEXT to ?1, ?2, ... in this order.
  std::vector<std::string> params;
  // The placeholder number of the LIMIT (params.size() + 1).
  int limit_param = 0;
  // The placeholders (1-based) whose value is a whole number compared with an INTEGER column: it may be
  // bound as INTEGER instead, which compares the same (the column's affinity makes the TEXT a number)
  // without converting it again on every row.
  std::vector<int> integer_params;
  // The statement the search runs: the same rows in the same order, stated so that the title index
  // can serve the order (with free words, a walk of that index checking each track against the set of
  // tracks the words match, a RowidSet bound at the word match's placeholder instead of its text), and
  // the placeholder number of the word match (0 without free words).
  std::string walk_sql;
  int match_param = 0;
  // True when the line is free words alone, no field term beside them.
  bool words_only = false;
};

// Puts a backslash before every backslash, percent sign and underscore, for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

}  // namespace tb::db
