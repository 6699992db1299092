// The player commands: queue, transport and sound settings. Each reads its arguments, does its database
// work under the db lock alone, then its player work under the player lock, and answers the snapshot
// taken under that lock. The db and player locks are never held together.
#include <algorithm>
#include <cmath>

#include "tb/app/player.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/smart_rules.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/player/eq.hpp"

namespace tb::app {

using player::PlayerEvent;

// Reads the controller and its engine without locking, so the caller must hold the player lock.
// "index" is null when no entry is current.
Json player_state_snapshot(const PlayerController& c) {
  Json j = Json::object();
  j["state"] = std::string(player::to_string(c.state()));
  j["index"] = c.current ? Json(*c.current) : Json(nullptr);
  j["position_secs"] = json::f64(c.engine.position());
  j["duration_secs"] = json::f64(c.duration_secs);
  j["shuffle"] = c.shuffle;
  j["repeat"] = std::string(player::to_string(c.repeat));
  Json q = Json::array();
  for (const auto& t : c.queue) q.push_back(player::write_queue_track(t));
  j["queue"] = std::move(q);
  return j;
}

// A missing artist or album becomes empty text, as the queue entry has no notion of absence for
// them.
QueueTrack track_to_queue_track(const db::Track& t) {
  QueueTrack q;
  q.id = t.id;
  q.path = t.path;
  q.title = t.title;
  q.artist = t.artist.value_or("");
  q.album = t.album.value_or("");
  q.rg_track_gain = t.rg_track_gain;
  q.rg_album_gain = t.rg_album_gain;
  // Milliseconds to seconds, keeping the fraction: 215500 becomes 215.5.
  q.duration = static_cast<double>(t.duration_ms) / 1000.0;
  return q;
}

// Copies the settings out and releases their lock before taking the player's. The saving commands
// lock the player first and then the settings, so holding both here in the opposite order could
// deadlock.
void apply_saved_sound_settings(AppState& st) {
  bool rg = false;
  double preamp = 0.0;
  std::vector<float> bands;
  {
    auto cfg = st.config.lock();
    rg = cfg->playback.replaygain_enabled;
    preamp = cfg->playback.replaygain_preamp_db;
    bands = cfg->playback.eq_bands;
  }
  auto pl = st.player.lock();
  pl->replaygain_enabled = rg;
  // std::clamp hands NaN back unchanged, so that is caught first and becomes 0. Values out of
  // range are cut: 20 becomes 12.
  pl->preamp_db = std::isnan(preamp) ? 0.0 : std::clamp(preamp, -12.0, 12.0);
  // Stays empty unless eq_gains_active accepts the bands, so the controller is then given no gains
  // at all.
  std::optional<std::vector<float>> gains;
  if (player::eq_gains_active(bands)) gains = std::move(bands);
  player::controller_set_eq(*pl, std::move(gains));
}

namespace {
constexpr uint32_t kPlaylistPlayLimit = 2000;
}  // namespace

namespace playercmd {

namespace {
// Puts `tracks` in the queue, in their order, and plays entry `start` (the first when none).
Result<Json> queue_and_play(AppState& st, const std::vector<db::Track>& tracks,
                            std::optional<uint64_t> start) {
  // Refused before the player is touched, so whatever is playing carries on with its queue.
  if (tracks.empty()) return Error("selection is empty");
  std::vector<QueueTrack> entries;
  entries.reserve(tracks.size());
  // Converted before the player lock is taken, to hold that lock for less time.
  for (const auto& t : tracks) entries.push_back(track_to_queue_track(t));

  auto pl = st.player.lock();
  // The queue must be replaced first, as `start` counts in the new one. If starting fails, the new
  // queue stays in place.
  player::controller_set_queue(*pl, std::move(entries));
  const size_t first = static_cast<size_t>(start.value_or(0));
  if (auto started = player::play_index(*pl, first); !started) {
    // Past the end, play_index reports nothing, yet the old stream has been stopped: say so once, as
    // every other failed start does.
    if (first >= pl->queue.size()) pl->send({PlayerEvent::StateChanged{player::PlaybackState::Stopped}});
    return std::move(started).error();
  }
  Json snap = player_state_snapshot(*pl);
  if (pl->current)
    *st.now_playing.lock() = player::clone_queue_track(pl->queue[*pl->current]);  // player, then now_playing
  return snap;
}

// Plays what a query of the library answers, in its order, from its first track. The query's rows are
// queued as they are: reading them again by id would give the same rows, later.
template <typename Query>
Result<Json> play_tracks_of(AppState& st, Query&& query) {
  std::vector<db::Track> tracks;
  {
    auto db = st.db.lock();
    TB_TRY_ASSIGN(tracks, query(*db));
  }
  return queue_and_play(st, tracks, std::nullopt);
}
}  // namespace

// `start` is a position in the rows the query answers, not an id. The block ends before
// queue_and_play so that the db lock is gone when the player lock is taken.
Result<Json> play_selection(AppState& st, const std::vector<int64_t>& ids, std::optional<uint64_t> start) {
  std::vector<db::Track> tracks;
  {
    auto db = st.db.lock();
    TB_TRY_ASSIGN(tracks, db::tracks_by_ids(*db, ids));
  }
  return queue_and_play(st, tracks, start);
}

Result<Json> set_queue_and_play(AppState& st, std::vector<int64_t> ids, std::optional<uint64_t> start) {
  return play_selection(st, ids, start);
}

// An album for which the query finds no tracks gives the error "selection is empty" and leaves the
// player alone. Artists and playlists behave the same.
Result<Json> play_album(AppState& st, int64_t album_id) {
  return play_tracks_of(st, [&](db::Connection& c) { return db::album_tracks_query(c, album_id); });
}

Result<Json> play_artist(AppState& st, int64_t artist_id) {
  return play_tracks_of(st, [&](db::Connection& c) { return db::artist_tracks_query(c, artist_id); });
}

Result<Json> play_playlist(AppState& st, int64_t playlist_id) {
  return play_tracks_of(
      st, [&](db::Connection& c) { return db::playlist_tracks_query(c, playlist_id, kPlaylistPlayLimit); });
}

// Pauses when playing; otherwise resumes the loaded stream or starts an entry: the current one, or
// the first when none is current.
Result<Json> player_toggle(AppState& st) {
  auto pl = st.player.lock();
  PlayerController& c = *pl;
  if (c.playing()) {
    player::controller_pause(c);
  } else if (c.current) {
    // Taken by value, because play_index works on the same controller and may change `current`.
    const size_t i = *c.current;
    const auto& loaded = c.engine.loaded();
    // A paused stream is resumed only when it still belongs to the current entry (a cleared and refilled
    // queue leaves a paused stream of an entry that is gone).
    bool same = loaded && loaded->path == c.queue[i].path;
    // A stream that was stopped, has run out or belongs to another path cannot be resumed, so the
    // current entry is started through play_index instead. The comparison is by path, so two
    // entries of the same file count as the same.
    if (c.engine.state() == player::EngineState::Stopped || c.engine.is_finished() || !same) {
      TB_TRY(player::play_index(c, i));
    } else {
      TB_TRY(player::controller_resume(c));
    }
  } else if (c.queue.empty()) {
    return Error("queue is empty");
  } else {
    TB_TRY(player::play_index(c, 0));
  }
  return player_state_snapshot(c);
}

// The db lock ends with this function, before the callers take the player lock to insert the
// entry.
Result<QueueTrack> lookup_entry(AppState& st, int64_t id) {
  auto db = st.db.lock();
  TB_TRY_ASSIGN(auto t, db::get_track(*db, id));
  if (!t) return Error("track not found");
  return track_to_queue_track(*t);
}

// The new entry lands behind the current one, so `current` keeps pointing at the same track.
// Nothing starts to play.
Json insert_after_current(AppState& st, QueueTrack e) {
  auto pl = st.player.lock();
  PlayerController& c = *pl;
  if (c.current) {
    // With entry 2 current in a queue of 3, this gives 3, the end of the queue. The minimum keeps
    // the iterator within the queue if `current` were ever past its end.
    size_t at = std::min(*c.current + 1, c.queue.size());
    c.queue.insert(c.queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
  } else {
    c.queue.insert(c.queue.begin(), std::move(e));
    // With nothing current, the inserted entry goes to the front and becomes the one player_toggle
    // will start.
    c.current = 0;
  }
  return player_state_snapshot(c);
}

Json append(AppState& st, QueueTrack e) {
  auto pl = st.player.lock();
  PlayerController& c = *pl;
  c.queue.push_back(std::move(e));
  // Picks the front of the queue, not the new entry: with 4 entries and none current, the addition
  // lands at 4 and `current` becomes 0.
  if (!c.current) c.current = 0;
  return player_state_snapshot(c);
}

// An unknown id returns the lookup's error before the player lock is taken, so the queue is
// unchanged.
Result<Json> player_play_next(AppState& st, int64_t track_id) {
  TB_TRY_ASSIGN(QueueTrack e, lookup_entry(st, track_id));
  return insert_after_current(st, std::move(e));
}

Result<Json> player_add_to_queue(AppState& st, int64_t track_id) {
  TB_TRY_ASSIGN(QueueTrack e, lookup_entry(st, track_id));
  return append(st, std::move(e));
}

// Queues a file by path without a database lookup, under id 0. Despite the name it starts nothing;
// without `next` the entry goes to the end.
Result<Json> play_local_path(AppState& st, std::string path, std::optional<bool> next) {
  QueueTrack e;
  e.id = 0;
  // The title must be derived before the path is moved into the entry on the following line.
  e.title = player::title_from_path(path);
  e.path = std::move(path);
  return next.value_or(false) ? insert_after_current(st, std::move(e)) : append(st, std::move(e));
}

Result<Json> player_queue_move(AppState& st, uint64_t from, uint64_t to) {
  auto pl = st.player.lock();
  TB_TRY(player::queue_move(*pl, static_cast<size_t>(from), static_cast<size_t>(to)));
  return player_state_snapshot(*pl);
}

// Reports no failure of its own; the caller sees the outcome in the queue of the snapshot.
Json player_queue_remove_at(AppState& st, uint64_t index) {
  auto pl = st.player.lock();
  player::queue_remove_at(*pl, static_cast<size_t>(index));
  return player_state_snapshot(*pl);
}

Result<Json> player_play_index(AppState& st, uint64_t index) {
  auto pl = st.player.lock();
  TB_TRY(player::play_index(*pl, static_cast<size_t>(index)));
  return player_state_snapshot(*pl);
}

// Pauses rather than stops, so the engine may still hold the old stream; player_toggle compares
// paths for that reason. last_shuffled is dropped too, since it refers to the queue that is gone.
Json player_queue_clear(AppState& st) {
  auto pl = st.player.lock();
  player::controller_pause(*pl);
  pl->queue.clear();
  pl->current.reset();
  pl->last_shuffled.reset();
  return player_state_snapshot(*pl);
}

Result<Json> player_next(AppState& st) {
  auto pl = st.player.lock();
  PlayerController& c = *pl;
  // No index means there is nothing to go on to: playback is stopped, and the command still
  // succeeds with a snapshot.
  auto next = c.shuffle ? player::random_queue_index(c) : player::next_queue_index(c);
  if (!next)
    player::controller_stop(c);
  else
    TB_TRY(player::play_index(c, *next));
  return player_state_snapshot(c);
}

Result<Json> player_previous(AppState& st) {
  auto pl = st.player.lock();
  // With no previous entry nothing changes and the snapshot is answered as usual. Shuffle is not
  // consulted here, unlike in player_next.
  if (auto prev = player::previous_queue_index(*pl)) TB_TRY(player::play_index(*pl, *prev));
  return player_state_snapshot(*pl);
}

Json player_stop(AppState& st) {
  auto pl = st.player.lock();
  player::controller_stop(*pl);
  return player_state_snapshot(*pl);
}

// Answers the engine's own status and no snapshot.
Status player_seek(AppState& st, double secs) {
  auto pl = st.player.lock();
  return pl->engine.seek(secs);
}

Json get_player_state(AppState& st) {
  auto pl = st.player.lock();
  return player_state_snapshot(*pl);
}

// Goes to the engine only; unlike the preamp and the equalizer, the volume is not written to the
// settings here.
Status player_set_volume(AppState& st, float volume) {
  auto pl = st.player.lock();
  pl->engine.set_volume(volume);
  return {};
}

Json player_set_shuffle(AppState& st, bool enabled) {
  auto pl = st.player.lock();
  pl->shuffle = enabled;
  // Turning shuffle off forgets the last random pick; turning it on leaves that as it is.
  if (!enabled) pl->last_shuffled.reset();
  return player_state_snapshot(*pl);
}

Json player_set_repeat(AppState& st, std::string mode) {
  auto pl = st.player.lock();
  // The command has no way to answer an error, so how an unknown mode is treated is up to
  // repeat_from_string.
  pl->repeat = player::repeat_from_string(mode);
  return player_state_snapshot(*pl);
}

namespace {
// The three saving commands: the player lock, then the settings lock, both held while the file is written.
// The player takes the new value only once it is saved: a save that fails changes neither the settings
// nor the sound.
template <typename Fn>
Status save_playback(AppState& st, Fn&& change) {
  // The caller already holds the player lock. This one is released on return, before the caller
  // updates the player.
  auto cfg = st.config.lock();
  return config::save_changed(
      *cfg, [&](config::AppConfig& c) { change(c.playback); }, config::config_path());
}
}  // namespace

Status player_set_replaygain(AppState& st, bool enabled) {
  auto pl = st.player.lock();
  // TB_TRY returns here when the save fails, so the line below runs only after a good save.
  TB_TRY(save_playback(st, [&](config::PlaybackSettings& p) { p.replaygain_enabled = enabled; }));
  pl->replaygain_enabled = enabled;
  return {};
}

Status player_set_preamp_db(AppState& st, double db) {
  // The setting is kept as received, so it must be one the settings file and get_config can give back.
  if (!std::isfinite(db)) return Error("the preamp must be a finite number of decibels");
  auto pl = st.player.lock();
  // The file gets the value as received, while the player gets it cut to ±12: 20 is saved as 20
  // and played as 12. apply_saved_sound_settings cuts the saved value in the same way.
  TB_TRY(save_playback(st, [&](config::PlaybackSettings& p) { p.replaygain_preamp_db = db; }));
  pl->preamp_db = std::isnan(db) ? 0.0 : std::clamp(db, -12.0, 12.0);
  return {};
}

Status player_set_eq(AppState& st, std::vector<float> bands) {
  // Bad gains are refused before any lock is taken or file written.
  TB_TRY(player::check_eq_gains(bands));
  auto pl = st.player.lock();
  // The lambda copies from `bands` by reference, leaving them intact for the player on the next
  // line.
  TB_TRY(save_playback(st, [&](config::PlaybackSettings& p) { p.eq_bands = bands; }));
  player::controller_set_eq(*pl, bands);
  return {};
}

}  // namespace playercmd

// Ties each command name to its function and to the readers of its arguments, listed in the order
// of the function's parameters; the quoted names are the argument keys callers use. The table is
// static, so the returned span stays valid after the call.
std::span<const Command> player_commands() {
  using namespace cmd;
  using namespace playercmd;
  static const Command k[] = {
      command<set_queue_and_play>("set_queue_and_play", Exec::Sync, Owner::player, State{},
                                  IntegerList{"trackIds"}, OptIndex{"startIndex"}),
      command<play_album>("play_album", Exec::Sync, Owner::player, State{}, Integer{"albumId"}),
      command<play_artist>("play_artist", Exec::Sync, Owner::player, State{}, Integer{"artistId"}),
      command<play_playlist>("play_playlist", Exec::Sync, Owner::player, State{}, Integer{"playlistId"}),
      command<player_toggle>("player_toggle", Exec::Sync, Owner::player, State{}),
      command<player_play_next>("player_play_next", Exec::Sync, Owner::player, State{}, Integer{"trackId"}),
      command<player_add_to_queue>("player_add_to_queue", Exec::Sync, Owner::player, State{},
                                   Integer{"trackId"}),
      command<player_queue_move>("player_queue_move", Exec::Sync, Owner::player, State{}, Index{"from"},
                                 Index{"to"}),
      command<player_queue_remove_at>("player_queue_remove_at", Exec::Sync, Owner::player, State{},
                                      Index{"index"}),
      command<player_play_index>("player_play_index", Exec::Sync, Owner::player, State{}, Index{"index"}),
      command<player_queue_clear>("player_queue_clear", Exec::Sync, Owner::player, State{}),
      command<player_next>("player_next", Exec::Sync, Owner::player, State{}),
      command<player_previous>("player_previous", Exec::Sync, Owner::player, State{}),
      command<player_stop>("player_stop", Exec::Sync, Owner::player, State{}),
      command<player_seek>("player_seek", Exec::Sync, Owner::player, State{}, Real{"secs"}),
      command<get_player_state>("get_player_state", Exec::Sync, Owner::player, State{}),
      command<play_local_path>("play_local_path", Exec::Sync, Owner::player, State{}, Text{"path"},
                               OptFlag{"next"}),
      command<player_set_volume>("player_set_volume", Exec::Sync, Owner::player, State{},
                                 ShortReal{"volume"}),
      command<player_set_shuffle>("player_set_shuffle", Exec::Sync, Owner::player, State{}, Flag{"enabled"}),
      command<player_set_repeat>("player_set_repeat", Exec::Sync, Owner::player, State{}, Text{"mode"}),
      command<player_set_replaygain>("player_set_replaygain", Exec::Sync, Owner::player, State{},
                                     Flag{"enabled"}),
      command<player_set_preamp_db>("player_set_preamp_db", Exec::Sync, Owner::player, State{}, Real{"db"}),
      command<player_set_eq>("player_set_eq", Exec::Sync, Owner::player, State{}, ShortRealList{"bands"}),
  };
  return k;
}

}  // namespace tb::app
