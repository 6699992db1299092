// The program's spine: start-up, the event loop and the exit.
#pragma once

#include "tb/base/result.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

// Installs the log subscriber, builds the shell (opener and dialog plug-ins, setup hook, dispatcher,
// context built on its own 8 MiB-stack thread) and runs the event loop on the calling thread. Never
// returns. Command line: no arguments opens the window; `--serve [--port N]` runs serve mode.
[[noreturn]] void run(int argc, char** argv);

// The event loop's callback: at Exit runs shutdown_on_exit to completion; every other event: nothing.
void run_event_handler(shell::App& app, const shell::RunEvent& ev);

// The exit step: the state's `session_shutdown` hook, which takes the Soulseek daemon out of the state
// (lock held only for that), stops it (SIGTERM, at most 5 s, SIGKILL, reaped), then pushes slsk://status
// {"connected":false,"logged_in":false,"running":false}. Failures are ignored. Blocks the calling thread
// while the daemon stops; nothing without a registered state.
void shutdown_on_exit(shell::App& app);

// The shell's context: window configuration, the embedded interface assets and the window icon.
shell::Context build_shell_context();

// The set-up hook (src/core/setup.cpp).
Status setup_app(shell::App& app);

}  // namespace tb::app
