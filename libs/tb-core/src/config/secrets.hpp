// The secret settings as the credential store names them. Internal to the settings code.
#pragma once

#include <string>
#include <type_traits>

#include "tb/core/config/config.hpp"

namespace tb::config::detail {

// Calls f("<section>.<key>", slot) for every secret setting held as an optional text, in file order.
// external_slskd.api_key, required inside its optional section, is left to the callers.
template <typename C, typename F>
void for_each_secret_text(C& c, F&& f) {
  for_each_section(c, [&](const char* name, auto& section, const char*) {
    if constexpr (!requires { section.has_value(); }) {
      for_each_setting(section, [&](const char* key, auto& member, Kept kept) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::optional<std::string>>) {
          if (kept != Kept::plain) f(std::string(name) + "." + key, member);
        }
        return true;
      });
    }
  });
}

}  // namespace tb::config::detail
