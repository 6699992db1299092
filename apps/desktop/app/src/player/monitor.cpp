#include "tb/app/player_monitor.hpp"

#include <chrono>
#include <cmath>

#include "tb/app/events.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/core/db/library.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib";

int64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::vector<std::string> auto_share_rooms(AppState& st) {
  auto db = st.db.lock();
  auto rooms = db::auto_share_rooms(*db);
  return rooms ? std::move(*rooms) : std::vector<std::string>();  // no rooms for this change; not reported
}

Status record_play(AppState& st, int64_t id) {
  auto db = st.db.lock();
  return db::record_play(*db, id);
}

// The work of one track change, before its event is pushed.
void track_change(AppState& st, const QueueTrack& t) {
  *st.now_playing.lock() = player::clone_queue_track(t);

  auto rooms = auto_share_rooms(st);
  if (!rooms.empty()) {
    const int64_t now = unix_ms();
    std::vector<std::string> due;
    {
      auto last = st.soulseek.room_share_last_post.lock();
      for (auto& room : rooms) {
        auto it = last->find(room);
        // A time later than now counts as no time elapsed.
        if (it != last->end() && std::max<int64_t>(0, now - it->second) < kRoomPostIntervalMs) continue;
        (*last)[room] = now;  // stored before anything is sent
        due.push_back(room);
      }
    }
    if (!due.empty()) st.wiring.room_share(std::move(due), room_share_text(t));
  }

  st.wiring.lastfm_track_change(t);
  st.wiring.party_track_changed(t.id);

  if (auto r = record_play(st, t.id); !r) {
    Error e = std::move(r).error().context("recording play");
    log::warn(kLogTarget, "record_play failed: " + e.message());
  }
}

}  // namespace

double scrobble_threshold(double d) noexcept {
  return std::min(std::max(0.5 * d, 30.0), 240.0);
}

std::string room_share_text(const QueueTrack& t) {
  if (!t.title) return "[now playing] unknown track";
  if (!t.artist) return "[now playing] " + *t.title;
  if (!t.album) return "[now playing] " + *t.title + " \u2014 " + *t.artist;
  return "[now playing] " + *t.title + " \u2014 " + *t.artist + " (" + *t.album + ")";
}

void prepare_player(AppState& st) {
  // Only for a library with something to play: a start with nothing to play stays as small as it began.
  bool any = false;
  {
    auto db = st.db.lock();
    auto found = db::has_tracks(*db);
    any = found && *found;
  }
  if (!any) return;
  std::shared_ptr<player::OutputDevice> device = st.player.lock()->engine.device();
  player::prepare_decoding();
  if (device) device->prepare();
}

std::optional<std::chrono::milliseconds> monitor_track_end(AppState& st) {
  auto pl = st.player.lock();
  player::controller_advance(*pl);
  return player::controller_time_to_end(*pl);
}

void monitor_tick(AppState& st, player::PlayerEventChannel& rx) {
  {
    auto pl = st.player.lock();
    // A. The player's own step.
    player::controller_tick(*pl);

    // B. Scrobble check: armed by a track change, fired once the played time reaches the threshold.
    st.wiring.lastfm_tick(pl->engine.position(), pl->duration_secs);

    // C. Hosted parties broadcast their position every 20 ticks.
    std::vector<std::pair<std::string, std::string>> hosted;
    {
      auto pr = st.parties.lock();
      pr->sync_ticks += 1;
      if (pr->sync_ticks % 20 == 0)
        for (const auto& [room, party] : pr->rooms)
          if (party.is_host) hosted.emplace_back(room, party.party_id);
    }
    if (!hosted.empty()) {
      const double pos = pl->engine.position();
      for (auto& [room, id] : hosted) {
        {
          auto pr = st.parties.lock();
          auto it = pr->parties.find(id);
          if (it != pr->parties.end() && !it->second.playing) continue;
        }
        st.wiring.party_position(room, id, pos);
      }
    }
  }  // D. The player lock is released here.

  // E. Event pump.
  for (auto& ev : rx.drain()) {
    if (auto* tc = std::get_if<player::PlayerEvent::TrackChanged>(&ev.v)) track_change(st, tc->track);
    if (std::holds_alternative<player::PlayerEvent::QueueEnded>(ev.v)) st.wiring.party_queue_ended();
    st.wiring.emit(event::kPlayer, player::player_event_payload(ev));
  }
}

}  // namespace tb::app
