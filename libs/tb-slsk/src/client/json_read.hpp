// Typed reads of JSON members with the reader's messages ("invalid type: floating point `12.5`,
// expected u64"), so a malformed daemon answer names what it found and what was wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::slsk::detail {

// What a value is, in the reader's words: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string found(const Json& v);

Error invalid_type(const Json& v, const char* expected);
Error invalid_value(const Json& v, const char* expected);
inline Error missing_field(const char* name) {
  return Error(std::string("missing field `") + name + "`");
}

Result<std::string> read_string(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<double> read_f64(const Json& v);
Result<bool> read_bool(const Json& v);

}  // namespace tb::slsk::detail
