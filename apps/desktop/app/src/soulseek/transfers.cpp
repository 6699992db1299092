/*
 * Cancels, pauses and resumes one download by its row id, keeping the daemon's list and the
 * transfers table in step. Each action loads the stored row, gets the client, calls the daemon and
 * only then changes the row, so a failed daemon call leaves the row as it was. The database lock
 * is not held during daemon calls. Cancelling and resuming also maintain the removal marks that
 * decide whether a sync may bring a row back.
 */
#include "tb/app/soulseek/transfers.hpp"

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/downloads.hpp"
#include "tb/slsk/search.hpp"

namespace tb::app {

Result<db::TransferRecord> stored_transfer(AppState& st, int64_t id) {
  std::vector<db::TransferRecord> rows;
  {
    auto conn = st.db.lock();
    TB_TRY_ASSIGN(rows, db::transfer_list_query(*conn));
  }
  for (auto& r : rows)
    if (r.id == id) return std::move(r);
  return Error("transfer not found");
}

Status take_off_daemon(const slsk::SlskdClient& c, const std::string& user, const std::string& filename) {
  TB_TRY_ASSIGN(auto list, slsk::list_downloads(c));
  // No match is a success: there is nothing to take off.
  std::vector<slsk::Transfer> mine;
  for (auto& t : list)
    if (t.username == user && t.filename == filename) mine.push_back(std::move(t));
  // Every listed copy goes: one left behind would bring the row back with the next sync.
  for (const auto& t : mine) TB_TRY(slsk::cancel_download(c, t.username, t.id));
  // A second pass, since an entry can go only once it has ended; cancelling them all first lets
  // them end side by side.
  for (const auto& t : mine) TB_TRY(slsk::remove_download_when_ended(c, t.username, t.id));
  return {};
}

Status cancel_transfer(AppState& st, int64_t id) {
  TB_TRY_ASSIGN(auto row, stored_transfer(st, id));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  {
    auto conn = st.db.lock();
    // Noted before the daemon is called, so the pending removal is on record while the download is
    // ending.
    TB_TRY_CTX(note_removals_pending(*conn, {{row.username, row.filename}}), "deleting transfer");
  }
  if (auto off = take_off_daemon(client, row.username, row.filename); !off) {
    // The row stays after a failure, so its removal mark is withdrawn.
    auto conn = st.db.lock();
    (void)db::forget_transfer_removed(*conn, row.username, row.filename);
    return std::move(off).error();
  }
  auto conn = st.db.lock();
  // Marked in the same transaction: a daemon list read before the removal must not bring the row back.
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return std::move(tx).error().context("deleting transfer");
  TB_TRY_CTX(note_removed_transfers(*conn, {{row.username, row.filename}}), "deleting transfer");
  auto del = conn->prepare("DELETE FROM transfers WHERE id = ?1");
  if (!del) return std::move(del).error().context("deleting transfer");
  TB_TRY_CTX(del->bind(1, id), "deleting transfer");
  TB_TRY_CTX(del->run(), "deleting transfer");
  TB_TRY_CTX(tx->commit(), "deleting transfer");
  return {};
}

Status pause_transfer(AppState& st, int64_t id) {
  TB_TRY_ASSIGN(auto row, stored_transfer(st, id));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  // To the daemon a pause is a removal; the row kept here holds the user, file name and size that
  // resume_transfer sends again.
  TB_TRY(take_off_daemon(client, row.username, row.filename));
  row.state = db::transfer_state_text(db::TransferState::Paused);
  row.speed_bps = 0;
  auto conn = st.db.lock();
  TB_TRY(db::upsert_transfer(*conn, row));
  return {};
}

Status resume_transfer(AppState& st, int64_t id) {
  TB_TRY_ASSIGN(auto row, stored_transfer(st, id));
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  // Sent before the row changes: if the daemon refuses, the row keeps its old state and error.
  TB_TRY(slsk::enqueue_downloads(client, row.username, {{row.filename, row.size_bytes}}));
  row.state = db::transfer_state_text(db::TransferState::Queued);
  row.error.reset();
  auto conn = st.db.lock();
  (void)db::forget_transfer_removed(*conn, row.username, row.filename);  // asked for anew
  TB_TRY(db::upsert_transfer(*conn, row));
  return {};
}

namespace {

Status slsk_cancel(shell::App& app, int64_t id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_cancel"));
  return cancel_transfer(*st, id);
}
Status slsk_pause(shell::App& app, int64_t id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_pause"));
  return pause_transfer(*st, id);
}
Status slsk_resume(shell::App& app, int64_t id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_resume"));
  return resume_transfer(*st, id);
}

}  // namespace

std::span<const Command> soulseek_transfers_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_cancel>("slsk_cancel", Exec::Async, Owner::soulseek, Handle{}, Integer{"id"}),
      command<slsk_pause>("slsk_pause", Exec::Async, Owner::soulseek, Handle{}, Integer{"id"}),
      command<slsk_resume>("slsk_resume", Exec::Async, Owner::soulseek, Handle{}, Integer{"id"}),
  };
  return k;
}

}  // namespace tb::app
