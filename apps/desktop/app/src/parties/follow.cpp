// Follower playback: a party entry is heard from this user's own library, found by title and artist.
#include <cmath>

#include "internal.hpp"
#include "tb/app/player.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/track_queries.hpp"

namespace tb::app {

namespace {

// Further apart than this, a followed state moves the player to its position.
constexpr double kFollowDrift = 2.0;

}  // namespace

Result<std::optional<int64_t>> find_party_track(AppState& st, const std::string& title,
                                                const std::string& artist) {
  auto db = st.db.lock();
  // Equal titles sit together in the title index in id order, so this reads those rows alone.
  auto stmt = db->prepare("SELECT id FROM tracks WHERE title = ?1 AND artist = ?2 ORDER BY id LIMIT 1");
  if (!stmt) return std::move(stmt).error().context("finding party track");
  TB_TRY(stmt->bind(1, title));
  TB_TRY(stmt->bind(2, artist));
  auto row = stmt->step();
  if (!row) return std::move(row).error().context("finding party track");
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->row().get_i64(0));
}

Status play_track_ids(AppState& st, const std::vector<int64_t>& ids, size_t start) {
  std::vector<db::Track> tracks;
  {
    auto db = st.db.lock();
    auto r = db::tracks_by_ids(*db, ids);
    if (!r) return std::move(r).error();
    tracks = std::move(r).value();
  }
  std::vector<QueueTrack> entries;
  entries.reserve(tracks.size());
  for (const auto& t : tracks) entries.push_back(track_to_queue_track(t));
  auto pl = st.player.lock();
  player::controller_set_queue(*pl, std::move(entries));
  if (auto r = player::play_index(*pl, start); !r) return std::move(r).error();
  return {};
}

void apply_party_playback(const PartyCtx& ctx, const PartyState& state) {
  if (!state.index || *state.index >= state.queue.size()) return;
  const PartyTrack& t = state.queue[*state.index];
  auto found = find_party_track(*ctx.st, t.title, t.artist);
  if (!found || !*found) return;
  const int64_t id = **found;

  // A stopped player whose current entry is the track plays nothing: it is started like any other.
  bool current = false;
  {
    auto pl = ctx.st->player.lock();
    current = is_current(*pl, id) && pl->state() != player::PlaybackState::Stopped;
  }
  if (!current && !play_track_ids(*ctx.st, {id}, 0)) return;
  auto pl = ctx.st->player.lock();
  if (!is_current(*pl, id)) return;  // another command changed the player meanwhile
  if (std::abs(pl->engine.position() - state.position) > kFollowDrift) (void)pl->engine.seek(state.position);
  // A paused party is followed paused: the track waits at the host's position. A playing one is followed
  // playing: a follower paused with the host plays on when the host does.
  if (!state.playing && pl->playing())
    player::controller_pause(*pl);
  else if (state.playing && pl->state() == player::PlaybackState::Paused)
    (void)player::controller_resume(*pl);
}

}  // namespace tb::app
