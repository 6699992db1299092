// Small text helpers shared by the scan module.
#pragma once

#include <string>
#include <string_view>

#include "tb/base/fs.hpp"

namespace tb::scan::detail {

// Trims Unicode White_Space from both ends (the ASCII set and the UTF-8 encoded spaces).
std::string_view trim_ws(std::string_view s) noexcept;
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view s);
// The system error text in the program's usual form: "No such file or directory (os error 2)".
using tb::fs::os_error;

}  // namespace tb::scan::detail
