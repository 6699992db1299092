/*
 * Checks bytes for valid UTF-8 and turns arbitrary bytes into printable text of limited length.
 * validate() stops at the first error and gives its index, plus a length when the bytes are wrong
 * and not just cut short. outside_text() copies printable ASCII and valid sequences and escapes
 * the rest.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tb/base/utf8.hpp"

namespace tb::utf8 {

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the usual case for tags and paths, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they get 0,
    // like a stray continuation byte.
    size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (width == 0) return Utf8Error{i, 1};
    // The second byte's allowed range depends on the lead byte (no overlongs, surrogates, > U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (p[i + 1] < lo || p[i + 1] > hi) return Utf8Error{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      // The k bytes before this one were a good start: for E2 82 78 the reported length is 2.
      if ((p[i + k] & 0xC0) != 0x80) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string outside_text(std::string_view s, std::size_t max_bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(s.size(), max_bytes) + 16);
  std::size_t i = 0;
  // The limit counts input bytes, so escapes can make the result longer than max_bytes.
  while (i < s.size() && i < max_bytes) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A whole valid sequence passes; its length comes from validating just that much.
      std::size_t width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // A sequence that would cross the limit or the end of the input fails here, and its lead
      // byte is escaped alone.
      if (i + width <= s.size() && i + width <= max_bytes && valid(s.substr(i, width))) {
        out.append(s.substr(i, width));
        i += width;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  if (i < s.size()) out += "\u2026 (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace tb::utf8
