#include "tb/core/db/chat.hpp"

#include "row_read.hpp"

namespace tb::db {

Result<int64_t> insert_chat_message(Connection& c, const ChatMessage& m) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement ins,
                  c.prepare("INSERT OR IGNORE INTO chat_messages(kind, room, peer, username, text, ts) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    TB_TRY(detail::bind_all(ins, m.kind, m.room, m.peer, m.username, m.text, m.ts));
    TB_TRY(ins.run());
    if (c.changes() > 0) return c.last_insert_rowid();
    // Skipped as a duplicate: the last inserted row id would name some unrelated earlier row, so look
    // up the identical one (the expressions match the dedupe index).
    TB_TRY_ASSIGN(
        Statement sel,
        c.prepare("SELECT id FROM chat_messages WHERE kind = ?1 AND COALESCE(room, '') = COALESCE(?2, '') "
                  "AND COALESCE(peer, '') = COALESCE(?3, '') AND username = ?4 AND text = ?5 AND ts = ?6 "
                  "ORDER BY id LIMIT 1"));
    TB_TRY(detail::bind_all(sel, m.kind, m.room, m.peer, m.username, m.text, m.ts));
    TB_TRY_ASSIGN(bool row, sel.step());
    if (!row) return Error("message was neither stored nor found");
    return sel.row().i64(0);
  };
  return run().context("inserting chat message");
}

Result<ChatMessage> chat_message_from_row(const Row& r) {
  ChatMessage m;
  TB_TRY_ASSIGN(m.id, r.by_name("id", [&](int i) { return r.i64(i); }));
  TB_TRY_ASSIGN(m.kind, r.by_name("kind", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(m.room, r.by_name("room", [&](int i) { return r.opt_text(i); }));
  TB_TRY_ASSIGN(m.peer, r.by_name("peer", [&](int i) { return r.opt_text(i); }));
  TB_TRY_ASSIGN(m.username, r.by_name("username", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(m.text, r.by_name("text", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(m.ts, r.by_name("ts", [&](int i) { return r.i64(i); }));
  return m;
}

Result<std::vector<ChatMessage>> collect_chat_rows(Statement& st) {
  return detail::collect_rows(st, chat_message_from_row, "", "");
}

Result<std::vector<std::string>> collect_text_rows(Statement& st) {
  return detail::collect_rows(
      st, [](const Row& r) { return r.text(0); }, "", "");
}

Json to_json(const ChatMessage& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["kind"] = m.kind;
  j["room"] = json::opt(m.room);
  j["peer"] = json::opt(m.peer);
  j["username"] = m.username;
  j["text"] = m.text;
  j["ts"] = m.ts;
  return j;
}

Json serialize_chat_message(const ChatMessage& m) {
  return to_json(m);
}

Json serialize_chat_messages(const std::vector<ChatMessage>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
