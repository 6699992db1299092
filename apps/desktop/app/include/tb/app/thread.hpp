// The one way to start a thread of the application's own. The thread is detached; whoever needs its end
// waits on something the body signals. What a failure means is the caller's: the monitor thread ends the
// program, a scan reports that it did not start.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::app {

struct ThreadSpec {
  std::string_view what;          // names the thread in the failure's text and the log
  std::size_t stack_bytes = 0;    // 0: the system's default
  const char* os_name = nullptr;  // shown by the system's tools (at most 15 bytes); none by default
};

// Starts `body` on a new detached thread. Fails with "failed to spawn thread `<what>`" over the system's
// error text; the body is then dropped without running.
Status start_thread(const ThreadSpec& spec, std::function<void()> body);

}  // namespace tb::app
