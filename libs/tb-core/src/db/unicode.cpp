/*
 * Wraps ICU's white-space, case and NFC functions for UTF-8 text. ICU maps case and normalizes in
 * UTF-16, so text is converted there and back, while plain ASCII skips the trip. next_code_point
 * is the shared decoder: trimming, case mapping and the validity check step through the text with
 * it and take a negative answer as bad bytes. Bad bytes are carried through as they are, and
 * nothing here reports an error to the caller.
 */
#include "unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace tb::db::detail {

bool is_white_space(char32_t cp) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

// The caller keeps i below s.size(), because U8_NEXT reads the first byte before it looks at the
// length. ICU counts in int32_t, which also bounds the text to 2147483647 bytes.
int32_t next_code_point(std::string_view s, size_t& i) noexcept {
  int32_t idx = static_cast<int32_t>(i);
  int32_t len = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, len, c);
  i = static_cast<size_t>(idx);
  return c;
}

// Scans forward for both ends. In " a b " begin becomes 1, then end moves to 2 at "a" and to 4 at
// "b", which gives "a b". Text of spaces alone leaves both at s.size(), an empty view. The result
// points into the caller's memory and must not outlive it.
std::string_view trim_white_space(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t j = begin;
    int32_t c = next_code_point(s, j);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = j;
  }
  size_t end = begin;  // one past the last non-space character
  size_t i = begin;
  while (i < s.size()) {
    int32_t c = next_code_point(s, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) end = i;
  }
  return s.substr(begin, end - begin);
}

namespace {

enum class Case { Upper, Lower };

// Maps one run of valid UTF-8 through ICU (UTF-16 in between).
bool map_valid(std::string_view s, Case which, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // Without a buffer ICU just measures: it sets n16 and reports U_BUFFER_OVERFLOW_ERROR, which
  // therefore is no failure here.
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  std::vector<UChar> src(static_cast<size_t>(n16) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), n16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return false;
  // Mapping can lengthen text, so the buffer starts roomy: "ß" has n16 = 1 and gets 7 units for
  // the 2 of "SS". If it is still too small, ICU answers the length needed and the second attempt
  // uses that.
  std::vector<UChar> dst(static_cast<size_t>(n16) * 3 + 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = which == Case::Upper
                    ? u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err)
                    : u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      dst.resize(static_cast<size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err)) return false;
    int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, dst.data(), n, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
    size_t at = out.size();
    // The extra byte takes ICU's closing NUL and is cut off again after the conversion.
    out.resize(at + static_cast<size_t>(n8) + 1);
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data() + at, n8 + 1, nullptr, dst.data(), n, &err);
    out.resize(at + static_cast<size_t>(n8));
    return U_SUCCESS(err);
  }
  return false;
}

std::string map_case(std::string_view s, Case which) {
  std::string out;
  // Plain ASCII, most tags: ICU's mapping of it is the ASCII one, without the round trip.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out) {
      if (which == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (which == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  out.reserve(s.size());
  // Valid stretches go through ICU; invalid bytes are copied unchanged.
  size_t i = 0, run = 0;
  // Writes the valid stretch from run up to upto. Upper-casing "é", a byte FF and "a" flushes
  // bytes 0 to 1, copies byte 2, sets run to 3 and flushes "a" at the end. Two bad stretches in a
  // row make an empty run, which is skipped.
  auto flush = [&](size_t upto) {
    if (upto > run && !map_valid(s.substr(run, upto - run), which, out))
      out.append(s.substr(run, upto - run));
  };
  while (i < s.size()) {
    size_t at = i;
    if (next_code_point(s, i) < 0) {
      flush(at);
      out.append(s.substr(at, i - at));
      run = i;
    }
  }
  flush(s.size());
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) {
  return map_case(s, Case::Upper);
}
std::string to_lower(std::string_view s) {
  return map_case(s, Case::Lower);
}

namespace {

bool plain_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size())
    if (next_code_point(s, i) < 0) return false;
  return true;
}

}  // namespace

bool is_nfc(std::string_view s) noexcept {
  // True also stands for "leave it alone": to_nfc then returns bad UTF-8 unchanged, where fromUTF8
  // would put U+FFFD in place of the bad bytes.
  if (plain_ascii(s) || !valid_utf8(s)) return true;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return true;
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const UBool yes = nfc->isNormalized(u, err);
  return U_FAILURE(err) || yes;
}

std::string to_nfc(std::string_view s) {
  // Past this line the text is valid UTF-8 and not yet composed, such as "e" followed by U+0301,
  // whose 3 bytes become the 2 of "é".
  if (is_nfc(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const icu::UnicodeString n = nfc->normalize(u, err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  n.toUTF8String(out);
  return out;
}

}  // namespace tb::db::detail
