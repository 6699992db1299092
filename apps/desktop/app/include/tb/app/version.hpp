#pragma once

#include <string_view>

namespace tb::app {
// The program's version, as get_app_version answers it: the project version of the top-level
// CMakeLists.txt (the interface's package.json is checked against it by a test).
inline constexpr std::string_view kAppVersion = TB_APP_VERSION;
}  // namespace tb::app
