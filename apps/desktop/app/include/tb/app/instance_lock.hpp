// One program per data folder: a second start on the same folder (the window twice, or the window and
// serve mode) would run the crash recoveries twice, supervise two daemons on one configuration and
// overwrite the other's settings.
#pragma once

#include <filesystem>

#include "tb/base/result.hpp"

namespace tb::app {

// The name of the lock file inside the data folder.
inline constexpr const char* kInstanceLockFile = "tambrel.lock";

// Takes the lock of `data_dir` (created when missing) for the rest of the process. The lock is a record
// lock the kernel drops when the process ends, however it ends, and a child the program starts never
// holds it. Fails with a plain cause naming the running program's process id when another one holds
// it, and with the plain storage cause when the folder cannot be written. Main thread, at start.
Status hold_instance_lock(const std::filesystem::path& data_dir);

}  // namespace tb::app
