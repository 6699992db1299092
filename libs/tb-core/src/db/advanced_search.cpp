#include "tb/core/db/advanced_search.hpp"

#include <array>
#include <optional>

#include "query_text.hpp"
#include "unicode.hpp"

namespace tb::db {

std::vector<std::string> tokenize_search(std::string_view line) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    size_t at = i;
    int32_t cp = detail::next_code_point(line, i);
    if (cp == '"') {
      quoted = !quoted;
    } else if (cp >= 0 && !quoted && detail::is_white_space(static_cast<char32_t>(cp))) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(line.substr(at, i - at));
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

namespace {

enum class Kind { Text, Format, YesNo, Number };

struct FieldDef {
  std::string_view name;
  std::string_view column;
  Kind kind;
};

constexpr std::array<FieldDef, 12> kFields{{
    {"title", "t.title", Kind::Text},
    {"artist", "t.artist", Kind::Text},
    {"album", "t.album", Kind::Text},
    {"genre", "t.genre", Kind::Text},
    {"path", "t.path", Kind::Text},
    {"format", "t.format", Kind::Format},
    {"loved", "t.loved", Kind::YesNo},
    {"year", "t.year", Kind::Number},
    {"play_count", "t.play_count", Kind::Number},
    {"rating", "t.rating", Kind::Number},
    {"date_added", "t.date_added", Kind::Number},
    {"last_played", "t.last_played", Kind::Number},
}};

// Field keys ignore letter case (Unicode lower-casing; the twelve names are ASCII).
const FieldDef* find_field(std::string_view key) {
  std::string lower = detail::to_lower(key);
  for (const auto& f : kFields) {
    if (f.name == lower) return &f;
  }
  return nullptr;
}

class Compiler {
 public:
  explicit Compiler(const std::function<int64_t()>& now) : now_(now) {}

  void token(const std::string& tok) {
    if (!field_term(tok)) words_.push_back(tok);
  }

  CompiledQuery finish() {
    CompiledQuery q;
    q.sql = "SELECT t.* FROM tracks t";
    if (!words_.empty()) {
      std::string match;
      for (size_t i = 0; i < words_.size(); ++i) {
        if (i) match += ' ';
        match += '"';
        for (char c : words_[i]) {
          if (c == '"') match += '"';
          // FTS5 reads its query as a C string, so a NUL would cut the text short and leave the
          // string unterminated; its tokenizer splits words at a NUL anyway, so a space means the same.
          match += c == '\0' ? ' ' : c;
        }
        match += '"';
      }
      match += '*';
      const std::string match_at = placeholder(std::move(match));
      q.sql += " JOIN tracks_fts f ON f.rowid = t.id AND tracks_fts MATCH " + match_at;
      q.match_param = static_cast<int>(params_.size());
      q.walk_sql =
          "SELECT t.* FROM tracks t INDEXED BY idx_tracks_search_walk WHERE t.id > 0 AND t.id IN (SELECT "
          "rowid FROM tracks_fts WHERE tracks_fts MATCH " +
          match_at + ")";
    } else {
      q.walk_sql = "SELECT t.* FROM tracks t INDEXED BY idx_tracks_search_walk WHERE t.id > 0";
    }
    std::string where;
    for (size_t i = 0; i < conditions_.size(); ++i) {
      if (i) where += " AND ";
      where += conditions_[i];
    }
    if (!where.empty()) q.sql += " WHERE " + where;
    if (!where.empty()) q.walk_sql += " AND " + where;
    q.limit_param = static_cast<int>(params_.size()) + 1;
    const std::string order =
        " ORDER BY t.title COLLATE NOCASE, t.artist LIMIT ?" + std::to_string(q.limit_param);
    q.sql += order;
    q.walk_sql += order;
    q.params = std::move(params_);
    return q;
  }

 private:
  std::string placeholder(std::string value) {
    params_.push_back(std::move(value));
    return "?" + std::to_string(params_.size());
  }

  // True when the token became a condition.
  bool field_term(const std::string& tok) {
    size_t colon = tok.find(':');
    if (colon == std::string::npos) return false;
    std::string_view value = detail::trim_white_space(std::string_view(tok).substr(colon + 1));
    if (value.empty()) return false;
    const FieldDef* f = find_field(std::string_view(tok).substr(0, colon));
    if (!f) return false;
    const std::string col(f->column);
    switch (f->kind) {
      case Kind::Format:
        conditions_.push_back(col + " = " + placeholder(detail::to_upper(value)));
        return true;
      case Kind::YesNo: {
        std::string v = detail::to_lower(value);
        if (v == "1" || v == "true" || v == "yes") {
          conditions_.push_back(col + " = 1");
          return true;
        }
        if (v == "0" || v == "false" || v == "no") {
          conditions_.push_back(col + " = 0");
          return true;
        }
        return false;
      }
      case Kind::Text:
        conditions_.push_back(col + " LIKE '%' || " + placeholder(escape_like_pattern(value)) +
                              " || '%' ESCAPE '\\'");
        return true;
      case Kind::Number:
        return number_term(col, value);
    }
    return false;
  }

  bool number_term(const std::string& col, std::string_view value) {
    // Relative date. A count whose days overflow the clock arithmetic is unreadable; no later reading
    // can accept a value of that shape, so the token is a free word.
    if (value.back() == 'd' && detail::parse_i64(value.substr(0, value.size() - 1))) {
      auto since = detail::relative_days_since(value, now_());
      if (!since) return false;
      conditions_.push_back(col + " IS NOT NULL AND " + col + " >= " + placeholder(std::to_string(*since)));
      return true;
    }
    // Range.
    if (size_t dots = value.find(".."); dots != std::string_view::npos) {
      std::string_view lo = detail::trim_white_space(value.substr(0, dots));
      std::string_view hi = detail::trim_white_space(value.substr(dots + 2));
      if (lo.empty() && hi.empty()) return false;
      std::optional<int64_t> lo_n, hi_n;
      if (!lo.empty() && !(lo_n = detail::parse_i64(lo))) return false;
      if (!hi.empty() && !(hi_n = detail::parse_i64(hi))) return false;
      if (lo_n && hi_n) {
        std::string a = placeholder(std::to_string(*lo_n));
        std::string b = placeholder(std::to_string(*hi_n));
        conditions_.push_back(col + " >= " + a + " AND " + col + " <= " + b);
      } else if (lo_n) {
        conditions_.push_back(col + " >= " + placeholder(std::to_string(*lo_n)));
      } else {
        conditions_.push_back(col + " <= " + placeholder(std::to_string(*hi_n)));
      }
      return true;
    }
    // Comparison.
    std::string_view op;
    if (value.size() > 1 && (value.substr(0, 2) == ">=" || value.substr(0, 2) == "<=")) {
      op = value.substr(0, 2);
    } else if (value[0] == '>' || value[0] == '<' || value[0] == '=') {
      op = value.substr(0, 1);
    }
    if (!op.empty()) {
      auto n = detail::parse_i64(detail::trim_white_space(value.substr(op.size())));
      if (!n) return false;
      conditions_.push_back(col + " " + std::string(op) + " " + placeholder(std::to_string(*n)));
      return true;
    }
    // Plain number.
    auto n = detail::parse_i64(value);
    if (!n) return false;
    conditions_.push_back(col + " = " + placeholder(std::to_string(*n)));
    return true;
  }

  const std::function<int64_t()>& now_;
  std::vector<std::string> conditions_;
  std::vector<std::string> params_;
  std::vector<std::string> words_;
};

}  // namespace

CompiledQuery compile_advanced_search(std::string_view line, const std::function<int64_t()>& now) {
  Compiler c(now);
  for (const auto& tok : tokenize_search(line)) c.token(tok);
  return c.finish();
}

}  // namespace tb::db

#include "collect.hpp"

namespace tb::db {

namespace {

// With free words the joined statement costs one row read per matching track, the walk one index step
// per track until the limit is reached: words shared by this many tracks or more are walked.
constexpr int64_t kWalkFrom = 2000;

bool worth_walking(Connection& c, const CompiledQuery& q, uint32_t limit) {
  if (q.match_param == 0) return true;
  auto count = c.prepare("SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH ?1");
  if (!count.ok() || !count->bind(1, q.params[static_cast<size_t>(q.match_param) - 1]).ok()) return false;
  auto row = count->step();
  if (!row.ok() || !*row) return false;
  const int64_t matches = count->row().get_i64(0);
  return matches >= kWalkFrom && matches > static_cast<int64_t>(limit);
}

// The tracks by the walking statement; nothing when the joined statement is the quicker way, or when the
// walk fails (the joined statement then answers, errors included).
std::optional<std::vector<Track>> walk(Connection& c, const CompiledQuery& q, uint32_t limit) {
  if (!worth_walking(c, q, limit)) return std::nullopt;
  auto st = c.prepare(q.walk_sql);
  if (!st.ok()) return std::nullopt;
  for (size_t i = 0; i < q.params.size(); ++i)
    if (!st->bind(static_cast<int>(i) + 1, q.params[i]).ok()) return std::nullopt;
  if (!st->bind(q.limit_param, std::to_string(limit)).ok()) return std::nullopt;
  auto tracks = detail::collect_tracks(*st, "running advanced search", "collecting advanced search results");
  if (!tracks.ok()) return std::nullopt;
  return std::move(tracks).value();
}

}  // namespace

Result<std::vector<Track>> advanced_search_query(Connection& c, std::string_view line, uint32_t limit) {
  CompiledQuery q = compile_advanced_search(line, detail::unix_now);
  if (auto walked = walk(c, q, limit)) return std::move(*walked);
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(q.sql), "preparing advanced search");
  const std::string running = "running advanced search: " + q.sql;
  for (size_t i = 0; i < q.params.size(); ++i) {
    TB_TRY_CTX(st.bind(static_cast<int>(i) + 1, q.params[i]), running);
  }
  TB_TRY_CTX(st.bind(q.limit_param, std::to_string(limit)), running);
  return detail::collect_tracks(st, running.c_str(), "collecting advanced search results");
}

}  // namespace tb::db
