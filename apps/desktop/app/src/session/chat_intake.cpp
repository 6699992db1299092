/*
 * Turns daemon chat events into stored rows and pushes to the interface, and posts room shares the
 * other way. An event's text and names are cut to their limits, then the message is inserted if
 * history is kept, and pushed with an id. HandledChat mirrors in memory the database's table of
 * handled keys, so a replayed private message is acknowledged again but not shown twice. The
 * configuration, database and sidecar locks are each held for a short scope, and the daemon is
 * called outside them.
 */
#include "tb/app/session/chat_intake.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "tb/app/events.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/conversations.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::chat";

db::ChatMessage bounded(db::ChatMessage m) {
  // Text that was cut ends in the mark, so the reader can tell; names are cut without one. An
  // absent room or peer stays absent.
  m.text = marked_cut(m.text, kChatTextLimit);
  m.username = bounded_text(m.username, kChatNameLimit);
  if (m.room) m.room = bounded_text(*m.room, kChatNameLimit);
  if (m.peer) m.peer = bounded_text(*m.peer, kChatNameLimit);
  return m;
}

struct IntakeSettings {
  bool keep_history = true;
  std::string own;
};

IntakeSettings intake_settings(AppState& st) {
  // Copies both values out, so the configuration lock is gone before the database lock is taken.
  auto cfg = st.config.lock();
  return {cfg->soulseek.keep_chat_history, cfg->soulseek.username.value_or("me")};
}

// Stores (when asked) and pushes; the push carries the row id, or a fresh negative one when nothing was
// stored. A failed store pushes nothing. Answers whether the message was handled.
bool store_and_push(AppState& st, db::ChatMessage m, bool store, HandledChat* handled,
                    const std::string& key) {
  // Without history the key is not noted either, yet the true answer still lets a private message
  // be acknowledged.
  if (!store) {
    m.id = unstored_message_id();
    emit_chat_message(st, m);
    return true;
  }
  auto conn = st.db.lock();
  auto id = db::insert_chat_message(*conn, m);
  if (!id) return false;
  m.id = *id;
  emit_chat_message(st, m);
  // The connection guard is still held here, hence note_locked; note would lock the database a
  // second time.
  if (handled && !key.empty()) handled->note_locked(*conn, key);
  return true;
}

}  // namespace

// Limits count bytes, and s[n] is the first byte dropped. With limit 4, "abcé" (5 bytes) has a
// continuation byte at index 4, so n falls to 3 and "abc" remains.
std::string bounded_text(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t n = limit;
  // Back off over continuation bytes so a character is never cut in two.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// The mark counts towards the limit: with a 3-byte mark and a limit of 100, at most 97 bytes of
// text stay. A limit smaller than the mark yields a cut mark alone.
std::string marked_cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  if (limit < kCutMark.size()) return bounded_text(kCutMark, limit);
  return bounded_text(s, limit - kCutMark.size()) + std::string(kCutMark);
}

std::string own_username(AppState& st) {
  auto cfg = st.config.lock();
  return cfg->soulseek.username.value_or("me");
}

int64_t unix_seconds_now() noexcept {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<int64_t>(s) : 0;
}

void emit_chat_message(AppState& st, const db::ChatMessage& m) {
  st.wiring.emit(event::kChatMessage, db::serialize_chat_message(m));
}

int64_t unstored_message_id() noexcept {
  static std::atomic<int64_t> next{-1};
  // Gives -1, -2, -3 and so on for this run. Relaxed order is enough, since the ids need to differ
  // but guard no other data.
  return next.fetch_sub(1, std::memory_order_relaxed);
}

HandledChat HandledChat::load(AppState& st) {
  HandledChat h;
  auto conn = st.db.lock();
  if (auto keys = db::chat_handled_keys(*conn)) {
    h.keys_.insert(keys->begin(), keys->end());
  } else {
    log::warn(kLogTarget, "reading handled chat events failed: " + keys.error().full());
  }
  return h;
}

void HandledChat::note(AppState& st, const std::string& key) {
  auto conn = st.db.lock();
  note_locked(*conn, key);
}

void HandledChat::note_locked(db::Connection& c, const std::string& key) {
  // Kept in memory even when the write below fails, so this run still knows the key; a later load
  // would not find it.
  keys_.insert(key);
  if (auto r = db::note_chat_handled(c, key); !r)
    log::warn(kLogTarget, "noting a handled chat event failed: " + r.error().full());
}

void HandledChat::prune(AppState& st, const std::vector<std::string>& in_hand) {
  if (keys_.size() <= kKeep) return;
  auto conn = st.db.lock();
  if (auto r = db::prune_chat_handled(*conn, kKeep, in_hand); !r) {
    log::warn(kLogTarget, "forgetting old chat events failed: " + r.error().full());
    return;
  }
  // Reloads after the table shrank, so both hold the same keys. If the read fails, the larger old
  // set stays.
  if (auto keys = db::chat_handled_keys(*conn)) keys_ = {keys->begin(), keys->end()};
}

std::string HandledChat::private_message_key(const std::string& user, int64_t id) {
  // The number comes first because it holds no colon: id 42 from "a:b" gives "pm:42:a:b", which no
  // other pair can produce.
  return "pm:" + std::to_string(id) + ":" + user;
}

void handle_chat_event(AppState& st, const slsk::EventRecord& rec, HandledChat* handled,
                       const slsk::SlskdClient* client) {
  const int64_t ts = unix_seconds_now();
  if (rec.type == "RoomMessageReceived") {
    auto msg = slsk::read_room_message_event(rec.data);
    if (!msg) return;
    // A party's control messages are the party's to read, not chat: neither stored nor shown.
    if (msg->message.compare(0, kPartyMarker.size(), kPartyMarker) == 0) {
      st.wiring.parties_message(msg->room_name, msg->username, msg->message);
      return;
    }
    const IntakeSettings s = intake_settings(st);
    // The server relays the user's own posts back; the send stored and pushed them already.
    if (msg->username == s.own) return;
    db::ChatMessage m{0, "room", msg->room_name, std::nullopt, msg->username, msg->message, ts};
    store_and_push(st, bounded(std::move(m)), s.keep_history, nullptr, {});
    return;
  }
  if (rec.type != "PrivateMessageReceived") return;
  auto msg = slsk::read_private_message_event(rec.data);
  if (!msg) return;
  const IntakeSettings s = intake_settings(st);
  // A message without an id gets an empty key, which turns off the replay check, the noting and
  // the acknowledgement.
  const std::string key = msg->id ? HandledChat::private_message_key(msg->username, *msg->id) : std::string();
  bool done = handled && !key.empty() && handled->contains(key);  // a replay of one already stored
  if (!done) {
    db::ChatMessage m{0, "private_in", std::nullopt, msg->username, msg->username, msg->message, ts};
    done = store_and_push(st, bounded(std::move(m)), s.keep_history, handled, key);
  }
  // A failed store leaves the message unacknowledged. A replay comes through here as well, which
  // makes up for an earlier acknowledgement that failed.
  if (done && client && msg->id) {
    if (auto r = slsk::acknowledge_private_message(*client, msg->username, *msg->id); !r)
      log::warn(kLogTarget, "acknowledging a private message failed: " + r.error().full());
  }
}

void room_share_task(AppState& st, const std::vector<std::string>& rooms, const std::string& text) {
  std::optional<slsk::SlskdClient> client;
  {
    auto slot = st.sidecar.lock();
    if (!slot->has_value()) return;
    // The copy lets the sends below run without holding the sidecar lock.
    client = (*slot)->client;
  }
  for (const std::string& room : rooms) {
    if (!slsk::send_room_message(*client, room, text)) continue;
    db::ChatMessage m{0, "room", room, std::nullopt, own_username(st), text, unix_seconds_now()};
    {
      auto conn = st.db.lock();
      auto id = db::insert_chat_message(*conn, m);
      // The room already has the message, so a failed insert still shows it, under a negative id.
      m.id = id ? *id : unstored_message_id();
    }
    emit_chat_message(st, m);
  }
}

void install_room_share(shell::App& app, AppState& st) {
  st.wiring.room_share.set([&app](std::vector<std::string> rooms, std::string text) {
    // The task may run after this handler returns, so it owns the rooms and text and looks the
    // state up anew.
    app.spawn([&app, rooms = std::move(rooms), text = std::move(text)] {
      if (auto st = try_state(app)) room_share_task(*st, rooms, text);
    });
  });
}

}  // namespace tb::app
