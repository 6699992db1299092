// The stored chat history and the per-room auto-share switch, from the library database alone.
#include <algorithm>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/soulseek/chat.hpp"
#include "tb/core/db/chat.hpp"

namespace tb::app {

namespace {

// Answers chat queries with plain SQL on the library database and asks nothing of the daemon. Room
// and private history share one helper, which takes the statement and the three error texts that
// tell its failing stages apart; the writes and the purge share another. Each function takes the
// database lock itself, so a caller must not already hold it. A room's auto-share switch is a
// row's presence: there is no stored "off" value.
struct HistoryTexts {
  const char *preparing, *querying, *collecting;
};

// The newest `limit` rows whose `column` is `name`, answered oldest first.
Result<Json> latest_messages(AppState& st, const char* sql, const std::string& name, uint32_t limit,
                             const HistoryTexts& t) {
  // Filled under the lock but serialized after the block ends, so building the JSON does not hold
  // up other users of the database.
  std::vector<db::ChatMessage> rows;
  {
    auto conn = st.db.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) return Error(t.preparing);
    if (!stmt->bind(1, name) || !stmt->bind(2, limit)) return Error(t.querying);
    auto got = db::collect_chat_rows(*stmt);
    if (!got) return Error(t.collecting);
    rows = std::move(got).value();
    // The statement sorts newest first so that LIMIT keeps the latest rows. With ts 1, 2, 3 and a
    // limit of 2 it yields 3, 2, turned here into 2, 3.
    std::reverse(rows.begin(), rows.end());
  }
  return db::serialize_chat_messages(rows);
}

// One statement whose every failure answers `text`; the number of rows it changed.
Result<int64_t> run_one(AppState& st, const char* sql, const std::string* param, const char* text) {
  // Held until the return, so that changes() counts this statement's rows and not those of another
  // thread's write.
  auto conn = st.db.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return Error(text);
  // A null `param` marks a statement without placeholders, as the purge passes.
  if (param && !stmt->bind(1, *param)) return Error(text);
  if (!stmt->run()) return Error(text);
  return conn->changes();
}

}  // namespace

Result<Json> chat_history_room(AppState& st, std::string room, uint32_t limit) {
  return latest_messages(
      st, "SELECT * FROM chat_messages WHERE room = ?1\nORDER BY ts DESC, id DESC LIMIT ?2", room, limit,
      {"preparing room messages", "querying room messages", "collecting room messages"});
}

Result<Json> chat_history_private(AppState& st, std::string peer, uint32_t limit) {
  return latest_messages(
      st, "SELECT * FROM chat_messages WHERE peer = ?1\nORDER BY ts DESC, id DESC LIMIT ?2", peer, limit,
      {"preparing private messages", "querying private messages", "collecting private messages"});
}

// Ordered by each peer's latest message: with A at ts 5 and 9 and B at ts 7, A comes first. Room
// posts have no peer and are filtered out.
Result<Json> chat_private_peers(AppState& st) {
  std::vector<std::string> peers;
  {
    auto conn = st.db.lock();
    auto stmt = conn->prepare(
        "SELECT peer FROM chat_messages WHERE peer IS NOT NULL\nGROUP BY peer ORDER BY MAX(ts) DESC");
    if (!stmt) return Error("preparing private peers");
    auto got = db::collect_text_rows(*stmt);
    if (!got) return Error("collecting private peers");
    peers = std::move(got).value();
  }
  return Json(peers);
}

Result<bool> get_room_auto_share(AppState& st, std::string room) {
  auto conn = st.db.lock();
  auto stmt = conn->prepare("SELECT COUNT(*) FROM room_auto_share WHERE room = ?1");
  if (!stmt || !stmt->bind(1, room)) return Error("querying auto-share");
  auto row = stmt->step();
  // COUNT(*) yields a row even for an unknown room, so a missing row is an error and not "off".
  if (!row || !*row) return Error("querying auto-share");
  auto n = stmt->row().i64(0);
  if (!n) return Error("querying auto-share");
  return *n > 0;
}

Status set_room_auto_share(AppState& st, std::string room, bool enabled) {
  // Switching off a room that has no row deletes nothing and still succeeds; the row count is
  // dropped.
  auto r = enabled
               ? run_one(st, "INSERT OR IGNORE INTO room_auto_share(room) VALUES (?1)", &room,
                         "enabling auto-share")
               : run_one(st, "DELETE FROM room_auto_share WHERE room = ?1", &room, "disabling auto-share");
  if (!r) return std::move(r).error();
  return {};
}

Result<uint64_t> purge_chat_history(AppState& st) {
  // Only messages go; the auto-share rows stay. The answer is the number deleted, 0 for an empty
  // history.
  TB_TRY_ASSIGN(int64_t n, run_one(st, "DELETE FROM chat_messages", nullptr, "purging chat history"));
  return static_cast<uint64_t>(n);
}

std::span<const Command> soulseek_chat_history_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<chat_history_room>("chat_history_room", Exec::Sync, Owner::soulseek, State{}, Text{"room"},
                                 Count{"limit"}),
      command<chat_history_private>("chat_history_private", Exec::Sync, Owner::soulseek, State{},
                                    Text{"peer"}, Count{"limit"}),
      command<chat_private_peers>("chat_private_peers", Exec::Sync, Owner::soulseek, State{}),
      command<get_room_auto_share>("get_room_auto_share", Exec::Sync, Owner::soulseek, State{}, Text{"room"}),
      command<set_room_auto_share>("set_room_auto_share", Exec::Sync, Owner::soulseek, State{}, Text{"room"},
                                   Flag{"enabled"}),
      command<purge_chat_history>("purge_chat_history", Exec::Sync, Owner::soulseek, State{}),
  };
  return k;
}

}  // namespace tb::app
