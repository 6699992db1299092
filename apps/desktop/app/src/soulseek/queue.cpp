#include "tb/app/soulseek/queue.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/transfers.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/downloads.hpp"
#include "tb/slsk/search.hpp"

namespace tb::app {

namespace {

// A purge runs on the command thread: the daemon gets a short while to drop its ended downloads.
constexpr std::chrono::milliseconds kPurgeDaemonWait{5'000};

std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Waiting for one of our own download slots. One queued at the peer ("Queued, Remotely") would lose
// its place in that peer's queue if it were sent again.
bool waits_locally(const std::string& state) {
  const std::string s = lower_ascii(state);
  return s.find("queued") != std::string::npos && s.find("locally") != std::string::npos;
}

bool resend(const slsk::SlskdClient& c, const std::string& user, const std::string& filename, uint64_t size) {
  return slsk::enqueue_downloads(c, user, {{filename, size}}).ok();
}

}  // namespace

Result<uint32_t> retry_failed_transfers(AppState& st) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  std::vector<db::TransferRecord> rows;
  {
    auto conn = st.db.lock();
    TB_TRY_ASSIGN(rows, db::transfer_list_query(*conn));
  }
  uint32_t taken = 0;
  for (const auto& r : rows)
    if (r.state == db::transfer_state_text(db::TransferState::Failed) &&
        resend(client, r.username, r.filename, r.size_bytes))
      ++taken;
  return taken;
}

Result<uint32_t> prioritize_transfer(AppState& st, int64_t id) {
  TB_TRY_ASSIGN(auto row, stored_transfer(st, id));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  TB_TRY_ASSIGN(auto list, slsk::list_downloads(client));
  std::vector<slsk::Transfer> queue;
  std::unordered_set<std::string> seen;
  for (auto& t : list) {
    if (!waits_locally(t.state)) continue;
    if (!seen.insert(t.username + '\0' + t.filename).second) continue;
    queue.push_back(std::move(t));
  }
  auto it = std::find_if(queue.begin(), queue.end(), [&](const slsk::Transfer& t) {
    return t.username == row.username && t.filename == row.filename;
  });
  if (it == queue.end()) return Error("only queued downloads can be moved");
  const slsk::Transfer target = *it;
  queue.erase(it);
  // The others first, then the target; each must have ended and left the list before it is sent again,
  // or the daemon refuses it as already in progress.
  for (const auto& t : queue) (void)slsk::cancel_download(client, t.username, t.id);
  (void)slsk::cancel_download(client, target.username, target.id);
  for (const auto& t : queue) (void)slsk::remove_download_when_ended(client, t.username, t.id);
  (void)slsk::remove_download_when_ended(client, target.username, target.id);
  uint32_t taken = resend(client, target.username, target.filename, target.size) ? 1 : 0;
  for (const auto& t : queue)
    if (resend(client, t.username, t.filename, t.size)) ++taken;
  return taken;
}

Result<int64_t> clear_transfers(AppState& st, const slsk::SlskdClient& client, ClearMode mode,
                                const SyncHooks& hooks) {
  using db::TransferState;
  const bool failed = mode == ClearMode::Failed;
  // The rows to clear are those in the chosen states now. While the daemon lets go of their downloads
  // the monitor's sync may mark one "cancelled" (no longer listed): it goes all the same, and counts.
  std::vector<int64_t> ids;
  std::vector<TransferKey> rows_taken;
  {
    auto conn = st.db.lock();
    TB_TRY_ASSIGN(auto rows, db::transfer_list_query(*conn));
    for (const auto& r : rows) {
      if (!(r.state == "failed" || (!failed && (r.state == "completed" || r.state == "cancelled")))) continue;
      ids.push_back(r.id);
      rows_taken.emplace_back(r.username, r.filename);
    }
    TB_TRY_CTX(note_removals_pending(*conn, rows_taken),
               failed ? "clearing failed transfers" : "clearing finished transfers");
  }
  std::vector<TransferKey> taken;
  std::set<TransferKey> left;  // listed in a state this clear keeps: the sync shows it as it is now
  if (auto list = slsk::list_downloads(client)) {
    for (const auto& t : *list) {
      const TransferState s = db::transfer_state_from_text(t.state);
      const bool pick = failed ? s == TransferState::Failed
                               : s == TransferState::Completed || s == TransferState::Failed ||
                                     s == TransferState::Cancelled;
      if (!pick) {
        left.emplace(t.username, t.filename);
        continue;
      }
      (void)slsk::cancel_and_remove_download(client, t.username, t.id);
      taken.emplace_back(t.username, t.filename);
    }
  }
  std::vector<TransferKey> live;  // rows of downloads under way again: the sync shows them
  for (auto& k : rows_taken) {
    if (left.count(k))
      live.push_back(std::move(k));
    else
      taken.push_back(std::move(k));
  }
  const char* context = failed ? "clearing failed transfers" : "clearing finished transfers";
  {
    // Marked once the daemon has let go (an entry it keeps stays out of the history), in the
    // transaction that deletes the rows.
    auto conn = st.db.lock();
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return std::move(tx).error().context(context);
    TB_TRY_CTX(note_removed_transfers(*conn, taken), context);
    for (const auto& [user, file] : live) TB_TRY_CTX(db::forget_transfer_removed(*conn, user, file), context);
    auto del = conn->prepare("DELETE FROM transfers WHERE id = ?1");
    if (!del) return std::move(del).error().context(context);
    for (const int64_t id : ids) {
      TB_TRY_CTX(del->bind(1, id), context);
      TB_TRY_CTX(del->run(), context);
      TB_TRY_CTX(del->reset(), context);
    }
    TB_TRY_CTX(tx->commit(), context);
  }
  (void)sync_from_daemon(st, client, hooks);
  return static_cast<int64_t>(ids.size());
}

Result<Json> list_transfers(AppState& st) {
  auto conn = st.db.lock();
  TB_TRY_ASSIGN(auto rows, db::transfer_list_query(*conn));
  return db::serialize_transfer_row(rows);
}

Result<int64_t> purge_transfer_history(AppState& st) {
  // The daemon lists finished downloads until they are removed: left there, the next sync would bring
  // the whole history back. The ended rows are marked too, for an entry the daemon keeps all the same.
  if (auto client = require_slsk_client(st))
    (void)slsk::remove_completed_downloads(*client, kPurgeDaemonWait);
  constexpr const char* context = "purging transfer history";
  auto conn = st.db.lock();
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return Error(context);
  TB_TRY_ASSIGN_CTX(auto rows, db::transfer_list_query(*conn), context);
  std::vector<TransferKey> ended;
  for (const auto& r : rows)
    if (r.state != "queued" && r.state != "downloading") ended.emplace_back(r.username, r.filename);
  TB_TRY_CTX(note_removed_transfers(*conn, ended), context);
  TB_TRY_CTX(conn->exec("DELETE FROM transfers"), context);
  const int64_t deleted = conn->changes();
  TB_TRY_CTX(tx->commit(), context);
  return deleted;
}

Result<Json> known_peers(AppState& st) {
  auto conn = st.db.lock();
  auto stmt =
      conn->prepare("SELECT username, COUNT(*) FROM transfers GROUP BY username ORDER BY COUNT(*) DESC");
  if (!stmt) return std::move(stmt).error().context("preparing peer stats");
  Json out = Json::array();
  auto more = stmt->step();
  if (!more) return std::move(more).error().context("querying peer stats");
  while (*more) {
    const db::Row r = stmt->row();
    auto user = r.text(0);
    if (!user) return std::move(user).error().context("collecting peer stats");
    auto n = r.i64(1);
    if (!n) return std::move(n).error().context("collecting peer stats");
    Json peer = Json::object();
    peer["downloads"] = *n;
    peer["username"] = std::move(*user);
    out.push_back(std::move(peer));
    more = stmt->step();
    if (!more) return std::move(more).error().context("collecting peer stats");
  }
  return out;
}

namespace {

Result<uint32_t> slsk_retry_all(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_retry_all"));
  return retry_failed_transfers(*st);
}
Result<uint32_t> slsk_prioritize(shell::App& app, int64_t id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_prioritize"));
  return prioritize_transfer(*st, id);
}
Result<int64_t> clear_command(shell::App& app, std::string_view name, ClearMode mode) {
  TB_TRY_ASSIGN(auto st, require_state(app, name));
  TB_TRY_ASSIGN(auto client, require_slsk_client(*st));
  return clear_transfers(*st, client, mode, session_sync_hooks(app));
}
Result<int64_t> slsk_clear_failed(shell::App& app) {
  return clear_command(app, "slsk_clear_failed", ClearMode::Failed);
}
Result<int64_t> clear_finished(shell::App& app) {
  return clear_command(app, "clear_finished_transfers", ClearMode::Finished);
}

}  // namespace

std::span<const Command> soulseek_queue_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_retry_all>("slsk_retry_all", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_prioritize>("slsk_prioritize", Exec::Async, Owner::soulseek, Handle{}, Integer{"id"}),
      command<slsk_clear_failed>("slsk_clear_failed", Exec::Async, Owner::soulseek, Handle{}),
      command<clear_finished>("clear_finished_transfers", Exec::Async, Owner::soulseek, Handle{}),
      command<list_transfers>("list_transfers", Exec::Sync, Owner::soulseek, State{}),
      command<purge_transfer_history>("purge_transfer_history", Exec::Sync, Owner::soulseek, State{}),
      command<known_peers>("slsk_known_peers", Exec::Sync, Owner::soulseek, State{}),
  };
  return k;
}

}  // namespace tb::app
