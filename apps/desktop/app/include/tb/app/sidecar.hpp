// The running Soulseek daemon as the application state holds it. Today it carries the child process and
// what stopping it needs; the daemon subsystem adds its ports, API key, configuration path and client.
#pragma once

#include <chrono>

#include "tb/base/process.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

struct SidecarHandle {
  process::Child child;
};

// How long a stopping daemon gets after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kSidecarStopGrace{5000};

// Takes the child out of the handle and stops it: SIGTERM, at most kSidecarStopGrace, then SIGKILL; it
// is always reaped. No child: success at once. A failed wait answers "wait for slskd to exit after kill".
// Blocks the calling thread for up to the grace period; never call it holding a member lock.
Status sidecar_stop(SidecarHandle& h);

}  // namespace tb::app
