/*
 * Reads smart playlist rules from JSON, compiles them into a SELECT over `tracks` and lists the
 * tracks of a playlist. JSON text becomes a RulesV2, which compiles to SQL, a list of text values
 * and the numbers of the parameters to bind again as integers. Rule values reach the SQL as bound
 * parameters or fixed constants, and column names come from the field table. Compiling drops a
 * rule it cannot use, while `check_rule_values` reports an unreadable value, so the two have to
 * accept the same forms.
 */
#include "tb/core/db/smart_rules.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "json_tree.hpp"
#include "query_text.hpp"
#include "unicode.hpp"

namespace tb::db {

namespace {

using detail::JNode;

Error missing_field(std::string_view f) {
  return Error("missing field `" + std::string(f) + "`");
}
Error duplicate_field(std::string_view f) {
  return Error("duplicate field `" + std::string(f) + "`");
}
Error invalid_length(size_t n, std::string_view expected) {
  return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const JNode& n) {
  if (n.kind != JNode::Kind::String) return Error(detail::invalid_type(n, "a string"));
  return n.s;
}

// Takes a rule in two shapes: an array of exactly three strings in the order field, op, value, or
// an object with those keys in any order. ["year", "gt", "1990"] and {"op": "gt", "value": "1990",
// "field": "year"} give the same Rule. An unknown, repeated or missing key is an error here,
// whereas the object around the rules may hold other keys.
Result<Rule> read_rule(const JNode& n) {
  if (n.kind == JNode::Kind::Array) {
    if (n.items.size() < 3) return invalid_length(n.items.size(), "struct Rule with 3 elements");
    if (n.items.size() > 3) return invalid_length(n.items.size(), "fewer elements in array");
    Rule r;
    TB_TRY_ASSIGN(r.field, read_string(n.items[0]));
    TB_TRY_ASSIGN(r.op, read_string(n.items[1]));
    TB_TRY_ASSIGN(r.value, read_string(n.items[2]));
    return r;
  }
  if (n.kind != JNode::Kind::Object) return Error(detail::invalid_type(n, "struct Rule"));
  static constexpr std::array<std::string_view, 3> names{"field", "op", "value"};
  std::array<std::optional<std::string>, 3> got;
  for (size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& k = n.keys[m];
    const JNode& v = n.values[m];
    // An index equal to the number of names means that no name matched.
    size_t idx = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      if (k == names[i]) idx = i;
    }
    if (idx == names.size()) {
      return Error("unknown field `" + k + "`, expected one of `field`, `op`, `value`");
    }
    if (got[idx]) return duplicate_field(k);
    TB_TRY_ASSIGN(got[idx], read_string(v));
  }
  // Missing keys are reported in the order of `names`, whatever the order in the JSON.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!got[i]) return missing_field(names[i]);
  }
  return Rule{std::move(*got[0]), std::move(*got[1]), std::move(*got[2])};
}

// One unreadable rule fails the whole list; no partial list is returned.
Result<std::vector<Rule>> read_rule_list(const JNode& n) {
  if (n.kind != JNode::Kind::Array) return Error(detail::invalid_type(n, "a sequence"));
  std::vector<Rule> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    TB_TRY_ASSIGN(Rule r, read_rule(item));
    out.push_back(std::move(r));
  }
  return out;
}

// A null gives the same empty value as an absent "match" key, and compile_rules joins with AND for
// both.
Result<std::optional<std::string>> read_match(const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<std::string>();
  TB_TRY_ASSIGN(std::string s, read_string(n));
  return std::optional<std::string>(std::move(s));
}

// Takes [match, rules] or an object with these keys. The array needs both elements, with null for
// no match; in the object only "rules" is required.
Result<RulesV2> read_rules_v2(const JNode& n) {
  RulesV2 out;
  if (n.kind == JNode::Kind::Array) {
    if (n.items.size() < 2) return invalid_length(n.items.size(), "struct RulesV2 with 2 elements");
    if (n.items.size() > 2) return invalid_length(n.items.size(), "fewer elements in array");
    TB_TRY_ASSIGN(out.match, read_match(n.items[0]));
    TB_TRY_ASSIGN(out.rules, read_rule_list(n.items[1]));
    return out;
  }
  if (n.kind != JNode::Kind::Object) return Error(detail::invalid_type(n, "struct RulesV2"));
  bool seen_match = false, seen_rules = false;
  for (size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& k = n.keys[m];
    const JNode& v = n.values[m];
    if (k == "match") {
      if (seen_match) return duplicate_field(k);
      seen_match = true;
      TB_TRY_ASSIGN(out.match, read_match(v));
    } else if (k == "rules") {
      if (seen_rules) return duplicate_field(k);
      seen_rules = true;
      TB_TRY_ASSIGN(out.rules, read_rule_list(v));
    }
    // Any other key is skipped with its value.
  }
  if (!seen_rules) return missing_field("rules");
  return out;
}

// How a field's value is read. Text knows "contains" and "equals", Number knows "equals", "gt" and
// "lt", Date adds day counts and calendar dates to these, and Format and YesNo ignore the
// operator.
enum class Kind { Text, Format, Number, Date, YesNo };

struct FieldDef {
  std::string_view name;
  Kind kind;
};

// The twelve track fields; each names the `tracks` column it tests, so only these texts ever reach
// the statement.
constexpr std::array<FieldDef, 12> kFields{{
    {"title", Kind::Text},
    {"artist", Kind::Text},
    {"album", Kind::Text},
    {"genre", Kind::Text},
    {"path", Kind::Text},
    {"format", Kind::Format},
    {"year", Kind::Number},
    {"play_count", Kind::Number},
    {"rating", Kind::Number},
    {"date_added", Kind::Date},
    {"last_played", Kind::Date},
    {"loved", Kind::YesNo},
}};

// Midnight at the start of a calendar date "YYYY-MM-DD" in local time, and of the day after it; none
// for any other text or a day the calendar does not have.
std::optional<std::pair<int64_t, int64_t>> local_day_bounds(std::string_view v) {
  // The length is tested first, so the fixed positions read here and below lie inside the text.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return std::nullopt;
  // Only plain digits count, so a sign or a space inside a group gives none.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      out = out * 10 + (v[i] - '0');
    }
    return out;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. So 2024-02-29 passes the test below and 2023-02-29
  // gives none.
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*m - 1] + (*m == 2 && leap ? 1 : 0)) return std::nullopt;
  auto midnight = [](int year, int mon, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;  // mktime carries day 32 into the next month
    // A negative value leaves it to mktime to find out whether summer time applies on that day.
    // Both midnights are worked out this way, and not 24 hours apart, because a day on which the
    // clocks change is shorter or longer.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  };
  return std::pair<int64_t, int64_t>{midnight(*y, *m, *d), midnight(*y, *m, *d + 1)};
}

// A date rule's condition when its value is a count of days ("30d") or a calendar date: "lt" selects
// what lies before the point, "gt" what lies after it, "equals" on a date the day itself. A count of
// days with any other operator means within the last N days. Gives an empty text for a rule of one of
// these forms that still cannot be used (an overflowing count, a date with another operator), and none
// when the value is of neither form.
template <typename P>
std::optional<std::string> date_condition(const std::string& col, const std::string& op,
                                          std::string_view value, const std::function<int64_t()>& now,
                                          P& placeholder) {
  // The value must not be empty, since its last character is read; compile_rules skips blank
  // values before it calls this.
  if (value.back() == 'd' && detail::parse_i64(value.substr(0, value.size() - 1))) {
    auto since = detail::relative_days_since(value, now());
    if (!since) return std::string();
    const char* cmp = op == "lt" ? " < " : " >= ";
    return col + " IS NOT NULL AND " + col + cmp + placeholder(std::to_string(*since));
  }
  auto day = local_day_bounds(value);
  if (!day) return std::nullopt;
  // The named day itself is left out: "gt" 2024-01-01 starts at the midnight that begins
  // 2024-01-02, while "lt" ends at the midnight that begins 2024-01-01.
  if (op == "gt") return col + " >= " + placeholder(std::to_string(day->second));
  if (op == "lt") return col + " < " + placeholder(std::to_string(day->first));
  if (op == "equals") {
    // The range includes the first midnight and leaves out the second, so a moment belongs to one
    // day only.
    std::string c = col + " >= " + placeholder(std::to_string(day->first));
    return c + " AND " + col + " < " + placeholder(std::to_string(day->second));
  }
  return std::string();
}

// Names are compared exactly, case included. An unknown name gives null, and both callers then
// pass over the rule.
const FieldDef* find_field(std::string_view name) {
  for (const auto& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// Tries the object form first, then a bare list of rules. No text counts as "[]": its length of 0
// fails the first reading, and the second gives an empty list joined by "all". A bare list of two
// rules has the length of [match, rules], but its first element is neither a string nor null, so
// it too goes on to the second reading. When both fail, the caller gets the error of the second.
Result<RulesV2> parse_rules_json(const std::optional<std::string>& text) {
  std::string_view t = text ? std::string_view(*text) : std::string_view("[]");
  auto tree = detail::parse_json_tree(t);
  if (tree.ok()) {
    auto v2 = read_rules_v2(*tree);
    if (v2.ok()) return v2;
    auto bare = read_rule_list(*tree);
    if (!bare.ok()) return std::move(bare).error();
    return RulesV2{std::string("all"), std::move(*bare)};
  }
  // Text that is not JSON at all fails both readings with the same message.
  return std::move(tree).error();
}

// Gives none when no rule yields a condition, which is not the same as a query that matches
// everything. Example: title contains "rain" and year gt "1990" under "all" give title LIKE '%' ||
// ?1 || '%' with its ESCAPE clause, then AND year > ?2. The params are "rain" and "1990",
// integer_params holds 2 and limit_param is 3.
std::optional<CompiledQuery> compile_rules(const RulesV2& rules, const std::function<int64_t()>& now) {
  std::vector<std::string> conditions;
  CompiledQuery q;
  auto placeholder = [&](std::string value) {
    q.params.push_back(std::move(value));
    // SQLite counts parameters from 1, so the size after the push is the number of the value just
    // added.
    return "?" + std::to_string(q.params.size());
  };
  // Numbers and dates: compared with INTEGER columns.
  auto number = [&](std::string value) {
    std::string p = placeholder(std::move(value));
    // The value stays in `params` as text too; this list tells the caller which numbers to bind a
    // second time as integers.
    q.integer_params.push_back(static_cast<int>(q.params.size()));
    return p;
  };
  for (const Rule& r : rules.rules) {
    const FieldDef* def = find_field(r.field);
    // A rule with an unknown field or a blank value is skipped, and the others still decide.
    if (!def) continue;
    std::string_view value = detail::trim_white_space(r.value);
    if (value.empty()) continue;
    const std::string col(def->name);
    switch (def->kind) {
      // The operator plays no part, and a word outside the two lists adds no condition.
      case Kind::YesNo: {
        std::string v = detail::to_lower(value);
        if (v == "1" || v == "true" || v == "yes") {
          conditions.push_back(col + " = 1");
        } else if (v == "0" || v == "false" || v == "no") {
          conditions.push_back(col + " = 0");
        }
        break;
      }
      case Kind::Format:
        // Compared in upper case whatever the operator, so "flac" finds rows that hold "FLAC".
        conditions.push_back(col + " = " + placeholder(detail::to_upper(value)));
        break;
      case Kind::Date:
        // There are three outcomes. A condition is added, an empty text drops the rule and ends
        // the case, and none means that the value is neither a day count nor a date, so it falls
        // through to be tried as a plain number.
        if (auto c = date_condition(col, r.op, value, now, number)) {
          if (!c->empty()) conditions.push_back(std::move(*c));
          break;
        }
        [[fallthrough]];
      case Kind::Number: {
        if (!detail::parse_i64(value)) break;
        const char* op = r.op == "equals" ? " = " : r.op == "gt" ? " > " : r.op == "lt" ? " < " : nullptr;
        if (!op) break;
        conditions.push_back(col + op + number(std::string(value)));
        break;
      }
      case Kind::Text:
        if (r.op == "contains") {
          // ESCAPE makes the backslash the sign that takes a % or _ in the value literally, so
          // escape_like_pattern has to use the same character.
          conditions.push_back(col + " LIKE '%' || " + placeholder(escape_like_pattern(value)) +
                               " || '%' ESCAPE '\\'");
        } else if (r.op == "equals") {
          conditions.push_back(col + " = " + placeholder(std::string(value)));
        }
        break;
    }
  }
  if (conditions.empty()) return std::nullopt;
  // Only the exact text "any" gives OR; no match or any other text gives AND. A date condition may
  // hold an AND of its own and still needs no brackets, because AND binds tighter than OR in SQL.
  const char* join = (rules.match && *rules.match == "any") ? " OR " : " AND ";
  std::string where;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) where += join;
    where += conditions[i];
  }
  // The limit takes the number after the last value. It is not in `params`, so the caller binds it
  // separately.
  q.limit_param = static_cast<int>(q.params.size()) + 1;
  q.sql = "SELECT * FROM tracks WHERE " + where + " ORDER BY title COLLATE NOCASE, artist LIMIT ?" +
          std::to_string(q.limit_param);
  return q;
}

// Refuses a value that its field cannot read, such as "abc" for year, which compile_rules would
// drop without a word. Unknown fields and blank values pass, because compile_rules skips them as
// well. Operators are not checked. The error names the first such rule, counted from 1.
Status check_rule_values(std::string_view rules_json) {
  auto rules = parse_rules_json(std::string(rules_json));
  if (!rules) return {};  // text that is no rule set is kept as given and fails when it is read
  for (size_t i = 0; i < rules->rules.size(); ++i) {
    const Rule& r = rules->rules[i];
    const FieldDef* def = find_field(r.field);
    std::string_view value = detail::trim_white_space(r.value);
    if (!def || value.empty()) continue;
    const char* expected = nullptr;
    switch (def->kind) {
      case Kind::YesNo: {
        // The same six words that compile_rules accepts; a word added in one place has to be added
        // in the other.
        static constexpr std::string_view yes_no[] = {"1", "true", "yes", "0", "false", "no"};
        const std::string v = detail::to_lower(value);
        if (std::find(std::begin(yes_no), std::end(yes_no), v) == std::end(yes_no))
          expected = "true or false";
        break;
      }
      case Kind::Number:
        if (!detail::parse_i64(value)) expected = "a whole number";
        break;
      case Kind::Date: {
        // What counts here is whether a point in time comes out, not which one, so 0 serves as the
        // present moment.
        const bool days = value.back() == 'd' && detail::relative_days_since(value, 0);
        if (!days && !detail::parse_i64(value) && !local_day_bounds(value))
          expected = "a count of days such as 30d, a date such as 2024-01-01 or a number of seconds";
        break;
      }
      case Kind::Text:
      case Kind::Format:
        break;
    }
    if (expected) {
      return Error("rule " + std::to_string(i + 1) + " (" + r.field + "): cannot read \"" +
                   std::string(value) + "\" as " + expected);
    }
  }
  return {};
}

}  // namespace tb::db

#include "collect.hpp"

namespace tb::db {

// Reads the playlist's row and then takes one of two ways: stored tracks in their order of
// position, or a query compiled from the rules. The limit applies to smart playlists only; a plain
// playlist is returned whole.
Result<std::vector<Track>> playlist_tracks_query(Connection& c, int64_t playlist_id, uint32_t limit) {
  bool is_smart = false;
  std::optional<std::string> rules_text;
  {
    // The flag and the rules are copied out of the row, and the end of the block lets go of this
    // statement before the next one is prepared.
    TB_TRY_ASSIGN_CTX(
        Statement st,
        c.prepare("SELECT id, name, is_smart, rules_json, created_at FROM playlists WHERE id = ?1"),
        "querying playlist");
    TB_TRY_CTX(st.bind(1, playlist_id), "querying playlist");
    TB_TRY_ASSIGN_CTX(bool found, st.step(), "querying playlist");
    if (!found) return Error("playlist " + std::to_string(playlist_id) + " not found");
    Row r = st.row();
    TB_TRY_ASSIGN_CTX(is_smart, r.flag(2), "querying playlist");
    TB_TRY_ASSIGN_CTX(rules_text, r.opt_text(3), "querying playlist");
  }
  if (!is_smart) {
    TB_TRY_ASSIGN_CTX(Statement st,
                      c.prepare("SELECT t.* FROM playlist_tracks pt\n"
                                "                 JOIN tracks t ON t.id = pt.track_id\n"
                                "                 WHERE pt.playlist_id = ?1\n"
                                "                 ORDER BY pt.position"),
                      "preparing playlist tracks");
    TB_TRY_CTX(st.bind(1, playlist_id), "querying playlist tracks");
    return detail::collect_tracks(st, "querying playlist tracks", "collecting playlist tracks");
  }
  TB_TRY_ASSIGN_CTX(RulesV2 rules, parse_rules_json(rules_text), "parsing smart playlist rules");
  auto q = compile_rules(rules, detail::unix_now);
  // Rules without a usable condition list nothing, not the whole library.
  if (!q) return std::vector<Track>{};
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(q->sql), "preparing smart playlist query");
  // The first pass binds the values as text; `i` counts from 0 and the parameters from 1.
  for (size_t i = 0; i < q->params.size(); ++i) {
    TB_TRY_CTX(st.bind(static_cast<int>(i) + 1, q->params[i]), "querying smart playlist tracks");
  }
  // The second pass replaces the text bound to the listed parameters with integers. It has to come
  // after the first, because the last value bound to a parameter is the one that counts.
  for (int n : q->integer_params) {
    if (auto v = detail::parse_i64(q->params[static_cast<size_t>(n) - 1]))
      TB_TRY_CTX(st.bind(n, *v), "querying smart playlist tracks");
  }
  TB_TRY_CTX(st.bind(q->limit_param, static_cast<int64_t>(limit)), "querying smart playlist tracks");
  return detail::collect_tracks(st, "querying smart playlist tracks", "collecting smart playlist tracks");
}

}  // namespace tb::db
