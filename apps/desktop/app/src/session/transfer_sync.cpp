// The download history against the daemon's download list.
#include "tb/app/session/transfer_sync.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <system_error>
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

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";
constexpr unsigned kFoldersRead = 8;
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

// `path` lies under `folder`, by text, at a separator boundary.
bool under(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
    return false;
  return folder.back() == '/' || path[folder.size()] == '/';
}

// The values the upsert writes, compared with a stored row: an unchanged row is not written again.
bool same_values(const db::TransferRecord& a, const db::TransferRecord& b) {
  return a.size_bytes == b.size_bytes && a.bytes_transferred == b.bytes_transferred &&
         a.speed_bps == b.speed_bps && a.state == b.state && a.error == b.error &&
         a.local_path == b.local_path && a.finished_at == b.finished_at;
}

}  // namespace

std::string remote_leaf(const std::string& remote_path) {
  const auto cut = remote_path.find_last_of("/\\");
  return cut == std::string::npos ? remote_path : remote_path.substr(cut + 1);
}

namespace {

// One folder's entries as the file system lists them: each name with whether it leads (links followed)
// to a folder. `complete` is false when the listing itself failed part way.
struct Listing {
  bool opened = false, complete = true;
  std::vector<std::pair<std::string, bool>> entries;
};

Listing read_listing(const std::string& dir) {
  Listing l;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return l;
  l.opened = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      l.complete = errno == 0;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links are followed; an entry whose metadata cannot be read counts as a file.
      struct stat sb {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &sb, 0) == 0 && S_ISDIR(sb.st_mode);
    }
    l.entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  return l;
}

// Folders pushed in one go are all read later (unless every name is found first): from this many on,
// helper threads list them ahead while the walk goes on in its own order.
constexpr size_t kReadAheadFrom = 32;
constexpr size_t kReadAheadThreads = 3;

// The listings of a run of pushed folders, read by one helper in the order the walk will take them.
struct ReadAhead {
  std::vector<std::string> dirs;  // in push order
  std::vector<Listing> listings;
  std::future<void> done;
};

}  // namespace

std::map<std::string, std::string> find_downloaded_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& leaves) {
  std::map<std::string, std::string> found;
  std::unordered_set<std::string> wanted(leaves.begin(), leaves.end());
  if (wanted.empty()) return found;
  struct Pending {
    std::string dir;  // the path text the search builds: the download folder's text, then names
    ReadAhead* ahead = nullptr;
    size_t at = 0;
  };
  std::vector<Pending> stack{{folder.string()}};
  std::vector<std::unique_ptr<ReadAhead>> helpers;
  std::atomic<bool> stop{false};
  unsigned read = 0;
  while (!stack.empty() && found.size() < wanted.size()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    Listing l;
    if (p.ahead) {
      if (p.ahead->done.valid()) p.ahead->done.get();
      l = std::move(p.ahead->listings[p.at]);
    } else {
      l = read_listing(p.dir);
    }
    if (!l.opened) continue;
    const std::string prefix = !p.dir.empty() && p.dir.back() == '/' ? p.dir : p.dir + "/";
    const size_t pushed_from = stack.size();
    for (auto& [name, is_dir] : l.entries) {
      if (is_dir) {
        if (read < kFoldersRead) stack.push_back({prefix + name});
        continue;
      }
      if (wanted.count(name) && !found.count(name)) found.emplace(name, prefix + name);
    }
    if (l.complete) ++read;
    const size_t pushed = stack.size() - pushed_from;
    if (pushed < kReadAheadFrom) continue;
    // The last pushed is read first: each helper takes a run from the top of the stack down.
    const size_t per = (pushed + kReadAheadThreads - 1) / kReadAheadThreads;
    for (size_t end = stack.size(); end > pushed_from;) {
      const size_t begin = end - std::min(per, end - pushed_from);
      auto h = std::make_unique<ReadAhead>();
      for (size_t i = begin; i < end; ++i) {
        stack[i].ahead = h.get();
        stack[i].at = i - begin;
        h->dirs.push_back(stack[i].dir);
      }
      h->listings.resize(h->dirs.size());
      ReadAhead* raw = h.get();
      try {
        h->done = std::async(std::launch::async, [raw, &stop] {
          for (size_t i = raw->dirs.size(); i-- > 0 && !stop.load();)
            raw->listings[i] = read_listing(raw->dirs[i]);
        });
        helpers.push_back(std::move(h));
      } catch (const std::system_error&) {
        for (size_t i = begin; i < end; ++i) stack[i].ahead = nullptr;  // no thread: the walk reads them
      }
      end = begin;
    }
  }
  stop.store(true);
  for (auto& h : helpers)
    if (h->done.valid()) h->done.wait();
  return found;
}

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
                         const CompletedFiles& completed, const SyncHooks& hooks) {
  std::string download_dir;
  {
    auto cfg = st.config.lock();
    download_dir = cfg->download_dir.string();
  }

  // Without a lock: where each finished download's file is, and each download's record as the daemon
  // lists it (the stored row adds only its id and finish time).
  std::vector<db::TransferState> states;
  states.reserve(downloads.size());
  std::vector<std::optional<std::string>> local(downloads.size());
  std::vector<std::string> leaves;
  for (size_t i = 0; i < downloads.size(); ++i) {
    const auto& t = downloads[i];
    states.push_back(db::transfer_state_from_text(t.state));
    if (states.back() != db::TransferState::Completed) continue;
    if (auto it = completed.find({t.username, t.filename});
        it != completed.end() && under(it->second, download_dir) && regular_file(it->second)) {
      local[i] = it->second;
      continue;
    }
    leaves.push_back(remote_leaf(t.filename));
  }
  const auto by_leaf = find_downloaded_files(download_dir, leaves);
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
    if (states[i] == db::TransferState::Completed) {
      if (!local[i])
        if (auto it = by_leaf.find(remote_leaf(t.filename)); it != by_leaf.end()) local[i] = it->second;
      rec.local_path = std::move(local[i]);
    }
    listed.insert({t.username, t.filename});
  }

  std::vector<db::TransferRecord> out;
  out.reserve(downloads.size());
  std::vector<std::string> finished;
  bool newly_completed = false;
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
      const bool fresh = done && (!row || row->state != "completed");
      if (done) rec.finished_at = row && row->finished_at ? *row->finished_at : now;
      rec.id = -1;
      if (!row) {
        fresh_rows.push_back(i);  // written below, many to a statement
      } else if (same_values(rec, *row) || db::update_transfer(*conn, row->id, rec).ok()) {
        rec.id = row->id;
      } else if (auto id = db::upsert_transfer(*conn, rec)) {
        rec.id = *id;
      }
      if (fresh) {
        newly_completed = true;
        if (rec.local_path) finished.push_back(*rec.local_path);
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
                   (!r.local_path || (under(*r.local_path, download_dir) && !exists(*r.local_path)))) {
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
  if (newly_completed) {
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
    if (!organise || files.empty()) return;
    auto r = start_thread({.what = "auto-organize downloads", .os_name = "tb-organize"},
                          [&app, files] { auto_organize_task(app, files); });
    if (!r) log::warn(kLogTarget, "auto-organize of downloads failed: " + r.error().full());
  };
  return hooks;
}

void sync_transfers(shell::App& app, const std::vector<slsk::Transfer>& downloads, int64_t listed_at_ms,
                    const CompletedFiles& completed) {
  auto st = try_state(app);
  if (!st) return;
  sync_transfers_with(*st, downloads, listed_at_ms, completed, session_sync_hooks(app));
}

bool sync_from_daemon(AppState& st, const slsk::SlskdClient& client, const SyncHooks& hooks) {
  const auto listed_at = static_cast<int64_t>(unix_ms_now());
  auto listed = slsk::list_downloads(client);
  if (!listed) return false;
  sync_transfers_with(st, cancel_duplicate_transfers(std::move(*listed), client), listed_at, {}, hooks);
  return true;
}

}  // namespace tb::app
