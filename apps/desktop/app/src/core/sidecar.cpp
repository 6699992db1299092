/*
 * Takes the child out of the handle before terminating it, so the handle is emptied even when the
 * stop fails.
 */
#include "tb/app/sidecar.hpp"

#include <utility>

namespace tb::app {

Status sidecar_stop(SidecarHandle& h) {
  process::Child child = std::exchange(h.child, process::Child{});
  if (!child.valid()) return {};
  auto st = child.terminate(kSidecarStopGrace);
  if (!st) return std::move(st).error().context("wait for slskd to exit after kill");
  return {};
}

}  // namespace tb::app
