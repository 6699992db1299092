// The running Soulseek daemon as the application state holds it: a stored handle is what every part of
// the program means by "the daemon runs". Built only by a daemon start and replaced whole by the next.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tb/base/process.hpp"
#include "tb/slsk/client.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

struct SidecarHandle {
  process::Child child;            // the daemon process; tb::slsk::sidecar_stop takes it out
  slsk::SlskdYaml config;          // the configuration written for this start
  std::filesystem::path data_dir;  // the daemon's data folder of this start (holds slskd.yml)
  slsk::SlskdClient client;        // REST client of this daemon; copied out under the lock, used without it
  uint32_t restart_count = 0;      // automatic restarts in a row; only the monitor raises it
  // The daemon session that stored this handle (raised by every start). A background task keeps the
  // number it was started for and ends once the stored handle is gone or carries another number.
  uint64_t session = 0;
};

}  // namespace tb::app
