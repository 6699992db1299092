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

// A file of the download folder, by the text of its path; an unset download folder holds none.
bool in_download_folder(const std::string& path, const std::string& download_dir) {
  return !download_dir.empty() && tb::fs::text_strictly_under(path, download_dir);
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

void sync_transfers_with(AppState& st, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms,
                         const SyncHooks& hooks) {
  std::string download_dir;
  {
    auto cfg = st.config.lock();
    download_dir = cfg->download_dir.string();
  }

  // Where each finished download's file is: the file the daemon's completion event named for that
  // transfer. Until the event has come the row has no path: between the finished state and the event
  // the file is still on its way, and a file found by its name alone could be another peer's.
  std::vector<db::TransferState> states;
  states.reserve(downloads.size());
  std::vector<std::optional<db::DownloadFile>> local(downloads.size());
  {
    auto conn = st.db.lock();
    for (size_t i = 0; i < downloads.size(); ++i) {
      states.push_back(db::transfer_state_from_text(downloads[i].state));
      if (states.back() != db::TransferState::Completed) continue;
      if (auto f = db::download_file_of(*conn, downloads[i].id); f && *f) local[i] = std::move(**f);
    }
  }
  // Without a lock: whether each file is still where the daemon put it, and each download's record as
  // the daemon lists it (the stored row adds only its id and finish time).
  for (auto& f : local)
    if (f && !(in_download_folder(f->local_path, download_dir) && regular_file(f->local_path))) f.reset();
  std::vector<db::TransferRecord> recs(downloads.size());
  std::unordered_set<TransferKey, KeyHash> listed;
  listed.reserve(downloads.size());
  for (size_t i = 0; i < downloads.size(); ++i) {
    const auto& t = downloads[i];
    auto& rec = recs[i];
    rec.username = t.username;
    rec.filename = t.filename;
    rec.size_bytes = t.size;
    rec.bytes_transferred = t.bytes_transferred;
    rec.speed_bps = speed_of(t.average_speed);
    rec.state = db::transfer_state_text(states[i]);
    rec.error = t.exception;
    if (local[i]) rec.local_path = local[i]->local_path;
    listed.insert({t.username, t.filename});
  }

  std::vector<db::TransferRecord> out;
  out.reserve(downloads.size());
  std::vector<std::string> finished;  // files linked for the first time, handed on below
  const int64_t now = unix_now();
  {
    auto conn = st.db.lock();
    const auto locked_at = std::chrono::steady_clock::now();
    // A list read before the one the history already holds (a monitor cycle that read it before a
    // command's own sync) would undo newer news: it is dropped, and so is its event. One read much
    // earlier than that is a clock set back, not a late list: it is taken.
    const int64_t synced = st.soulseek.synced_list_at.load();
    if (listed_at_ms < synced && listed_at_ms > synced - kLateListWindow.count()) return;
    st.soulseek.synced_list_at.store(listed_at_ms);
    auto tx = db::Transaction::begin(*conn);
    // The removal marks: a download listed in a list read after its mark, under way again, was asked
    // for anew; one missing from such a list has left the daemon. Either way its mark goes.
    std::unordered_map<TransferKey, int64_t, KeyHash> removed;
    if (auto marks = db::transfer_removals(*conn))
      for (auto& m : *marks)
        removed.emplace(TransferKey{std::move(m.username), std::move(m.filename)}, m.removed_at_ms);
    std::vector<TransferKey> unmark;
    for (const auto& [key, at] : removed)
      if (listed_at_ms > at && !listed.count(key)) unmark.push_back(key);
    auto stored = db::transfer_list_query(*conn);
    std::unordered_map<TransferKey, const db::TransferRecord*, KeyHash> index;
    if (stored) {
      index.reserve(stored->size());
      for (const auto& r : *stored) index.try_emplace({r.username, r.filename}, &r);
    }
    std::vector<size_t> written, fresh_rows;  // indexes into `recs`, in list order
    written.reserve(recs.size());
    for (size_t i = 0; i < downloads.size(); ++i) {
      auto& rec = recs[i];
      TransferKey key{rec.username, rec.filename};
      if (auto m = removed.find(key); m != removed.end()) {
        const bool under_way =
            states[i] == db::TransferState::Queued || states[i] == db::TransferState::Downloading;
        if (!(listed_at_ms > m->second && under_way)) continue;
        unmark.push_back(key);
        removed.erase(m);
      }
      auto found = index.find(key);
      const db::TransferRecord* row = found == index.end() ? nullptr : found->second;
      if (row && row->state == db::transfer_state_text(db::TransferState::Paused)) continue;
      const bool done = states[i] == db::TransferState::Completed;
      if (done) rec.finished_at = row && row->finished_at ? *row->finished_at : now;
      // A row linked before the daemon's events were read keeps its file while it is there; a file
      // that was another transfer's (an earlier download of the same name) is not this one's.
      if (done && !local[i] && row && row->state == "completed" && row->local_path &&
          regular_file(*row->local_path)) {
        auto noted = db::download_file_noted(*conn, *row->local_path);
        if (noted && !*noted) rec.local_path = row->local_path;
      }
      // Handed on once, when the row first has its file, whichever round that is.
      if (local[i] && !local[i]->handed && db::note_download_file_handed(*conn, downloads[i].id).ok())
        finished.push_back(local[i]->local_path);
      rec.id = -1;
      if (!row) {
        fresh_rows.push_back(i);  // written below, many to a statement
      } else if (same_values(rec, *row) || db::update_transfer(*conn, row->id, rec).ok()) {
        rec.id = row->id;
      } else if (auto id = db::upsert_transfer(*conn, rec)) {
        rec.id = *id;
      }
      written.push_back(i);
    }
    if (!fresh_rows.empty()) {
      std::vector<const db::TransferRecord*> rows;
      rows.reserve(fresh_rows.size());
      for (size_t i : fresh_rows) rows.push_back(&recs[i]);
      if (auto ids = db::insert_transfers(*conn, rows)) {
        for (size_t k = 0; k < fresh_rows.size(); ++k) recs[fresh_rows[k]].id = (*ids)[k];
      } else {
        // A download listed twice fails its statement: one at a time, as the upsert has it.
        for (size_t i : fresh_rows)
          if (auto id = db::upsert_transfer(*conn, recs[i])) recs[i].id = *id;
      }
    }
    for (size_t i : written)
      if (recs[i].id >= 0) out.push_back(std::move(recs[i]));  // a row not written is left out of the event
    // Rows the daemon no longer lists, newest first.
    if (stored)
      for (const auto& r : *stored) {
        // A row being removed goes as a whole; it is not marked cancelled on its way.
        if (listed.count({r.username, r.filename}) || removed.count({r.username, r.filename})) continue;
        db::TransferRecord rec = r;
        if (r.state == "queued" || r.state == "downloading" || r.state == "failed") {
          rec.state = "cancelled";
          rec.speed_bps = 0;
          rec.error.reset();
        } else if (r.state == "completed" &&
                   (!r.local_path ||
                    (in_download_folder(*r.local_path, download_dir) && !exists(*r.local_path)))) {
          rec.state = "cancelled";
          rec.speed_bps = 0;
        } else {
          continue;
        }
        (void)db::update_transfer(*conn, r.id, rec);
        out.push_back(std::move(rec));
      }
    for (const auto& [user, file] : unmark) (void)db::forget_transfer_removed(*conn, user, file);
    if (tx) (void)tx->commit();
    // The interface replaces its list with the event's: it gets the whole history as now stored, or a
    // paused row, and a finished or cancelled one the daemon no longer lists, would drop out of the
    // Downloads tab until the list was next read whole. Only when that read fails do the rows written go.
    if (auto all = db::transfer_list_query(*conn)) out = std::move(*all);
    if (hooks.db_lock_held) hooks.db_lock_held(std::chrono::steady_clock::now() - locked_at);
  }

  if (hooks.emit) hooks.emit(event::kTransferUpdate, db::serialize_transfer_row(out));
  if (!finished.empty()) {
    log::info(kLogTarget, "a download completed; rescanning library");
    if (hooks.on_completed) hooks.on_completed(finished);
  }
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
