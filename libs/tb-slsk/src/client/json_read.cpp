/*
 * Turns one JSON value into one C++ scalar, or into an error that says what was found and what was
 * wanted. The readers test the stored type before they convert, so the JSON library's throwing
 * conversions are not reached with a wrong type. A wrong type gives "invalid type"; an integer
 * outside the target's range gives "invalid value".
 */
#include "client/json_read.hpp"

#include <limits>

namespace tb::slsk::detail {

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

Error invalid_type(const Json& v, const char* expected) {
  return Error("invalid type: " + found(v) + ", expected " + expected);
}
Error invalid_value(const Json& v, const char* expected) {
  return Error("invalid value: " + found(v) + ", expected " + expected);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::uint64_t> read_u64(const Json& v) {
  // The parser stores a non-negative integer as unsigned and a negative one as signed, and this
  // test has to come first because is_number_integer() is true for both.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return invalid_value(v, "u64");  // negative
  return invalid_type(v, "u64");
}

Result<std::uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared in 64 bits before the cast: 4294967296 would otherwise narrow to 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) return invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return invalid_value(v, "u32");
  return invalid_type(v, "u32");
}

Result<std::int32_t> read_i32(const Json& v) {
  // Unsigned values need their own branch: read as int64, 18446744073709551615 would come out as
  // -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return invalid_value(v, "i32");
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return invalid_value(v, "i32");
    return static_cast<std::int32_t>(n);
  }
  return invalid_type(v, "i32");
}

Result<double> read_f64(const Json& v) {
  // Integers are taken too, so `5` reads as 5.0.
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

}  // namespace tb::slsk::detail
