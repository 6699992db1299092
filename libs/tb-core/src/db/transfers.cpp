#include "tb/core/db/transfers.hpp"

#include <initializer_list>
#include <type_traits>

#include "column_io.hpp"
#include "row_read.hpp"

namespace tb::db {

const char* transfer_state_text(TransferState s) noexcept {
  switch (s) {
    case TransferState::Queued:
      return "queued";
    case TransferState::Downloading:
      return "downloading";
    case TransferState::Paused:
      return "paused";
    case TransferState::Completed:
      return "completed";
    case TransferState::Failed:
      return "failed";
    case TransferState::Cancelled:
      return "cancelled";
  }
  return "queued";
}

TransferState transfer_state_from_text(std::string_view daemon_state) noexcept {
  std::string s(daemon_state);
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (s.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The daemon reports a finished phase together with its outcome ("Completed, Errored"), so the
  // outcomes are tested before the phase.
  if (has({"timedout", "errored", "failed", "rejected"})) return TransferState::Failed;
  if (has({"cancelled", "removed", "aborted"})) return TransferState::Cancelled;
  if (has({"succeeded", "completed"})) return TransferState::Completed;
  if (has({"paused"})) return TransferState::Paused;
  if (has({"inprogress", "initializing"})) return TransferState::Downloading;
  return TransferState::Queued;
}

const std::string& upsert_transfer_sql() {
  static const std::string sql = [] {
    std::string cols, params, updates;
    int n = 0;
    auto add = [&](const char* name, bool key) {
      cols += (n ? ", " : "") + std::string(name);
      params += (n ? ", ?" : "?") + std::to_string(n + 1);
      ++n;
      if (!key) updates += (updates.empty() ? "" : ", ") + std::string(name) + "=excluded." + name;
    };
#define TB_TRANSFER_UPSERT_COLUMN(name, type, kind) TB_TRANSFER_UPSERT_##kind(name)
#define TB_TRANSFER_UPSERT_table(name)
#define TB_TRANSFER_UPSERT_key(name) add(#name, true);
#define TB_TRANSFER_UPSERT_value(name) add(#name, false);
    TB_TRANSFER_COLUMNS(TB_TRANSFER_UPSERT_COLUMN)
#undef TB_TRANSFER_UPSERT_COLUMN
#undef TB_TRANSFER_UPSERT_table
#undef TB_TRANSFER_UPSERT_key
#undef TB_TRANSFER_UPSERT_value
    return "INSERT INTO transfers (" + cols + ") VALUES (" + params +
           ") ON CONFLICT(username, filename) DO UPDATE SET " + updates + " RETURNING id";
  }();
  return sql;
}

Result<int64_t> upsert_transfer(Connection& c, const TransferRecord& t) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, c.prepare_cached(upsert_transfer_sql()));
    int i = 0;
    Status bound;
    auto bind = [&](const auto& v) {
      if (bound.ok()) bound = detail::bind_column(st, ++i, v);
    };
#define TB_TRANSFER_BIND(name, type, kind) TB_TRANSFER_BIND_##kind(name)
#define TB_TRANSFER_BIND_table(name)
#define TB_TRANSFER_BIND_key(name) bind(t.name);
#define TB_TRANSFER_BIND_value(name) bind(t.name);
    TB_TRANSFER_COLUMNS(TB_TRANSFER_BIND)
#undef TB_TRANSFER_BIND
#undef TB_TRANSFER_BIND_table
#undef TB_TRANSFER_BIND_key
#undef TB_TRANSFER_BIND_value
    TB_TRY(std::move(bound));
    TB_TRY_ASSIGN(bool row, st.step());
    if (!row) return Error("Query returned no rows");
    TB_TRY_ASSIGN(int64_t id, st.row().i64(0));
    // Finish the statement so the write is complete before answering.
    TB_TRY(st.run());
    return id;
  };
  return run().context("upserting transfer");
}

Result<TransferRecord> transfer_from_row(const Row& r) {
  TransferRecord t;
  Status failed;
  for_each_transfer_column(t, [&](const char* name, auto& member) {
    if (!failed.ok()) return;
    using T = std::remove_reference_t<decltype(member)>;
    auto v = r.by_name(name, [&](int i) { return detail::read_column<T>(r, i); });
    if (!v.ok())
      failed = std::move(v).error();
    else
      member = std::move(v).value();
  });
  TB_TRY(std::move(failed));
  return t;
}

Result<std::vector<TransferRecord>> transfer_list_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT * FROM transfers ORDER BY created_at DESC, id DESC"),
                    "preparing transfer list");
  return detail::collect_rows(st, transfer_from_row, "querying transfers", "collecting transfers");
}

Result<std::vector<std::pair<std::string, int64_t>>> collect_peer_count_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<std::pair<std::string, int64_t>> {
        TB_TRY_ASSIGN(std::string user, r.text(0));
        TB_TRY_ASSIGN(int64_t n, r.i64(1));
        return std::pair<std::string, int64_t>(std::move(user), n);
      },
      "", "");
}

Json to_json(const TransferRecord& t) {
  Json j = Json::object();
  for_each_transfer_column(t, [&](const char* name, const auto& member) { j[name] = json::value(member); });
  return j;
}

Json serialize_transfer_row(const std::vector<TransferRecord>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
