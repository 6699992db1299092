// The player commands and what other subsystems use of them: the player snapshot, queue entries made
// from library tracks, and the start-up step that applies the saved sound settings.
#pragma once

#include <span>

#include "tb/app/command.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/track.hpp"

namespace tb::app {

// The `PlayerState` reply (7 keys: state, index, position_secs, duration_secs, shuffle, repeat, queue),
// taken while the caller holds the player lock.
Json player_state_snapshot(const PlayerController& c);

// A library track as a queue entry: artist and album "" when absent, duration from duration_ms.
QueueTrack track_to_queue_track(const db::Track& t);

// Start-up: ReplayGain switch, preamp (clamped to -12..12 dB) and equaliser gains from the settings.
// Takes the settings lock, releases it, then the player lock.
void apply_saved_sound_settings(AppState& st);

std::span<const Command> player_commands();

}  // namespace tb::app
