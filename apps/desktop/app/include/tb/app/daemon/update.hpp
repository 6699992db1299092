// The daemon's update: whether a newer slskd release than the one in use exists, and its install.
#pragma once

#include <optional>
#include <string>

#include "tb/base/json.hpp"

namespace tb::app {

// The check's answer, {"installed", "latest", "update_available"} in that order: the update is available
// when both versions are known and the latest is newer by the release comparison.
Json update_check_answer(const std::optional<std::string>& installed,
                         const std::optional<std::string>& latest);

}  // namespace tb::app
