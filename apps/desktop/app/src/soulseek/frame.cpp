/*
 * Shared helpers for the Soulseek commands: they hand out the daemon client while its slot is
 * filled and stamp peers as seen by the wall clock.
 */
#include "tb/app/soulseek/frame.hpp"

#include <chrono>
#include <string>

namespace tb::app {

Result<slsk::SlskdClient> require_slsk_client(AppState& st) {
  auto slot = st.sidecar.lock();
  if (!slot->has_value()) return Error(std::string(kSlskNotRunning));
  return (*slot)->client;
}

uint64_t unix_ms_now() noexcept {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, not a huge wrapped number.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void mark_peer_seen(AppState& st, std::string_view user) {
  if (user.empty()) return;
  const uint64_t now = unix_ms_now();
  st.soulseek.peer_seen.lock()->insert_or_assign(std::string(user), now);
}

}  // namespace tb::app
