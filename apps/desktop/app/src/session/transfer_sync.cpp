// The download history against the daemon's download list.
#include "tb/app/session/transfer_sync.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/session/auto_organize.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/base/log.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";
constexpr unsigned kFoldersRead = 8;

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

std::map<std::string, std::string> find_downloaded_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& leaves) {
  std::map<std::string, std::string> found;
  std::unordered_set<std::string> wanted(leaves.begin(), leaves.end());
  if (wanted.empty()) return found;
  // Each folder by the path text the search builds for it: the download folder's text, then names.
  std::vector<std::string> stack{folder.string()};
  unsigned read = 0;
  while (!stack.empty() && found.size() < wanted.size()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    bool complete = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        complete = errno == 0;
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
      if (is_dir) {
        if (read < kFoldersRead) stack.push_back(prefix + e->d_name);
        continue;
      }
      std::string leaf(name);
      if (wanted.count(leaf) && !found.count(leaf)) found.emplace(leaf, prefix + leaf);
    }
    ::closedir(d);
    if (complete) ++read;
  }
  return found;
}

void mark_transfer_removed(AppState& st, const std::string& username, const std::string& filename) {
  st.soulseek.removed_transfers.lock()->insert({username, filename});
}

void forget_removed_transfer(AppState& st, const std::string& username, const std::string& filename) {
  st.soulseek.removed_transfers.lock()->erase({username, filename});
}

void sync_transfers_with(AppState& st, const std::vector<slsk::Transfer>& downloads,
                         const CompletedFiles& completed, const SyncHooks& hooks) {
  std::string download_dir;
  {
    auto cfg = st.config.lock();
    download_dir = cfg->download_dir.string();
  }
  // The removal marks are read under `db`: a row deleted by a cancel (which marks it first) is never
  // brought back by a sync whose daemon list is older than the cancel.
  std::set<TransferKey> removed;

  // The file-system work first, without a lock: where each finished download's file is.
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
  for (size_t i = 0; i < downloads.size(); ++i) {
    if (states[i] != db::TransferState::Completed || local[i]) continue;
    if (auto it = by_leaf.find(remote_leaf(downloads[i].filename)); it != by_leaf.end())
      local[i] = it->second;
  }

  std::vector<db::TransferRecord> out;
  std::vector<std::string> finished;
  bool newly_completed = false;
  const int64_t now = unix_now();
  {
    auto conn = st.db.lock();
    const auto locked_at = std::chrono::steady_clock::now();
    removed = st.soulseek.removed_transfers.copy();
    auto tx = db::Transaction::begin(*conn);
    auto stored = db::transfer_list_query(*conn);
    std::unordered_map<TransferKey, const db::TransferRecord*, KeyHash> index;
    if (stored)
      for (const auto& r : *stored) index.try_emplace({r.username, r.filename}, &r);
    std::unordered_set<TransferKey, KeyHash> listed;
    listed.reserve(downloads.size());
    for (size_t i = 0; i < downloads.size(); ++i) {
      const auto& t = downloads[i];
      TransferKey key{t.username, t.filename};
      listed.insert(key);
      if (removed.count(key)) continue;  // removed by the user; the daemon keeps listing it a while
      auto found = index.find(key);
      const db::TransferRecord* row = found == index.end() ? nullptr : found->second;
      if (row && row->state == db::transfer_state_text(db::TransferState::Paused)) continue;
      const bool done = states[i] == db::TransferState::Completed;
      const bool fresh = done && (!row || row->state != "completed");
      db::TransferRecord rec;
      rec.username = t.username;
      rec.filename = t.filename;
      rec.size_bytes = t.size;
      rec.bytes_transferred = t.bytes_transferred;
      rec.speed_bps = speed_of(t.average_speed);
      rec.state = db::transfer_state_text(states[i]);
      rec.error = t.exception;
      if (done) {
        rec.local_path = local[i];
        rec.finished_at = row && row->finished_at ? *row->finished_at : now;
      }
      if (row && same_values(rec, *row)) {
        rec.id = row->id;
        out.push_back(std::move(rec));
      } else if (row && db::update_transfer(*conn, row->id, rec).ok()) {
        rec.id = row->id;
        out.push_back(std::move(rec));
      } else if (auto id = db::upsert_transfer(*conn, rec)) {
        rec.id = *id;
        out.push_back(std::move(rec));
      }
      if (fresh) {
        newly_completed = true;
        if (local[i]) finished.push_back(*local[i]);
      }
    }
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
    if (tx) (void)tx->commit();
    if (hooks.db_lock_held) hooks.db_lock_held(std::chrono::steady_clock::now() - locked_at);
  }

  // A removal mark is kept only while the daemon still lists the download.
  if (!removed.empty()) {
    std::set<TransferKey> gone;
    std::unordered_set<TransferKey, KeyHash> listed;
    for (const auto& t : downloads) listed.insert({t.username, t.filename});
    for (const auto& k : removed)
      if (!listed.count(k)) gone.insert(k);
    if (!gone.empty()) {
      auto marks = st.soulseek.removed_transfers.lock();
      for (const auto& k : gone) marks->erase(k);
    }
  }

  if (hooks.emit) hooks.emit(event::kTransferUpdate, db::serialize_transfer_row(out));
  if (newly_completed) {
    log::info(kLogTarget, "a download completed; rescanning library");
    if (hooks.on_completed) hooks.on_completed(finished);
  }
}

void sync_transfers(shell::App& app, const std::vector<slsk::Transfer>& downloads,
                    const CompletedFiles& completed) {
  auto st = try_state(app);
  if (!st) return;
  SyncHooks hooks;
  hooks.emit = [&st](std::string_view name, const Json& payload) { st->wiring.emit(name, payload); };
  hooks.on_completed = [&app, &st](const std::vector<std::string>& files) {
    const bool organise = st->config.lock()->organize.auto_organize_downloads;
    start_library_scan(app);
    if (!organise || files.empty()) return;
    auto r = start_thread({.what = "auto-organize downloads", .os_name = "tb-organize"},
                          [&app, files] { auto_organize_task(app, files); });
    if (!r) log::warn(kLogTarget, "auto-organize of downloads failed: " + r.error().full());
  };
  sync_transfers_with(*st, downloads, completed, hooks);
}

}  // namespace tb::app
