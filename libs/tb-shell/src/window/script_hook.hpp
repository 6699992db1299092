// For the test run only: a local socket through which a test runs script in the window's page, so it can
// click through the real interface in the real window (see script_hook.cpp).
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

#include "tb/base/json.hpp"

namespace tb::shell {

// Listens when TAMBREL_TEST_HOOKS=1 and TAMBREL_TEST_SCRIPT_SOCKET names a path; otherwise does nothing.
// Main thread; the view outlives the process's main loop.
void start_script_hook(WebKitWebView* view);

// The next answer a test queued for a file dialog (a message "//dialog" and a JSON array of answers:
// null for a cancel, a path, or a list of paths), in place of the GTK dialog; none when nothing is queued.
// Main thread.
std::optional<Json> take_scripted_dialog_answer();

}  // namespace tb::shell
