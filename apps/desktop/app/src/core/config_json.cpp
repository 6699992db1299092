/*
 * Turns the settings record into the JSON object that get_config answers. Settings outside a
 * section become top-level keys and each section a nested object, or null when an optional section
 * is absent. Both go through settings_json, which leaves out secrets and passes each value to
 * setting_json, recursive for optionals and lists. A path that is not valid UTF-8 throws from that
 * depth, and config_to_json turns it into an error, so no partial object gets out.
 */
#include "tb/app/config_json.hpp"

#include <type_traits>

#include "tb/base/utf8.hpp"

namespace tb::app {

namespace {

struct BadPath {};

Json path_json(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!utf8::valid(s)) throw BadPath{};
  return Json(s);
}

// One setting's value: paths as their text, floats at their width, absent values as null.
template <typename T>
Json setting_json(const T& v) {
  // Must stay ahead of the range branch: a path is also iterable, and its elements are paths
  // again, so the recursion would not end.
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_json(v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    return v ? setting_json(*v) : Json(nullptr);
  } else if constexpr (requires {
                         v.begin();
                         typename T::value_type;
                       } &&
                       !std::is_same_v<T, std::string>) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(setting_json(e));
    return a;
  } else {
    return json::value(v);
  }
}

// The section's settings in order; secrets only where the page is meant to show them.
template <typename S>
Json settings_json(const S& s) {
  Json j = Json::object();
  config::for_each_setting(s, [&](const char* key, const auto& v, config::Kept kept) {
    if (kept != config::Kept::secret) j[key] = setting_json(v);
    return true;
  });
  return j;
}

}  // namespace

Result<Json> config_to_json(const config::AppConfig& c) {
  try {
    Json j = settings_json(c);
    config::for_each_section(c, [&](const char* name, const auto& section, const char*) {
      if constexpr (requires { section.has_value(); }) {
        j[name] = section ? settings_json(*section) : Json(nullptr);
      } else {
        j[name] = settings_json(section);
      }
    });
    return j;
  } catch (const BadPath&) {
    return Error("path contains invalid UTF-8 characters");
  }
}

}  // namespace tb::app
