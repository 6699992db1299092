// The text of a daemon call's failure, as the log and the warnings show it.
#pragma once

#include <string>

namespace tb::app::session_detail {

template <typename E>
std::string error_text(const E& e) {
  if constexpr (requires { e.display(); })
    return e.display();
  else
    return e.full();
}

}  // namespace tb::app::session_detail
