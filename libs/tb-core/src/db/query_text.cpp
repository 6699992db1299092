/*
 * Turns pieces of query text into values SQL can use: escaped LIKE patterns, integers and relative
 * times. The numeric readers return nullopt on malformed or overflowing input instead of wrapping.
 */
#include "query_text.hpp"

#include <chrono>

#include "tb/core/db/compiled_query.hpp"

namespace tb::db {

// For example, 50%_a becomes 50\%\_a. SQLite's LIKE has no default escape character, so the query
// must name the backslash in an ESCAPE clause.
std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

namespace detail {

std::optional<int64_t> parse_i64(std::string_view s) noexcept {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int64_t d = c - '0';
    if (__builtin_mul_overflow(acc, int64_t{10}, &acc)) return std::nullopt;
    if (__builtin_sub_overflow(acc, d, &acc)) return std::nullopt;
  }
  if (neg) return acc;
  // Reached by 9223372036854775808 without a minus sign, whose positive value does not fit.
  if (acc == INT64_MIN) return std::nullopt;
  return -acc;
}

std::optional<int64_t> relative_days_since(std::string_view value, int64_t now) noexcept {
  if (value.empty() || value.back() != 'd') return std::nullopt;
  auto n = parse_i64(value.substr(0, value.size() - 1));
  if (!n) return std::nullopt;
  int64_t span = 0, since = 0;
  // With now at 1000000, "7d" spans 604800 seconds and gives 395200; a negative count gives a time
  // after now.
  if (__builtin_mul_overflow(*n, int64_t{86400}, &span)) return std::nullopt;
  if (__builtin_sub_overflow(now, span, &since)) return std::nullopt;
  return since;
}

int64_t unix_now() noexcept {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace detail
}  // namespace tb::db
