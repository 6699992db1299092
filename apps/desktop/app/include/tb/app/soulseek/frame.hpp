// The first step every daemon command shares: a copy of the running daemon's client, or the one
// not-running text. And the peer presence stamps: when each Soulseek user was last seen answering.
#pragma once

#include <cstdint>
#include <string_view>

#include "tb/app/state.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

inline constexpr std::string_view kSlskNotRunning = "Soulseek is not running — connect in Settings first";

// A copy of the stored daemon's client (it shares the stored one's connection pool), or kSlskNotRunning
// when no daemon is stored. Takes the `sidecar` lock only for the copy; whether the daemon still
// answers is not tested.
Result<slsk::SlskdClient> require_slsk_client(AppState& st);

// Wall clock in Unix milliseconds; 0 for a clock set before 1970.
uint64_t unix_ms_now() noexcept;

// Stamps `user` as seen now (replacing an earlier stamp). An empty name is ignored. Takes `peer_seen`.
void mark_peer_seen(AppState& st, std::string_view user);

}  // namespace tb::app
