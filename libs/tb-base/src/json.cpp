#include "tb/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "tb/base/utf8.hpp"

namespace tb::json {

Json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  // to_chars(float) gives the shortest text for the float; reading it as a double gives the double
  // whose shortest form is that same text, which is what the writer then prints.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

Json f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return Json(v);
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string kind_text(const Json& v, KindWords words) {
  const bool args = words == KindWords::arguments;
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + (args ? utf8::outside_text(dump(v)) : dump(v));
    case Json::value_t::array:
      return args ? "array" : "sequence";
    case Json::value_t::object:
      return args ? "object" : "map";
    default:
      return args ? "value" : "map";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + kind_text(v) + ", expected " + std::string(expected));
}

}  // namespace tb::json
