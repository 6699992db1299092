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

// The command bodies, after their arguments are read (the table's entries call these).
namespace playercmd {
Result<Json> play_selection(AppState& st, const std::vector<int64_t>& ids, std::optional<uint64_t> start);
Result<Json> set_queue_and_play(AppState& st, std::vector<int64_t> ids, std::optional<uint64_t> start);
Result<Json> play_album(AppState& st, int64_t album_id);
Result<Json> play_artist(AppState& st, int64_t artist_id);
Result<Json> play_playlist(AppState& st, int64_t playlist_id);
Result<Json> player_toggle(AppState& st);
Result<QueueTrack> lookup_entry(AppState& st, int64_t id);
Json insert_after_current(AppState& st, QueueTrack e);
Json append(AppState& st, QueueTrack e);
Result<Json> player_play_next(AppState& st, int64_t track_id);
Result<Json> player_add_to_queue(AppState& st, int64_t track_id);
Result<Json> play_local_path(AppState& st, std::string path, std::optional<bool> next);
Result<Json> player_queue_move(AppState& st, uint64_t from, uint64_t to);
Json player_queue_remove_at(AppState& st, uint64_t index);
// Plays entry `index` of the queue as it stands; local files (id 0) and repeated tracks stay where they
// are. Errors: "no track at index {}", or the engine's text.
Result<Json> player_play_index(AppState& st, uint64_t index);
Json player_queue_clear(AppState& st);
Result<Json> player_next(AppState& st);
Result<Json> player_previous(AppState& st);
Json player_stop(AppState& st);
Status player_seek(AppState& st, double secs);
Json get_player_state(AppState& st);
Status player_set_volume(AppState& st, float volume);
Json player_set_shuffle(AppState& st, bool enabled);
Json player_set_repeat(AppState& st, std::string mode);
Status player_set_replaygain(AppState& st, bool enabled);
Status player_set_preamp_db(AppState& st, double db);
Status player_set_eq(AppState& st, std::vector<float> bands);
}  // namespace playercmd

}  // namespace tb::app
