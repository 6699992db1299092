// What the program and the window module agree on: the module's file name and its one entry point.
#pragma once

#include <memory>

#include "app_impl.hpp"

namespace tb::shell {

inline constexpr const char* kWindowModuleFile = "tambrel-window.so";
inline constexpr const char* kWindowModuleEntry = "tb_shell_make_window_front";

// Builds the window (opens the display, creates the web view); main thread, once.
using MakeWindowFront = Result<std::unique_ptr<FrontEndOps>>(App::Impl& app);

}  // namespace tb::shell
