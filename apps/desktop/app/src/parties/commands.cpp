// The party commands: start, join, leave and end a party, read a room's party, edit a hosted party's
// queue and play, pause and seek it for the room.
#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/library.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kAnnouncement = "[party] A listening party just started — join to listen along.";

// A copy taken under the lock. The party may end once the lock is released, so commands look it up
// again by id before changing it.
struct RoomLookup {
  std::string party_id;
  bool is_host = false;
};

// An empty party id marks a join still waiting for a party, which counts as no party for the
// commands that use this.
Result<RoomLookup> look_up_room(AppState& st, const std::string& room) {
  auto pr = st.parties.lock();
  auto it = pr->rooms.find(room);
  if (it == pr->rooms.end() || it->second.party_id.empty()) return Error("no party in this room");
  return RoomLookup{it->second.party_id, it->second.is_host};
}

// Drops the room's party and tells the room it ended; nothing when the room has none.
void end_party(const PartyCtx& ctx, const std::string& room) {
  std::string id;
  {
    auto pr = ctx.st->parties.lock();
    auto it = pr->rooms.find(room);
    if (it == pr->rooms.end()) return;
    // The id is copied out before the erase destroys the entry holding it. Both maps are changed
    // under one lock, so no reader sees a room that points to a dropped party.
    id = it->second.party_id;
    pr->rooms.erase(it);
    pr->parties.erase(id);
  }
  if (id.empty()) return;  // only a join waiting for a party: nothing to end
  // The task can run after the caller has returned, so it captures copies and not the reference.
  PartyCtx c = ctx;
  ctx.rt.spawn([c, room, id] { party_send(c, room, party::End{id}); });
}

}  // namespace

// Milliseconds become seconds, the unit of party positions: 215500 gives 215.5. A missing artist
// or album becomes empty text.
PartyTrack party_track_of(const db::Track& t) {
  return PartyTrack{t.title, t.artist.value_or(""), t.album.value_or(""),
                    static_cast<double>(t.duration_ms) / 1000.0, t.id};
}

// Checks the entry count and the length of the sync message as it would be with the entry added,
// because a new entry is sent to the room with the whole queue. The state itself is not changed;
// callers here hold the parties lock while they pass a stored one.
bool queue_has_room(const PartyState& s, const PartyTrack& entry) {
  if (s.queue.size() >= kPartyMaxQueue) return false;
  party::Sync next{s.id, s.queue, s.index, s.position, s.playing};
  next.queue.push_back(entry);
  return serialize_party_message(next).size() <= kPartyMaxText;
}

// Records the party first, then tells the room and the interface. The messages are built from the
// local copy, so the lock is not held while they are sent.
Status party_start(const PartyCtx& ctx, const std::string& room) {
  PartyState s;
  s.id = new_party_id();
  s.host = current_slsk_username(*ctx.st);
  s.is_host = true;
  {
    auto pr = ctx.st->parties.lock();
    // One party per room: the one started before here is dropped.
    if (auto it = pr->rooms.find(room); it != pr->rooms.end()) pr->parties.erase(it->second.party_id);
    // Replaces whatever the room had, including a join that was waiting for a party.
    pr->rooms[room] = RoomParty{s.id, true, false};
    pr->parties[s.id] = s;
  }
  party_send(ctx, room, party::Create{s.id, s.host});
  emit_party_update(*ctx.st, room, &s);
  // Without a client the chat announcement is left out, and the start still succeeds.
  if (auto client = require_slsk_client(*ctx.st))
    (void)slsk::send_room_message(*client, room, std::string(kAnnouncement));
  return {};
}

// Three cases: an unknown room is marked to follow the next party, a room with a guest's party is
// followed now, and a room hosted here keeps its state. Playback is applied only when the party is
// already known.
Status party_join(const PartyCtx& ctx, const std::string& room) {
  const std::string me = current_slsk_username(*ctx.st);
  std::optional<PartyState> copy;
  {
    auto pr = ctx.st->parties.lock();
    auto it = pr->rooms.find(room);
    if (it == pr->rooms.end()) {
      // No party known here yet: the next one the room announces is followed.
      pr->rooms[room] = RoomParty{"", false, true};
    } else if (!it->second.is_host) {
      it->second.following = true;
      // A join that is already waiting has an empty id, finds no party here and leaves the copy
      // unset.
      if (auto p = pr->parties.find(it->second.party_id); p != pr->parties.end()) {
        p->second.following = true;
        copy = p->second;
      }
    }
  }
  // The id is left empty, as the room's party may not be known here yet.
  party_send(ctx, room, party::Join{"", me});
  if (copy) {
    emit_party_update(*ctx.st, room, &*copy);
    apply_party_playback(ctx, *copy);
  }
  return {};
}

// For the host, leaving ends the party for the room. A guest drops the local state and tells the
// room in a spawned task, so this Sync command does not send the message itself.
Status party_leave(const PartyCtx& ctx, const std::string& room) {
  const std::string me = current_slsk_username(*ctx.st);
  std::string id;
  {
    auto pr = ctx.st->parties.lock();
    if (auto it = pr->rooms.find(room); it != pr->rooms.end()) id = it->second.party_id;
  }
  bool hosting = false;
  {
    auto pr = ctx.st->parties.lock();
    auto it = pr->rooms.find(room);
    // The lock was released in between, so the id is compared again: a party that replaced the
    // first one must not be ended by this call.
    hosting = it != pr->rooms.end() && it->second.is_host && it->second.party_id == id;
  }
  if (hosting) {
    end_party(ctx, room);
    return {};
  }
  {
    auto pr = ctx.st->parties.lock();
    // This also removes a waiting join, so a later party in the room is no longer followed because
    // of it.
    pr->rooms.erase(room);
    pr->parties.erase(id);
  }
  PartyCtx c = ctx;
  ctx.rt.spawn([c, room, id, me] { party_send(c, room, party::Leave{id, me}); });
  return {};
}

Status party_end(const PartyCtx& ctx, const std::string& room) {
  end_party(ctx, room);
  return {};
}

std::vector<std::string> parties_active(AppState& st) {
  std::vector<std::string> out;
  auto pr = st.parties.lock();
  // Rooms where a join still waits for a party have an empty id and are left out.
  for (const auto& [room, rp] : pr->rooms)
    if (!rp.party_id.empty()) out.push_back(room);
  return out;
}

// Answers JSON null when there is no party, and also for a waiting join, whose empty id finds
// none.
Json party_status(AppState& st, const std::string& room) {
  std::optional<PartyState> copy;
  {
    auto pr = st.parties.lock();
    auto it = pr->rooms.find(room);
    if (it == pr->rooms.end()) return nullptr;
    auto p = pr->parties.find(it->second.party_id);
    if (p == pr->parties.end()) return nullptr;
    copy = p->second;
  }
  // Called after the parties lock has ended, because it takes the player lock. Where this code
  // holds both, the player is locked first; the reverse order could deadlock.
  live_party_position(st, *copy);
  return to_json(*copy);
}

// Changes the given copy, not the stored party. A guest's party, a paused one and one without a
// valid current entry keep the recorded position.
void live_party_position(AppState& st, PartyState& s) {
  // The recorded position is where the last play or seek put a hosted party; while it plays, the host's
  // player is where it is now.
  if (!s.is_host || !s.playing || !s.index || *s.index >= s.queue.size()) return;
  // If the player is on a track other than the party's current entry, its position says nothing
  // about the party and the recorded one stays.
  auto pl = st.player.lock();
  if (pl->playing() && is_current(*pl, s.queue[*s.index].track_id))
    s.position = clamp_party_position(s, pl->engine.position());
}

// Brings hosted parties into line with a track change in the host's player. It reads the track,
// updates the parties under the player and parties locks while collecting what to tell, and sends
// after both are released.
void party_host_track_changed(const PartyCtx& ctx, int64_t track_id) {
  {
    // A first look that spares the database read when nothing is hosted here.
    auto pr = ctx.st->parties.lock();
    bool hosting = false;
    for (const auto& [room, rp] : pr->rooms) hosting |= rp.is_host;
    if (!hosting) return;
  }
  // The entry a track from outside the party's queue becomes, read before any lock is taken.
  std::optional<PartyTrack> outside;
  {
    auto db = ctx.st->db.lock();
    auto r = db::get_track(*db, track_id);
    if (r && *r) outside = party_track_of(**r);
  }
  // Holds a copy of the state, so the messages describe the moment of the change even if the party
  // moves on before they are sent.
  struct Told {
    std::string room;
    PartyState state;
    bool appended = false;
  };
  std::vector<Told> told;
  {
    auto pl = ctx.st->player.lock();
    // The player is asked again because it may have changed track since the event; a late event
    // must not set the room back.
    if (!is_current(*pl, track_id) || pl->state() != player::PlaybackState::Playing) return;  // moved on
    const double at = pl->engine.position();
    auto pr = ctx.st->parties.lock();
    for (auto& [room, rp] : pr->rooms) {
      if (!rp.is_host) continue;
      auto p = pr->parties.find(rp.party_id);
      if (p == pr->parties.end()) continue;
      // party_play leaves this mark for a change it announces itself. The mark is cleared whether
      // it matches or not, so it covers one track change and cannot hide a later one.
      const bool own = rp.started_track == track_id;
      rp.started_track.reset();
      if (own) continue;
      PartyState& s = p->second;
      // The entry after the current one first (the player moved on by itself or by Next), else the first
      // entry of that track.
      std::optional<uint64_t> found;
      // With four entries and index 2, the search visits 3, 0, 1, 2, so the current entry comes
      // last. For tracks 7, 9, 7 with index 0, a change to track 7 finds entry 2, not entry 0.
      const uint64_t from = s.index ? *s.index + 1 : 0;
      for (uint64_t i = 0; i < s.queue.size() && !found; ++i) {
        // An empty queue never enters the loop, so the remainder is not taken by zero.
        const uint64_t j = (from + i) % s.queue.size();
        if (s.queue[j].track_id == track_id) found = j;
      }
      bool appended = false;
      // If the track is not in the library or the queue has no room for it, the party stays
      // unchanged and the room is told nothing.
      if (!found) {
        // A track from outside the party's queue joins it, or the room could not follow it.
        if (!outside || !queue_has_room(s, *outside)) continue;
        s.queue.push_back(*outside);
        found = s.queue.size() - 1;
        appended = true;
      }
      s.index = found;
      s.playing = true;
      s.position = clamp_party_position(s, at);
      told.push_back(Told{room, s, appended});
    }
  }
  // Both locks have ended by now, so sending does not hold up the player or other party commands.
  for (const Told& t : told) {
    // A new entry reaches the room with the whole queue; a sync is followed as a play is.
    if (t.appended)
      party_broadcast_sync(ctx, t.room, t.state);
    else
      party_send(ctx, t.room, party::Play{t.state.id, *t.state.index, t.state.position});
    emit_party_update(*ctx.st, t.room, &t.state);
  }
}

// A guest's add is a request: it goes to the room and the local queue stays as it is. The host
// appends the entry and sends the whole queue.
Status party_add(const PartyCtx& ctx, const std::string& room, int64_t track_id) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  std::optional<db::Track> track;
  {
    auto db = ctx.st->db.lock();
    auto t = db::get_track(*db, track_id);
    // Two different outcomes: a failed query passes on its own error, while an empty result means
    // the track does not exist.
    if (!t) return std::move(t).error();
    if (!*t) return Error("track not found");
    track = std::move(**t);
  }
  const PartyTrack entry = party_track_of(*track);
  // Receivers refuse longer texts, so such an entry could never reach the room.
  if (entry.title.size() > kPartyMaxField || entry.artist.size() > kPartyMaxField ||
      entry.album.size() > kPartyMaxField)
    return Error("track tags too long for a party");
  if (!rl.is_host) {
    party_send(ctx, room, party::AddReq{rl.party_id, entry});
    return {};
  }
  PartyState copy;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(rl.party_id);
    // The party can have ended while the database was read, hence the second lookup.
    if (p == pr->parties.end()) return Error("party vanished");
    if (!queue_has_room(p->second, entry)) return Error("the party queue is full");
    p->second.queue.push_back(entry);
    copy = p->second;
  }
  party_broadcast_sync(ctx, room, copy);
  emit_party_update(*ctx.st, room, &copy);
  return {};
}

// An index past the end removes nothing, but the current state is still sent and shown.
Status party_remove(const PartyCtx& ctx, const std::string& room, uint64_t index) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  if (!rl.is_host) return Error("only the host can remove tracks");
  PartyState copy;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(rl.party_id);
    if (p == pr->parties.end()) return Error("party vanished");
    PartyState& s = p->second;
    if (index < s.queue.size()) {
      s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(index));
      // Keeps the index on its entry: with index 3, removing entry 1 gives 2. Removing entry 3
      // itself also gives 2, so the search in party_host_track_changed, which starts one past the
      // index, begins with the entry that followed. At 0 the index stays.
      if (s.index && *s.index >= index && *s.index > 0) *s.index -= 1;
    }
    copy = s;
  }
  party_broadcast_sync(ctx, room, copy);
  emit_party_update(*ctx.st, room, &copy);
  return {};
}

// The target is the entry's final index. Moving 0 to 2 in A, B, C, D takes A out, leaving B, C, D,
// and inserts it at 2, giving B, C, A, D.
Status party_move(const PartyCtx& ctx, const std::string& room, uint64_t from, uint64_t to) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  if (!rl.is_host) return Error("only the host can reorder the party queue");
  PartyState copy;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(rl.party_id);
    if (p == pr->parties.end()) return Error("party vanished");
    PartyState& s = p->second;
    if (from >= s.queue.size() || to >= s.queue.size()) return Error("queue index out of range");
    // The current entry is remembered by its track id, since a move can shift its index; it is
    // looked up again afterwards.
    std::optional<int64_t> current;
    if (s.index && *s.index < s.queue.size()) current = s.queue[*s.index].track_id;
    // The entry is moved out before the erase, which would otherwise destroy it. After the erase
    // the largest allowed target is the end of the queue, a valid place to insert.
    PartyTrack moved = std::move(s.queue[from]);
    s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(from));
    s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    s.index.reset();
    if (current) {
      auto it = std::find_if(s.queue.begin(), s.queue.end(),
                             [&](const PartyTrack& t) { return t.track_id == *current; });
      if (it != s.queue.end()) s.index = static_cast<uint64_t>(it - s.queue.begin());
    }
    copy = s;
  }
  party_broadcast_sync(ctx, room, copy);
  emit_party_update(*ctx.st, room, &copy);
  return {};
}

namespace {

// Resume of a paused party: its current entry, paused on the host's player, plays on from where it
// paused, for the room too. Answers false when the party is not paused on that entry.
bool resume_paused(const PartyCtx& ctx, const std::string& party_id, uint64_t index, double* position) {
  // The player lock is held to the end, so the track cannot change between the check and the
  // resume. The parties lock is taken inside it, in the order used throughout.
  auto pl = ctx.st->player.lock();
  if (pl->state() != player::PlaybackState::Paused) return false;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(party_id);
    if (p == pr->parties.end()) return false;
    const PartyState& s = p->second;
    // An unset index compares as different from any number, so a party without a current entry is
    // not resumed.
    if (s.playing || s.index != index || index >= s.queue.size() || !is_current(*pl, s.queue[index].track_id))
      return false;
  }
  if (!player::controller_resume(*pl)) return false;
  const double at = pl->engine.position();
  auto pr = ctx.st->parties.lock();
  // Looked up anew because the parties lock was released during the resume.
  auto p = pr->parties.find(party_id);
  if (p == pr->parties.end()) return false;
  p->second.playing = true;
  // The same clamped value is stored and handed back, so the room is told the position that was
  // recorded.
  p->second.position = *position = clamp_party_position(p->second, at);
  return true;
}

}  // namespace

// Continues a paused entry where it stopped, or else starts the entry at 0. A fresh start records
// the index, builds the playable list, marks the change as its own, starts the player and only
// then tells the room.
Status party_play(const PartyCtx& ctx, const std::string& room, uint64_t index) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  if (!rl.is_host) return Error("only the host controls playback");
  // The index must be the paused entry's own; choosing another entry while paused takes the fresh
  // start below.
  if (double at = 0.0; resume_paused(ctx, rl.party_id, index, &at)) {
    std::optional<PartyState> copy;
    {
      auto pr = ctx.st->parties.lock();
      if (auto p = pr->parties.find(rl.party_id); p != pr->parties.end()) copy = p->second;
    }
    if (!copy) return Error("party vanished");
    party_send(ctx, room, party::Play{rl.party_id, index, at});
    emit_party_update(*ctx.st, room, &*copy);
    return {};
  }
  std::vector<int64_t> ids;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(rl.party_id);
    if (p == pr->parties.end()) return Error("party vanished");
    p->second.index = index;
    p->second.position = 0.0;
    // The ids are copied so the library can be read without holding the parties lock.
    for (const auto& t : p->second.queue) ids.push_back(t.track_id);
  }
  // Entries whose track is gone from the library are left out; the chosen entry is the one that starts,
  // wherever the gaps put it.
  std::vector<int64_t> present;
  std::optional<size_t> start;
  {
    auto db = ctx.st->db.lock();
    // With ids 5, 6, 7, 8, index 2 and track 6 gone, the list is 5, 7, 8 and start is 1. Start
    // stays unset when the chosen track is gone or the index is past the end.
    for (size_t i = 0; i < ids.size(); ++i) {
      auto t = db::get_track(*db, ids[i]);
      if (!t) return std::move(t).error();
      if (!*t) continue;
      if (i == index) start = present.size();
      present.push_back(ids[i]);
    }
  }
  if (start) {
    // The player's change to this track is this command's own: the room hears of it here.
    auto pr = ctx.st->parties.lock();
    // Must be set before the player starts, or party_host_track_changed could see the new track
    // without the mark and announce it a second time.
    if (auto it = pr->rooms.find(room); it != pr->rooms.end()) it->second.started_track = present[*start];
  }
  Status played = start ? play_track_ids(*ctx.st, present, *start)
                        : Status(Error("no track at index " + std::to_string(index)));
  if (!played) {
    // Not playing: otherwise the position tick would keep telling the room a position nobody plays.
    auto pr = ctx.st->parties.lock();
    if (auto p = pr->parties.find(rl.party_id); p != pr->parties.end()) p->second.playing = false;
    return played;
  }
  PartyState copy;
  {
    auto pr = ctx.st->parties.lock();
    auto p = pr->parties.find(rl.party_id);
    if (p == pr->parties.end()) return Error("party vanished");
    // Set only after the player has accepted the list, so a failed start is never announced as
    // playing.
    p->second.playing = true;
    copy = p->second;
  }
  party_send(ctx, room, party::Play{rl.party_id, index, 0.0});
  emit_party_update(*ctx.st, room, &copy);
  return {};
}

// Pauses the host's player first and then records and sends the position where it stopped.
Status party_pause(const PartyCtx& ctx, const std::string& room) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  if (!rl.is_host) return Error("only the host controls playback");
  double p = 0.0;
  {
    auto pl = ctx.st->player.lock();
    player::controller_pause(*pl);
    // Read after the pause and under the same player lock, so it is the place where playback
    // stands still.
    p = pl->engine.position();
    auto pr = ctx.st->parties.lock();
    auto it = pr->parties.find(rl.party_id);
    if (it == pr->parties.end()) return Error("party vanished");
    it->second.playing = false;
    it->second.position = p;
  }
  party_send(ctx, room, party::Pause{rl.party_id, p});
  std::optional<PartyState> copy;
  {
    // Copied again after sending, so the interface gets the state as it is now, or no update if
    // the party has ended.
    auto pr = ctx.st->parties.lock();
    if (auto it = pr->parties.find(rl.party_id); it != pr->parties.end()) copy = it->second;
  }
  if (copy) emit_party_update(*ctx.st, room, &*copy);
  return {};
}

// Marks hosted parties that were playing as paused once the player has run out of tracks. Messages
// are collected under the locks and sent after them.
void party_host_queue_ended(const PartyCtx& ctx) {
  std::vector<std::pair<std::string, party::Pause>> paused;  // room, message
  {
    auto pl = ctx.st->player.lock();
    if (pl->state() == player::PlaybackState::Playing) return;  // a new play came first
    const double stopped_at = pl->engine.position();
    auto pr = ctx.st->parties.lock();
    for (const auto& [room, rp] : pr->rooms) {
      if (!rp.is_host) continue;
      auto it = pr->parties.find(rp.party_id);
      // Parties already paused are passed over, so the room gets no second pause.
      if (it == pr->parties.end() || !it->second.playing) continue;
      PartyState& s = it->second;
      // The last track played to its end: that is where a guest still playing it should stop.
      const bool known = s.index && *s.index < s.queue.size() && s.queue[*s.index].duration > 0.0;
      s.playing = false;
      // If the current entry lasts 215.5 seconds, the room is paused at 215.5 wherever the player
      // reports it stopped. With no valid entry or no known duration, the player's own position is
      // used.
      s.position = clamp_party_position(s, known ? s.queue[*s.index].duration : stopped_at);
      paused.emplace_back(room, party::Pause{rp.party_id, s.position});
    }
  }
  for (const auto& [room, m] : paused) {
    party_send(ctx, room, m);
    std::optional<PartyState> copy;
    {
      auto pr = ctx.st->parties.lock();
      if (auto it = pr->parties.find(m.id); it != pr->parties.end()) copy = it->second;
    }
    if (copy) emit_party_update(*ctx.st, room, &*copy);
  }
}

// Sets the party's recorded position and the player to the same clamped value and then tells the
// room.
Status party_seek(const PartyCtx& ctx, const std::string& room, double position) {
  TB_TRY_ASSIGN(RoomLookup rl, look_up_room(*ctx.st, room));
  if (!rl.is_host) return Error("only the host controls playback");
  // NaN, infinities and negative values become 0, so none of them reaches the player or the room.
  double pos = std::isfinite(position) && position > 0.0 ? position : 0.0;
  {
    auto pl = ctx.st->player.lock();
    auto pr = ctx.st->parties.lock();
    if (auto it = pr->parties.find(rl.party_id); it != pr->parties.end()) {
      pos = clamp_party_position(it->second, pos);
      it->second.position = pos;
    }
    // The parties lock is given up before the seek so that party readers need not wait for the
    // engine. The player lock stays, which keeps the track from changing in between.
    pr.unlock();
    (void)pl->engine.seek(pos);
  }
  party_send(ctx, room, party::Seek{rl.party_id, pos});
  return {};
}

namespace {

// Turns a function that takes a PartyCtx into one that takes the app handle. The function is a
// template argument, so the wrappers below differ only in name and arguments; without state the
// error is returned and the function is not called.
template <auto F, typename... A>
Status through_app(shell::App& app, const char* name, A&&... a) {
  TB_TRY_ASSIGN(auto st, require_state(app, name));
  return F(party_ctx(app, std::move(st)), std::forward<A>(a)...);
}

Status cmd_party_start(shell::App& app, std::string room) {
  return through_app<party_start>(app, "party_start", room);
}
Status cmd_party_join(shell::App& app, std::string room) {
  return through_app<party_join>(app, "party_join", room);
}
Status cmd_party_leave(shell::App& app, std::string room) {
  return through_app<party_leave>(app, "party_leave", room);
}
Status cmd_party_end(shell::App& app, std::string room) {
  return through_app<party_end>(app, "party_end", room);
}
// This and party_status return data and need just the state, so they do not use through_app.
Result<std::vector<std::string>> cmd_parties_active(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "parties_active"));
  return parties_active(*st);
}
Result<Json> cmd_party_status(shell::App& app, std::string room) {
  TB_TRY_ASSIGN(auto st, require_state(app, "party_status"));
  return party_status(*st, room);
}
Status cmd_party_add(shell::App& app, std::string room, int64_t track_id) {
  return through_app<party_add>(app, "party_add", room, track_id);
}
Status cmd_party_remove(shell::App& app, std::string room, uint64_t index) {
  return through_app<party_remove>(app, "party_remove", room, index);
}
Status cmd_party_move(shell::App& app, std::string room, uint64_t from, uint64_t to) {
  return through_app<party_move>(app, "party_move", room, from, to);
}
Status cmd_party_play(shell::App& app, std::string room, uint64_t index) {
  return through_app<party_play>(app, "party_play", room, index);
}
Status cmd_party_pause(shell::App& app, std::string room) {
  return through_app<party_pause>(app, "party_pause", room);
}
Status cmd_party_seek(shell::App& app, std::string room, double position) {
  return through_app<party_seek>(app, "party_seek", room, position);
}

}  // namespace

std::span<const Command> parties_commands() {
  using namespace cmd;
  // Static because the returned span refers to it after the call. The descriptors after Handle{}
  // stand in the order of the wrapper's parameters, so a changed signature needs its entry changed
  // too. The two reading commands and party_leave are Sync, the others Async.
  static const Command k[] = {
      command<cmd_parties_active>("parties_active", Exec::Sync, Owner::parties, Handle{}),
      command<cmd_party_add>("party_add", Exec::Async, Owner::parties, Handle{}, Text{"room"},
                             Integer{"trackId"}),
      command<cmd_party_end>("party_end", Exec::Async, Owner::parties, Handle{}, Text{"room"}),
      command<cmd_party_join>("party_join", Exec::Async, Owner::parties, Handle{}, Text{"room"}),
      command<cmd_party_leave>("party_leave", Exec::Sync, Owner::parties, Handle{}, Text{"room"}),
      command<cmd_party_move>("party_move", Exec::Async, Owner::parties, Handle{}, Text{"room"},
                              Index{"from"}, Index{"to"}),
      command<cmd_party_pause>("party_pause", Exec::Async, Owner::parties, Handle{}, Text{"room"}),
      command<cmd_party_play>("party_play", Exec::Async, Owner::parties, Handle{}, Text{"room"},
                              Index{"index"}),
      command<cmd_party_remove>("party_remove", Exec::Async, Owner::parties, Handle{}, Text{"room"},
                                Index{"index"}),
      command<cmd_party_seek>("party_seek", Exec::Async, Owner::parties, Handle{}, Text{"room"},
                              Real{"position"}),
      command<cmd_party_start>("party_start", Exec::Async, Owner::parties, Handle{}, Text{"room"}),
      command<cmd_party_status>("party_status", Exec::Sync, Owner::parties, Handle{}, Text{"room"}),
  };
  return k;
}

}  // namespace tb::app
