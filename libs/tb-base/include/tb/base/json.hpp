// JSON records keep their field order (ordered_json). Helpers for the value forms every record shares:
// optional values as null, 32-bit floats in their shortest form, non-finite floats as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tb/base/result.hpp"

namespace tb {

using Json = nlohmann::ordered_json;

namespace json {

// A 32-bit float as JSON: the shortest decimal that reads back to the same float (0.8, not
// 0.800000011920929); null when not finite.
Json f32(float v);
// A 64-bit float as JSON: shortest round-trip form; null when not finite.
Json f64(double v);

// How a reader names a value it did not expect: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". The command arguments say "array" and
// "object" instead and cut and escape a string as outside text (utf8::outside_text).
enum class KindWords { records, arguments };
std::string kind_text(const Json& v, KindWords words = KindWords::records);
// "invalid type: {kind_text}, expected {expected}".
Error invalid_type(const Json& v, std::string_view expected);

template <typename T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}
inline Json opt_f64(const std::optional<double>& v) {
  return v ? f64(*v) : Json(nullptr);
}
inline Json opt_f32(const std::optional<float>& v) {
  return v ? f32(*v) : Json(nullptr);
}

// One record field's value, whatever its type: an empty optional as null, 32-bit floats through f32,
// 64-bit floats through f64, anything else as nlohmann writes it. The field lists write through this.
template <typename T>
Json value(const T& v) {
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    if (!v) return nullptr;
    return value(*v);
  } else if constexpr (std::is_same_v<T, float>) {
    return f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64(v);
  } else {
    return Json(v);
  }
}

// A list of records as a JSON array in list order; each record is written by its own to_json (found by
// argument-dependent lookup in the record's namespace).
template <typename List>
Json array_of(const List& list) {
  Json a = Json::array();
  for (const auto& item : list) a.push_back(to_json(item));
  return a;
}

// Compact text, no white space; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& j);

}  // namespace json
}  // namespace tb
