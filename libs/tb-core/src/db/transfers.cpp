#include "tb/core/db/transfers.hpp"

#include <initializer_list>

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

Result<int64_t> upsert_transfer(Connection& c, const TransferRecord& t) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(
        Statement st,
        c.prepare(
            "INSERT INTO transfers (username, filename, size_bytes, bytes_transferred, speed_bps, state, "
            "error, local_path, finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(username, filename) DO UPDATE SET size_bytes=excluded.size_bytes, "
            "bytes_transferred=excluded.bytes_transferred, speed_bps=excluded.speed_bps, "
            "state=excluded.state, error=excluded.error, local_path=excluded.local_path, "
            "finished_at=excluded.finished_at RETURNING id"));
    TB_TRY(st.bind(1, t.username));
    TB_TRY(st.bind(2, t.filename));
    // The unsigned counts are stored bit for bit as signed 64-bit integers.
    TB_TRY(st.bind(3, static_cast<int64_t>(t.size_bytes)));
    TB_TRY(st.bind(4, static_cast<int64_t>(t.bytes_transferred)));
    TB_TRY(st.bind(5, static_cast<int64_t>(t.speed_bps)));
    TB_TRY(st.bind(6, t.state));
    TB_TRY(st.bind(7, t.error));
    TB_TRY(st.bind(8, t.local_path));
    TB_TRY(st.bind(9, t.finished_at));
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
  TB_TRY_ASSIGN(t.id, r.by_name("id", [&](int i) { return r.i64(i); }));
  TB_TRY_ASSIGN(t.username, r.by_name("username", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(t.filename, r.by_name("filename", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(t.size_bytes, r.by_name("size_bytes", [&](int i) { return detail::read_u64_bits(r, i); }));
  TB_TRY_ASSIGN(t.bytes_transferred,
                r.by_name("bytes_transferred", [&](int i) { return detail::read_u64_bits(r, i); }));
  TB_TRY_ASSIGN(t.speed_bps, r.by_name("speed_bps", [&](int i) { return detail::read_u64_bits(r, i); }));
  TB_TRY_ASSIGN(t.state, r.by_name("state", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(t.error, r.by_name("error", [&](int i) { return r.opt_text(i); }));
  TB_TRY_ASSIGN(t.local_path, r.by_name("local_path", [&](int i) { return r.opt_text(i); }));
  TB_TRY_ASSIGN(t.created_at, r.by_name("created_at", [&](int i) { return r.i64(i); }));
  TB_TRY_ASSIGN(t.finished_at, r.by_name("finished_at", [&](int i) { return r.opt_i64(i); }));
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
  j["id"] = t.id;
  j["username"] = t.username;
  j["filename"] = t.filename;
  j["size_bytes"] = t.size_bytes;
  j["bytes_transferred"] = t.bytes_transferred;
  j["speed_bps"] = t.speed_bps;
  j["state"] = t.state;
  j["error"] = json::opt(t.error);
  j["local_path"] = json::opt(t.local_path);
  j["created_at"] = t.created_at;
  j["finished_at"] = json::opt(t.finished_at);
  return j;
}

Json serialize_transfer_row(const std::vector<TransferRecord>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
