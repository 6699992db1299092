// What the party files share among themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "tb/app/parties/parties.hpp"
#include "tb/app/state_types.hpp"
#include "tb/core/db/track.hpp"

namespace tb::app {

// A position as a party records it: 0 for a negative one, at most the current entry's length.
double clamp_party_position(const PartyState& s, double position);
// The library track of the party's current entry here, when it has one.
std::optional<int64_t> local_party_track(AppState& st, const PartyState& s);
// Whether the player's current entry is that library track.
bool is_current(const PlayerController& pl, int64_t track_id);
// A queue entry made from a track of this library.
PartyTrack party_track_of(const db::Track& t);
// Whether the queue takes one more entry and its "sync" still fits what every receiver reads.
bool queue_has_room(const PartyState& s, const PartyTrack& entry);

}  // namespace tb::app
