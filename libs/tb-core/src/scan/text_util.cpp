/*
 * Trims, repairs and lower-cases UTF-8 text without consulting the locale.
 */
#include "text_util.hpp"

#include "tb/base/utf8.hpp"

namespace tb::scan::detail {

namespace {

// Length of a White_Space character at the start (or, with from_end, the end) of s; 0 when none.
size_t ws_len(std::string_view s, bool from_end) noexcept {
  // Each entry is a whole character with its lead byte, so a match at the end of valid text is
  // never the tail of some other character.
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = from_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti) {
    if (from_end ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

// The result points into the caller's text, which must outlive it; text of nothing but spaces
// gives an empty view.
std::string_view trim_ws(std::string_view s) noexcept {
  while (size_t n = ws_len(s, false)) s.remove_prefix(n);
  while (size_t n = ws_len(s, true)) s.remove_suffix(n);
  return s;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto err = utf8::validate(s);
    if (!err) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // With no error length, all that is left becomes a single U+FFFD and the loop ends.
    const size_t skip = err->error_len ? *err->error_len : s.size() - err->valid_up_to;
    s.remove_prefix(err->valid_up_to + skip);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tb::scan::detail
