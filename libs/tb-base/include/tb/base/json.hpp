// JSON records keep their field order (ordered_json). Helpers for the value forms every record shares:
// optional values as null, 32-bit floats in their shortest form, non-finite floats as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tb {

using Json = nlohmann::ordered_json;

namespace json {

// A 32-bit float as JSON: the shortest decimal that reads back to the same float (0.8, not
// 0.800000011920929); null when not finite.
Json f32(float v);
// A 64-bit float as JSON: shortest round-trip form; null when not finite.
Json f64(double v);

template <typename T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}
inline Json opt_f64(const std::optional<double>& v) { return v ? f64(*v) : Json(nullptr); }
inline Json opt_f32(const std::optional<float>& v) { return v ? f32(*v) : Json(nullptr); }

// Compact text, no white space; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& j);

}  // namespace json
}  // namespace tb
