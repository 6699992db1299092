#pragma once

#include <string_view>

namespace tb::app {
// The program's version, as get_app_version answers it.
inline constexpr std::string_view kAppVersion = "0.1.52";
}  // namespace tb::app
