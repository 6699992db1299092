#include "tb/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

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

}  // namespace tb::json
