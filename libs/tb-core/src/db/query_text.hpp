// Shared pieces of the two query languages' value readings. Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tb::db::detail {

// A whole decimal number with an optional leading '+' or '-' (ASCII digits only, at least one) that fits
// a signed 64-bit integer; none for anything else, a lone sign included.
std::optional<int64_t> parse_i64(std::string_view s) noexcept;

// When `value` is N followed by a lower-case 'd' (N as parse_i64 reads it): the Unix time N days before
// `now`. None when the value is not of that form, and also when N days before now does not fit a
// signed 64-bit integer (such a term is unreadable).
std::optional<int64_t> relative_days_since(std::string_view value, int64_t now) noexcept;

// Current Unix time in whole seconds; 0 for a clock before 1970.
int64_t unix_now() noexcept;

}  // namespace tb::db::detail
