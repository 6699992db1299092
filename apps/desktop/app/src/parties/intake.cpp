// Incoming party messages. Anyone in a room can post one, so each is applied only to the party the room
// names, only from that party's recorded host (guests may join, leave and ask for tracks of a party this
// user hosts), and the player moves only for a party this user follows.
#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/library.hpp"

namespace tb::app {

namespace {

// Further apart than this, a playing follower is moved to the host's reported position.
constexpr double kPositionDrift = 3.0;

// What one message sees of the registry: the state of the party the room names, when that party has the
// message's id.
PartyState* named_party(PartyRegistry& pr, const std::string& room, const std::string& id) {
  auto it = pr.rooms.find(room);
  if (it == pr.rooms.end() || it->second.party_id != id) return nullptr;
  auto p = pr.parties.find(id);
  return p == pr.parties.end() ? nullptr : &p->second;
}

bool named_elsewhere(const PartyRegistry& pr, const std::string& room, const std::string& id) {
  for (const auto& [r, rp] : pr.rooms)
    if (r != room && rp.party_id == id) return true;
  return false;
}

// Registers `id` as the room's party, hosted by `sender`, dropping whatever party the room named before.
PartyState& register_followed(PartyRegistry& pr, const std::string& room, const std::string& id,
                              const std::string& sender, bool following) {
  if (auto it = pr.rooms.find(room); it != pr.rooms.end() && it->second.party_id != id)
    pr.parties.erase(it->second.party_id);
  pr.rooms[room] = RoomParty{id, false, following};
  PartyState s;
  s.id = id;
  s.host = sender;
  s.following = following;
  return pr.parties[id] = std::move(s);
}

// The host's own messages come back from the room. Its registry changed when the command ran, and an
// echo of an older change would undo a newer one (a track added between a sync and its echo).
bool own_echo(const PartyRegistry& pr, const std::string& room, bool own) {
  auto it = pr.rooms.find(room);
  return own && it != pr.rooms.end() && it->second.is_host;
}

bool following_room(const PartyRegistry& pr, const std::string& room) {
  auto it = pr.rooms.find(room);
  return it != pr.rooms.end() && it->second.following && !it->second.is_host;
}

// Accepts one more add request from `sender` unless it sent kAddRequestsPerMinute in the last minute.
bool take_add_request(PartyRegistry& pr, const std::string& sender, int64_t now) {
  for (auto it = pr.add_requests.begin(); it != pr.add_requests.end();) {
    auto& times = it->second;
    while (!times.empty() && (now - times.front() >= 60'000 || now < times.front())) times.pop_front();
    it = times.empty() ? pr.add_requests.erase(it) : std::next(it);
  }
  auto it = pr.add_requests.find(sender);
  if (it == pr.add_requests.end()) {
    if (pr.add_requests.size() >= kAddRequestSenders) return false;
    it = pr.add_requests.emplace(sender, std::deque<int64_t>{}).first;
  }
  if (it->second.size() >= kAddRequestsPerMinute) return false;
  it->second.push_back(now);
  return true;
}

struct Incoming {
  const PartyCtx& ctx;
  const std::string& room;
  const std::string& sender;
  bool own;

  AppState& st() const { return *ctx.st; }
  void emit(const PartyState& s) const { emit_party_update(st(), room, &s); }

  void operator()(const party::Create& m) const {
    if (own || m.id.empty()) return;
    std::optional<PartyState> copy;
    {
      auto pr = st().parties.lock();
      bool keep_following = false;
      if (auto it = pr->rooms.find(room); it != pr->rooms.end()) {
        const RoomParty& rp = it->second;
        if (rp.is_host) return;  // a party this user hosts is never displaced
        auto p = pr->parties.find(rp.party_id);
        const bool same_host = p != pr->parties.end() && p->second.host == sender;
        if (rp.party_id == m.id && p != pr->parties.end() && !same_host) return;
        if (rp.following && !rp.party_id.empty() && !same_host) return;  // nor a followed one by a stranger
        keep_following = rp.following && (rp.party_id.empty() || same_host);
      }
      if (named_elsewhere(*pr, room, m.id)) return;
      copy = register_followed(*pr, room, m.id, sender, keep_following);
    }
    emit(*copy);
  }

  void operator()(const party::Join& m) const { members(m.member, true); }
  void operator()(const party::Leave& m) const { members(m.member, false); }

  void members(const std::string& member, bool join) const {
    if (member != sender) return;
    std::optional<PartyState> copy;
    {
      auto pr = st().parties.lock();
      auto it = pr->rooms.find(room);
      if (it == pr->rooms.end() || !it->second.is_host) return;
      auto p = pr->parties.find(it->second.party_id);
      if (p == pr->parties.end()) return;
      auto& list = p->second.members;
      if (join) {
        if (std::find(list.begin(), list.end(), member) == list.end()) list.push_back(member);
      } else {
        std::erase(list, member);
      }
      copy = p->second;
    }
    emit(*copy);
  }

  void operator()(const party::AddReq& m) const {
    {
      auto pr = st().parties.lock();
      auto it = pr->rooms.find(room);
      if (it == pr->rooms.end() || !it->second.is_host || it->second.party_id != m.id) return;
      if (!pr->parties.contains(m.id)) return;
      if (!take_add_request(*pr, sender, static_cast<int64_t>(unix_ms_now()))) return;
    }
    // The guest's track_id names a track of the guest's library: the host plays its own copy, found by
    // title and artist, or nothing.
    auto found = find_party_track(st(), m.track.title, m.track.artist);
    if (!found || !*found) return;
    std::optional<db::Track> track;
    {
      auto db = st().db.lock();
      auto t = db::get_track(*db, **found);
      if (!t || !*t) return;
      track = std::move(**t);
    }
    const PartyTrack entry = party_track_of(*track);
    std::optional<PartyState> copy;
    {
      auto pr = st().parties.lock();
      PartyState* s = named_party(*pr, room, m.id);
      if (!s || !pr->rooms[room].is_host || !queue_has_room(*s, entry)) return;
      s->queue.push_back(entry);
      copy = *s;
    }
    PartyCtx c = ctx;
    ctx.rt.spawn([c, room = room, s = *copy] { party_broadcast_sync(c, room, s); });
    emit(*copy);
  }

  void operator()(party::Sync& m) const {
    if (m.id.empty()) return;
    std::optional<PartyState> copy;
    bool follow = false;
    {
      auto pr = st().parties.lock();
      if (own_echo(*pr, room, own)) return;
      PartyState* s = named_party(*pr, room, m.id);
      if (s) {
        if (s->host != sender) return;
      } else {
        // A party not yet known here (its create was missed) is taken only into a room that names none,
        // or that the user joined before any party of it was known.
        auto it = pr->rooms.find(room);
        if (it != pr->rooms.end() && (it->second.is_host || !it->second.party_id.empty())) return;
        if (named_elsewhere(*pr, room, m.id)) return;
        const bool following = it != pr->rooms.end() && it->second.following;
        s = &register_followed(*pr, room, m.id, sender, following);
      }
      s->queue = std::move(m.queue);
      s->index = m.index;
      s->playing = m.playing;
      s->position = clamp_party_position(*s, m.position);
      copy = *s;
      follow = following_room(*pr, room);
    }
    emit(*copy);
    if (!own && follow) apply_party_playback(ctx, *copy);
  }

  // Applies the host's change to the party the room names, unless the message is the user's own echo or
  // does not come from that party's host; answers the party as changed and whether the user follows it.
  template <typename Change>
  std::optional<std::pair<PartyState, bool>> change_from_host(const std::string& id, Change&& change) const {
    auto pr = st().parties.lock();
    if (own_echo(*pr, room, own)) return std::nullopt;
    PartyState* s = named_party(*pr, room, id);
    if (!s || s->host != sender) return std::nullopt;
    change(*s);
    return std::pair{*s, following_room(*pr, room)};
  }

  void operator()(const party::Play& m) const {
    auto seen = change_from_host(m.id, [&](PartyState& s) {
      s.index = m.index;
      s.playing = true;
      s.position = clamp_party_position(s, m.position);
    });
    if (!seen) return;
    emit(seen->first);
    if (!own && seen->second) apply_party_playback(ctx, seen->first);
  }

  // The party as the host reported it, when the message comes from the host of the party the room names.
  std::optional<std::pair<PartyState, bool>> from_host(const std::string& id) const {
    auto pr = st().parties.lock();
    PartyState* s = named_party(*pr, room, id);
    if (!s || s->host != sender) return std::nullopt;
    return std::pair{*s, following_room(*pr, room)};
  }

  void operator()(const party::Pause& m) const {
    auto seen = change_from_host(m.id, [&](PartyState& s) {
      s.playing = false;
      s.position = clamp_party_position(s, m.position);
    });
    if (!seen) return;
    std::optional<PartyState> copy;
    if (!own && seen->second) {
      auto local = local_party_track(st(), seen->first);
      auto pl = st().player.lock();
      if (local && is_current(*pl, *local)) player::controller_pause(*pl);
    }
    {
      auto pr = st().parties.lock();
      PartyState* s = named_party(*pr, room, m.id);
      if (!s) return;
      copy = *s;
    }
    emit(*copy);
  }

  void operator()(const party::Seek& m) const {
    if (own) return;
    auto seen = from_host(m.id);
    if (!seen) return;
    const double pos = clamp_party_position(seen->first, m.position);
    std::optional<int64_t> local;
    if (seen->second) local = local_party_track(st(), seen->first);
    auto pl = st().player.lock();
    if (local && is_current(*pl, *local) && pl->engine.position() > 0.0) (void)pl->engine.seek(pos);
    auto pr = st().parties.lock();
    PartyState* s = named_party(*pr, room, m.id);
    if (!s) return;
    s->position = pos;
    emit(*s);
  }

  void operator()(const party::Position& m) const {
    if (own) return;
    auto seen = from_host(m.id);
    if (!seen) return;
    const double pos = clamp_party_position(seen->first, m.position);
    if (seen->second) {
      if (auto local = local_party_track(st(), seen->first)) {
        auto pl = st().player.lock();
        if (pl->playing() && is_current(*pl, *local) &&
            std::abs(pl->engine.position() - pos) > kPositionDrift)
          (void)pl->engine.seek(pos);
      }
    }
    auto pr = st().parties.lock();
    if (PartyState* s = named_party(*pr, room, m.id)) s->position = pos;
  }

  void operator()(const party::End& m) const {
    auto pr = st().parties.lock();
    PartyState* s = named_party(*pr, room, m.id);
    if (!s || s->host != sender) return;
    pr->parties.erase(m.id);
    pr->rooms.erase(room);
    emit_party_update(st(), room, nullptr);
  }
};

}  // namespace

double clamp_party_position(const PartyState& s, double position) {
  if (!std::isfinite(position) || position < 0.0) return 0.0;
  if (s.index && *s.index < s.queue.size()) {
    const double d = s.queue[*s.index].duration;
    if (std::isfinite(d) && d > 0.0 && position > d) return d;
  }
  return position;
}

std::optional<int64_t> local_party_track(AppState& st, const PartyState& s) {
  if (!s.index || *s.index >= s.queue.size()) return std::nullopt;
  const PartyTrack& t = s.queue[*s.index];
  auto found = find_party_track(st, t.title, t.artist);
  if (!found) return std::nullopt;
  return *found;
}

bool is_current(const PlayerController& pl, int64_t track_id) {
  return pl.current && *pl.current < pl.queue.size() && pl.queue[*pl.current].id == track_id;
}

void handle_party_message(const PartyCtx& ctx, const std::string& room, const std::string& sender,
                          std::string_view text) {
  if (text.size() < kPartyMarker.size() || text.substr(0, kPartyMarker.size()) != kPartyMarker) return;
  auto msg = deserialize_party_message(text.substr(kPartyMarker.size()));
  if (!msg) return;
  const bool own = sender == current_slsk_username(*ctx.st);
  std::visit(Incoming{ctx, room, sender, own}, *msg);
}

}  // namespace tb::app
