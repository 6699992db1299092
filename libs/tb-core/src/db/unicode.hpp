// Unicode text helpers for the query languages (ICU inside): White_Space tests and trimming, full
// upper- and lower-casing. Internal to tb-core's database code.
#pragma once

#include <string>
#include <string_view>

namespace tb::db::detail {

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;
// Removes White_Space characters at both ends. Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_white_space(std::string_view s) noexcept;
// Full Unicode case mapping (root locale): "ß" upper-cases to "SS". Invalid UTF-8 bytes are kept as
// they are.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// The text in Unicode normal form C, so one name written with composed or decomposed accents is one
// text. Text that is not valid UTF-8 is kept as it is.
std::string to_nfc(std::string_view s);
bool is_nfc(std::string_view s) noexcept;

// Decodes one code point at s[i], advancing i. Returns -1 for a byte that starts no valid sequence
// (i then advances past the bad bytes).
int32_t next_code_point(std::string_view s, size_t& i) noexcept;

}  // namespace tb::db::detail
