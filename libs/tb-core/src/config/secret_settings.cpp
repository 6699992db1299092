/*
 * Walks the secret settings of an AppConfig, the top level first and then its sections, passing
 * the callback a key and a pointer to the text, null for an unset optional. An optional section
 * that is unset is passed over whole.
 */
#include <type_traits>

#include "tb/core/config/config.hpp"

namespace tb::config {

namespace {

template <typename Section, typename F>
void visit_secrets(const Section& section, F& f) {
  // The key goes out without its section's name, unlike in for_each_secret_text, and the pointer
  // leads into the config itself.
  for_each_setting(section, [&](const char* key, const auto& member, Kept kept) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (kept == Kept::plain) return true;
    if constexpr (std::is_same_v<M, std::string>)
      f(key, &member);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>)
      f(key, member ? &*member : nullptr);
    return true;
  });
}

}  // namespace

void for_each_secret_setting(const AppConfig& c,
                             const std::function<void(std::string_view key, const std::string* value)>& f) {
  visit_secrets(c, f);
  for_each_section(c, [&](const char*, const auto& section, const char*) {
    if constexpr (requires { section.has_value(); }) {
      if (section) visit_secrets(*section, f);
    } else {
      visit_secrets(section, f);
    }
  });
}

}  // namespace tb::config
