// UTF-8 validation with the error forms the program reports:
//   "invalid utf-8 sequence of {n} bytes from index {i}" and "incomplete utf-8 byte sequence from index {i}".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tb::utf8 {

struct Utf8Error {
  size_t valid_up_to = 0;           // bytes before the first bad sequence
  std::optional<size_t> error_len;  // length of the invalid sequence; none when the text ends mid-sequence
  std::string message() const;
};

// None when the whole text is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Error> validate(std::string_view s) noexcept;
inline bool valid(std::string_view s) noexcept {
  return !validate(s).has_value();
}

// Text that came from outside (a request path, a command name, a peer's string), made fit for a log line
// or an error text: control characters, DEL and bytes that are not UTF-8 become escapes (\n, \t, \x00),
// and anything beyond `max_bytes` of the input is cut and replaced by "… (N bytes)".
std::string outside_text(std::string_view s, std::size_t max_bytes = 200);

}  // namespace tb::utf8
