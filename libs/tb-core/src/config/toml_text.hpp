// Value forms of the settings writer (TOML 1.0 only), shared with the reader's messages.
#pragma once

#include <string>
#include <string_view>

namespace tb::config::detail {

// A basic string that reads back to the same text; the text must be valid UTF-8.
std::string toml_string(std::string_view s);
// Shortest decimal that reads back to the same value at the given width, never in exponent form, with
// ".0" when it has no fractional part; nan (whatever its sign), inf, -inf.
std::string toml_float(float v);
std::string toml_float(double v);

}  // namespace tb::config::detail
