// The dispatcher as the shell sees it.
#pragma once

#include "tb/shell/shell.hpp"

namespace tb::app {

// True when a command took the call (it answers before returning when synchronous, from its task when
// asynchronous); false when no command has this name and the call was left unanswered.
bool invoke_handler(shell::Invoke&& inv);

}  // namespace tb::app
