// The download history against the daemon's download list.
#include "tb/app/session/transfer_sync.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/session/auto_organize.hpp"
#include "tb/app/session/monitor.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/base/log.hpp"
#include "tb/base/path_within.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";
// How much older than the last synced list a list can be and still be a late one (a monitor cycle's
// requests between its read and its sync take far less).
constexpr std::chrono::milliseconds kLateListWindow{120'000};

struct KeyHash {
  size_t operator()(const TransferKey& k) const noexcept {
    return std::hash<std::string>()(k.first) * 31 ^ std::hash<std::string>()(k.second);
  }
};

int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : s;
}

uint64_t speed_of(double v) {
  if (!(v > 0)) return 0;  // negative and not-a-number
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

bool exists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

bool regular_file(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The values the upsert writes, compared with a stored row: an unchanged row is not written again.
bool same_values(const db::TransferRecord& a, const db::TransferRecord& b) {
  return a.size_bytes == b.size_bytes && a.bytes_transferred == b.bytes_transferred &&
         a.speed_bps == b.speed_bps && a.state == b.state && a.error == b.error &&
         a.local_path == b.local_path && a.finished_at == b.finished_at;
}

}  // namespace

Status note_removed_transfers(db::Connection& conn, const std::vector<TransferKey>& keys) {
  const auto now = static_cast<int64_t>(unix_ms_now());
  for (const auto& [user, file] : keys) TB_TRY(db::note_transfer_removed(conn, user, file, now));
  return {};
}

Status note_removals_pending(db::Connection& conn, const std::vector<TransferKey>& keys) {
  for (const auto& [user, file] : keys)
    TB_TRY(db::note_transfer_removed(conn, user, file, db::kTransferRemovalPending));
  return {};
}

namespace {

// One sync of the history against one list of the daemon's downloads, phase by phase: where each
// finished download's file is (`db` held for the reads, the files looked at without it), the records as
// the daemon lists them (no lock), then under `db` in one transaction the writes of the listed rows and
// the reconciliation of the rows the daemon no longer lists.
class TransferSync {
 public:
  TransferSync(AppState& st, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms,
               const SyncHooks& hooks)
      : st_(st), downloads_(downloads), listed_at_ms_(listed_at_ms), hooks_(hooks) {}

  void run() {
    {
      auto cfg = st_.config.lock();
      download_dir_ = cfg->download_dir.string();
    }
    locate_finished_files();
    read_daemon_records();
    if (!write_history()) return;
    if (hooks_.emit) hooks_.emit(event::kTransferUpdate, db::serialize_transfer_row(out_));
    if (!finished_.empty()) {
      log::info(kLogTarget, "a download completed; rescanning library");
      if (hooks_.on_completed) hooks_.on_completed(finished_);
    }
  }

 private:
  // A file of the download folder, by the text of its path; an unset download folder holds none.
  bool in_download_folder(const std::string& path) const {
    return !download_dir_.empty() && tb::fs::text_strictly_under(path, download_dir_);
  }

  // Where each finished download's file is: the file the daemon's completion event named for that
  // transfer. Until the event has come the row has no path: between the finished state and the event
  // the file is still on its way, and a file found by its name alone could be another peer's. Whether
  // each file is still where the daemon put it is looked at without a lock.
  void locate_finished_files() {
    states_.reserve(downloads_.size());
    local_.resize(downloads_.size());
    {
      auto conn = st_.db.lock();
      for (size_t i = 0; i < downloads_.size(); ++i) {
        states_.push_back(db::transfer_state_from_text(downloads_[i].state));
        if (states_.back() != db::TransferState::Completed) continue;
        if (auto f = db::download_file_of(*conn, downloads_[i].id); f && *f) local_[i] = std::move(**f);
      }
    }
    for (auto& f : local_)
      if (f && !(in_download_folder(f->local_path) && regular_file(f->local_path))) f.reset();
  }

  // Each download's record as the daemon lists it (the stored row adds only its id and finish time).
  void read_daemon_records() {
    recs_.resize(downloads_.size());
    listed_.reserve(downloads_.size());
    for (size_t i = 0; i < downloads_.size(); ++i) {
      const auto& t = downloads_[i];
      auto& rec = recs_[i];
      rec.username = t.username;
      rec.filename = t.filename;
      rec.size_bytes = t.size;
      rec.bytes_transferred = t.bytes_transferred;
      rec.speed_bps = speed_of(t.average_speed);
      rec.state = db::transfer_state_text(states_[i]);
      rec.error = t.exception;
      if (local_[i]) rec.local_path = local_[i]->local_path;
      listed_.insert({t.username, t.filename});
    }
  }

  // The writes, under `db` in one transaction. False when the list is a late one, dropped whole.
  bool write_history() {
    out_.reserve(downloads_.size());
    now_ = unix_now();
    auto conn = st_.db.lock();
    const auto locked_at = std::chrono::steady_clock::now();
    // A list read before the one the history already holds (a monitor cycle that read it before a
    // command's own sync) would undo newer news: it is dropped, and so is its event. One read much
    // earlier than that is a clock set back, not a late list: it is taken.
    const int64_t synced = st_.soulseek.synced_list_at.load();
    if (listed_at_ms_ < synced && listed_at_ms_ > synced - kLateListWindow.count()) return false;
    st_.soulseek.synced_list_at.store(listed_at_ms_);
    auto tx = db::Transaction::begin(*conn);
    read_removal_marks(*conn);
    auto stored = db::transfer_list_query(*conn);
    if (stored) index_stored(*stored);
    write_listed_rows(*conn);
    if (stored) cancel_unlisted_rows(*conn, *stored);
    for (const auto& [user, file] : unmark_) (void)db::forget_transfer_removed(*conn, user, file);
    if (tx) (void)tx->commit();
    // The interface replaces its list with the event's: it gets the whole history as now stored, or a
    // paused row, and a finished or cancelled one the daemon no longer lists, would drop out of the
    // Downloads tab until the list was next read whole. Only when that read fails do the rows written go.
    if (auto all = db::transfer_list_query(*conn)) out_ = std::move(*all);
    if (hooks_.db_lock_held) hooks_.db_lock_held(std::chrono::steady_clock::now() - locked_at);
    return true;
  }

  // The removal marks: a download listed in a list read after its mark, under way again, was asked for
  // anew; one missing from such a list has left the daemon. Either way its mark goes.
  void read_removal_marks(db::Connection& conn) {
    if (auto marks = db::transfer_removals(conn))
      for (auto& m : *marks)
        removed_.emplace(TransferKey{std::move(m.username), std::move(m.filename)}, m.removed_at_ms);
    for (const auto& [key, at] : removed_)
      if (listed_at_ms_ > at && !listed_.count(key)) unmark_.push_back(key);
  }

  void index_stored(const std::vector<db::TransferRecord>& stored) {
    index_.reserve(stored.size());
    for (const auto& r : stored) index_.try_emplace({r.username, r.filename}, &r);
  }

  // The listed downloads' rows, in list order; the rows that are new are written many to a statement.
  void write_listed_rows(db::Connection& conn) {
    std::vector<size_t> written, fresh_rows;  // indexes into `recs_`, in list order
    written.reserve(recs_.size());
    for (size_t i = 0; i < downloads_.size(); ++i) {
      auto& rec = recs_[i];
      TransferKey key{rec.username, rec.filename};
      if (auto m = removed_.find(key); m != removed_.end()) {
        const bool under_way =
            states_[i] == db::TransferState::Queued || states_[i] == db::TransferState::Downloading;
        if (!(listed_at_ms_ > m->second && under_way)) continue;
        unmark_.push_back(key);
        removed_.erase(m);
      }
      auto found = index_.find(key);
      const db::TransferRecord* row = found == index_.end() ? nullptr : found->second;
      if (row && row->state == db::transfer_state_text(db::TransferState::Paused)) continue;
      const bool done = states_[i] == db::TransferState::Completed;
      if (done) rec.finished_at = row && row->finished_at ? *row->finished_at : now_;
      // A row linked before the daemon's events were read keeps its file while it is there; a file
      // that was another transfer's (an earlier download of the same name) is not this one's.
      if (done && !local_[i] && row && row->state == "completed" && row->local_path &&
          regular_file(*row->local_path)) {
        auto noted = db::download_file_noted(conn, *row->local_path);
        if (noted && !*noted) rec.local_path = row->local_path;
      }
      // Handed on once, when the row first has its file, whichever round that is.
      if (local_[i] && !local_[i]->handed && db::note_download_file_handed(conn, downloads_[i].id).ok())
        finished_.push_back(local_[i]->local_path);
      rec.id = -1;
      if (!row) {
        fresh_rows.push_back(i);  // written below, many to a statement
      } else if (same_values(rec, *row) || db::update_transfer(conn, row->id, rec).ok()) {
        rec.id = row->id;
      } else if (auto id = db::upsert_transfer(conn, rec)) {
        rec.id = *id;
      }
      written.push_back(i);
    }
    insert_fresh_rows(conn, fresh_rows);
    for (size_t i : written)
      if (recs_[i].id >= 0)
        out_.push_back(std::move(recs_[i]));  // a row not written is left out of the event
  }

  void insert_fresh_rows(db::Connection& conn, const std::vector<size_t>& fresh_rows) {
    if (fresh_rows.empty()) return;
    std::vector<const db::TransferRecord*> rows;
    rows.reserve(fresh_rows.size());
    for (size_t i : fresh_rows) rows.push_back(&recs_[i]);
    if (auto ids = db::insert_transfers(conn, rows)) {
      for (size_t k = 0; k < fresh_rows.size(); ++k) recs_[fresh_rows[k]].id = (*ids)[k];
    } else {
      // A download listed twice fails its statement: one at a time, as the upsert has it.
      for (size_t i : fresh_rows)
        if (auto id = db::upsert_transfer(conn, recs_[i])) recs_[i].id = *id;
    }
  }

  // Rows the daemon no longer lists, newest first: one under way or failed is cancelled, and so is a
  // finished one whose file has left the download folder's place.
  void cancel_unlisted_rows(db::Connection& conn, const std::vector<db::TransferRecord>& stored) {
    for (const auto& r : stored) {
      // A row being removed goes as a whole; it is not marked cancelled on its way.
      if (listed_.count({r.username, r.filename}) || removed_.count({r.username, r.filename})) continue;
      db::TransferRecord rec = r;
      if (r.state == "queued" || r.state == "downloading" || r.state == "failed") {
        rec.state = "cancelled";
        rec.speed_bps = 0;
        rec.error.reset();
      } else if (r.state == "completed" &&
                 (!r.local_path || (in_download_folder(*r.local_path) && !exists(*r.local_path)))) {
        rec.state = "cancelled";
        rec.speed_bps = 0;
      } else {
        continue;
      }
      (void)db::update_transfer(conn, r.id, rec);
      out_.push_back(std::move(rec));
    }
  }

  AppState& st_;
  const std::vector<slsk::Transfer>& downloads_;
  const int64_t listed_at_ms_;
  const SyncHooks& hooks_;
  std::string download_dir_;
  // By the index in `downloads_`.
  std::vector<db::TransferState> states_;
  std::vector<std::optional<db::DownloadFile>> local_;
  std::vector<db::TransferRecord> recs_;
  std::unordered_set<TransferKey, KeyHash> listed_;
  int64_t now_ = 0;
  // Under the lock.
  std::unordered_map<TransferKey, int64_t, KeyHash> removed_;
  std::vector<TransferKey> unmark_;
  std::unordered_map<TransferKey, const db::TransferRecord*, KeyHash> index_;
  std::vector<db::TransferRecord> out_;
  std::vector<std::string> finished_;  // files linked for the first time, handed on after the lock
};

}  // namespace

void sync_transfers_with(AppState& st, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms,
                         const SyncHooks& hooks) {
  TransferSync(st, downloads, listed_at_ms, hooks).run();
}

SyncHooks session_sync_hooks(shell::App& app) {
  SyncHooks hooks;
  auto st = try_state(app);
  if (!st) return hooks;
  hooks.emit = [st](std::string_view name, const Json& payload) { st->wiring.emit(name, payload); };
  hooks.on_completed = [&app, st](const std::vector<std::string>& files) {
    const bool organise = st->config.lock()->organize.auto_organize_downloads;
    start_library_scan(app);
    if (!organise) return;
    auto r = start_thread({.what = "auto-organize downloads", .os_name = "tb-organize"},
                          [&app, files] { auto_organize_task(app, files); });
    if (!r) log::warn(kLogTarget, "auto-organize of downloads failed: " + r.error().full());
  };
  return hooks;
}

void sync_transfers(shell::App& app, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms) {
  auto st = try_state(app);
  if (!st) return;
  sync_transfers_with(*st, downloads, listed_at_ms, session_sync_hooks(app));
}

bool sync_from_daemon(AppState& st, const slsk::SlskdClient& client, const SyncHooks& hooks) {
  const auto listed_at = static_cast<int64_t>(unix_ms_now());
  auto listed = slsk::list_downloads(client);
  if (!listed) return false;
  sync_transfers_with(st, cancel_duplicate_transfers(std::move(*listed), client), listed_at, hooks);
  return true;
}

}  // namespace tb::app
