/*
 * Stores chat messages without duplicates, reads them back, and keeps two small tables: handled
 * event keys and auto-share rooms. The message code is driven by one column list,
 * for_each_chat_column, which supplies the SQL text, the bind order, the row reading and the JSON
 * keys, so these stay in step when the list changes. Handled keys carry a growing sequence number
 * that orders them and decides which ones pruning keeps.
 */
#include "tb/core/db/chat.hpp"

#include <string_view>
#include <type_traits>

#include "row_read.hpp"

namespace tb::db {

namespace {

// Picks the row reader from the member's C++ type at compile time; a column of another type fails
// to build until a branch is added here.
template <typename T>
Result<T> read_column(const Row& r, int i) {
  if constexpr (std::is_same_v<T, int64_t>)
    return r.i64(i);
  else if constexpr (std::is_same_v<T, std::string>)
    return r.text(i);
  else {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "no reader for this column type");
    return r.opt_text(i);
  }
}

// The insert and the look-up of an identical row, both over the data columns in list order.
struct ChatSql {
  std::string insert, same;
};

// Built on the first call and shared afterwards. The text depends only on the column list, so an
// empty message serves to supply the member types.
const ChatSql& chat_sql() {
  static const ChatSql sql = [] {
    std::string cols, params, same;
    int n = 0;
    const ChatMessage none;
    for_each_chat_column(none, [&](const char* name, const auto& member, bool data) {
      if (!data) return true;
      using T = std::remove_cvref_t<decltype(member)>;
      // Only data columns advance the number, matching the count in bind_chat_data: with data,
      // non-data, data columns the placeholders are ?1 and ?2.
      const std::string p = "?" + std::to_string(++n);
      const std::string sep = n > 1 ? ", " : "";
      cols += sep + name;
      params += sep + p;
      same += n > 1 ? " AND " : "";
      // The de-duplication index folds an absent room or peer into the empty text.
      if constexpr (std::is_same_v<T, std::optional<std::string>>)
        same += "COALESCE(" + std::string(name) + ", '') = COALESCE(" + p + ", '')";
      else
        same += std::string(name) + " = " + p;
      return true;
    });
    return ChatSql{"INSERT OR IGNORE INTO chat_messages(" + cols + ") VALUES (" + params + ")",
                   "SELECT id FROM chat_messages WHERE " + same + " ORDER BY id LIMIT 1"};
  }();
  return sql;
}

// Works for both statements of chat_sql, since they number the same data columns alike.
Status bind_chat_data(Statement& st, const ChatMessage& m) {
  int i = 0;
  Status s;
  for_each_chat_column(m, [&](const char*, const auto& member, bool data) {
    if (data) s = st.bind(++i, member);
    // False has to end the walk: a later successful bind would otherwise overwrite the error held
    // in s.
    return s.ok();
  });
  return s;
}

}  // namespace

Result<int64_t> insert_chat_message(Connection& c, const ChatMessage& m) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement ins, c.prepare(chat_sql().insert));
    TB_TRY(bind_chat_data(ins, m));
    TB_TRY(ins.run());
    // Must be read straight after the insert, before another statement changes the connection's
    // counters.
    if (c.changes() > 0) return c.last_insert_rowid();
    // Skipped as a duplicate: the last inserted row id would name some unrelated earlier row, so look
    // up the identical one (the expressions match the dedupe index).
    TB_TRY_ASSIGN(Statement sel, c.prepare(chat_sql().same));
    TB_TRY(bind_chat_data(sel, m));
    TB_TRY_ASSIGN(bool row, sel.step());
    // OR IGNORE also skips rows that break a NOT NULL or CHECK constraint, so a skipped insert
    // need not have an identical row.
    if (!row) return Error("message was neither stored nor found");
    return sel.row().i64(0);
  };
  return run().context("inserting chat message");
}

// Columns are found by name, so their order in the query is free. The first unreadable one fails
// the whole message.
Result<ChatMessage> chat_message_from_row(const Row& r) {
  ChatMessage m;
  Status failed;
  for_each_chat_column(m, [&](const char* name, auto& member, bool) {
    using T = std::remove_cvref_t<decltype(member)>;
    auto v = r.by_name(name, [&](int i) { return read_column<T>(r, i); });
    if (!v.ok()) {
      failed = std::move(v).error();
      return false;
    }
    member = std::move(v).value();
    return true;
  });
  if (!failed.ok()) return std::move(failed).error();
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
  for_each_chat_column(m, [&](const char* name, const auto& member, bool) {
    j[name] = json::value(member);
    return true;
  });
  return j;
}

Json serialize_chat_message(const ChatMessage& m) {
  return to_json(m);
}

Json serialize_chat_messages(const std::vector<ChatMessage>& list) {
  return json::array_of(list);
}

Status create_chat_handled_table(Connection& c) {
  return c.exec(
      "CREATE TABLE IF NOT EXISTS chat_handled_events (key TEXT PRIMARY KEY, seq INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_chat_handled_seq ON chat_handled_events(seq);");
}

Result<std::vector<std::string>> chat_handled_keys(Connection& c) {
  TB_TRY_ASSIGN(Statement st, c.prepare("SELECT key FROM chat_handled_events ORDER BY seq"));
  return collect_text_rows(st);
}

// Noting a key again moves it to the newest place: with a=1 and b=2, noting a replaces its row
// with a=3. On an empty table the first number is 1.
Status note_chat_handled(Connection& c, const std::string& key) {
  TB_TRY_ASSIGN(Statement st,
                c.prepare("INSERT OR REPLACE INTO chat_handled_events(key, seq) "
                          "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_handled_events))"));
  TB_TRY(st.bind(1, key));
  return st.run();
}

// Deletes all but the `keep` newest keys and those in `in_hand`, however old, and returns how many
// went. With `keep` 0 only the `in_hand` keys survive.
Result<size_t> prune_chat_handled(Connection& c, size_t keep, const std::vector<std::string>& in_hand) {
  std::string sql =
      "DELETE FROM chat_handled_events WHERE key NOT IN "
      "(SELECT key FROM chat_handled_events ORDER BY seq DESC LIMIT ?1)";
  // The clause is added only when there are keys to list. Parameter 1 is the limit, so the keys
  // start at 2: two keys give "?2, ?3", the numbers the bind loop below uses.
  if (!in_hand.empty()) {
    sql += " AND key NOT IN (";
    for (size_t i = 0; i < in_hand.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
  }
  TB_TRY_ASSIGN(Statement st, c.prepare(sql));
  TB_TRY(st.bind(1, static_cast<int64_t>(keep)));
  for (size_t i = 0; i < in_hand.size(); ++i) TB_TRY(st.bind(static_cast<int>(i) + 2, in_hand[i]));
  TB_TRY(st.run());
  return static_cast<size_t>(c.changes());
}

Result<std::vector<std::string>> auto_share_rooms(Connection& c) {
  // The inner lambda lets each early return pass through the one context added at the end.
  auto run = [&]() -> Result<std::vector<std::string>> {
    TB_TRY_ASSIGN(Statement st, c.prepare("SELECT room FROM room_auto_share ORDER BY room"));
    std::vector<std::string> rooms;
    for (;;) {
      TB_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      // The text is stored as an owned string before the next step, which invalidates SQLite's
      // column memory.
      rooms.emplace_back(st.row().get_text(0));
    }
    return rooms;
  };
  return run().context("loading auto-share rooms");
}

}  // namespace tb::db
