// Peer presence as the interface asks for it (slsk_peer_statuses).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tb/base/json.hpp"

namespace tb::app {

// A peer is online while its last stamp is younger than this.
inline constexpr uint64_t kPeerOnlineMs = 300'000;

// One {last_seen_ms, online, username} per name, in order, measured at `now` (Unix ms). A name without a
// stamp (or with a stamp of 0) has last_seen_ms null; a stamp later than `now` counts as age 0.
Json peer_statuses_at(const std::unordered_map<std::string, uint64_t>& seen, std::vector<std::string> names,
                      uint64_t now);

}  // namespace tb::app
