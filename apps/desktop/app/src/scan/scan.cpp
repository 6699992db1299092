// Scan start, scan thread, targeted rescans and the watcher's restart.
#include "tb/app/library_scan.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"  // event names
#include "tb/app/organizer.hpp"
#include "tb/app/session/folders.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/core/scan/watcher.hpp"

namespace tb::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib";

// Runs fn on a thread of its own; a thread that cannot be created is logged and reported as false.
bool start_scan_thread(std::string_view what, std::function<void()> fn) {
  if (auto r = start_thread({.what = what}, std::move(fn)); !r) {
    log::error(kLogTarget, "failed to spawn thread",
               {{"thread", std::string(what)}, {"error", r.error().full()}});
    return false;
  }
  return true;
}

Status scan_library(shell::App& app, AppState& st) {
  if (st.scanning.load()) return Error("a scan is already running");
  if (st.config.lock()->music_folders.empty()) return Error("no music folders configured");
  start_library_scan(app);
  return {};
}

Status downloads_scan(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "downloads_scan"));
  const fs::path dir = st->config.lock()->download_dir;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) spawn_scan_thread(app, {dir});
  return {};
}

// The folders of scans that were started and have not run to their end (the program was closed or
// killed half-way): a JSON array of paths in the data folder. The next start scans them again, or the
// library would lack every file the cut-short scan had not reached, with nothing saying so.
fs::path unfinished_scan_file() {
  return config::app_data_dir() / "scan-unfinished.json";
}

std::vector<fs::path> read_unfinished_scan() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(unfinished_scan_file(), ec)) return out;
  std::ifstream in(unfinished_scan_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const Json& p : j)
    if (p.is_string()) out.emplace_back(p.get<std::string>());
  return out;
}

// Adds (or, with `add` false, takes away) the folders of one scan in the marker; an empty list removes
// it. A marker that cannot be written is only logged: the scan itself goes on.
void mark_unfinished(const std::vector<fs::path>& folders, bool add) {
  std::vector<fs::path> kept = read_unfinished_scan();
  for (const fs::path& f : folders) {
    auto at = std::find(kept.begin(), kept.end(), f);
    if (add && at == kept.end()) kept.push_back(f);
    if (!add && at != kept.end()) kept.erase(at);
  }
  std::error_code ec;
  if (kept.empty()) {
    fs::remove(unfinished_scan_file(), ec);
    return;
  }
  Json j = Json::array();
  for (const fs::path& f : kept) j.push_back(f.string());
  fs::create_directories(unfinished_scan_file().parent_path(), ec);
  if (auto w = tb::fs::write_file_atomic(unfinished_scan_file(), json::dump(j)); !w)
    log::warn(kLogTarget, "the unfinished scan's mark could not be written: " + w.error().full());
}

}  // namespace

fs::path art_folder() {
  return config::app_data_dir() / "artwork";
}

namespace scanning {

void library_scan_task(AppState& st, const fs::path& art_dir, const std::vector<fs::path>& folders) {
  // A rename the start could not finish (a drive that was not there, a full disk) is tried again first:
  // the drive may be back. While it stays unsettled its files are held out of this scan.
  organizer::retry_unsettled(st);
  // The scan's events go to the page through the state's hook (filled by the set-up).
  const auto& emit = st.wiring.emit;
  // The database lock is taken per batch, not for the whole scan: playback and commands get their turn
  // between batches.
  const scan::WithConnection with_db = [&st](const std::function<void(db::Connection&)>& fn) {
    auto conn = st.db.lock();
    fn(*conn);
  };
  // A music folder may hold the program's own folders (the home folder holds the data folder): they are
  // passed by, the download folder among them still walked.
  scan::ScanOptions options;
  options.moving = &st.moving_files;
  std::vector<fs::path> roots;
  {
    const AppConfig cfg = st.config.copy();
    options.skip_folders = scan_skip_folders(cfg);
    options.skip_folders.push_back(art_dir);
    roots = scan_roots(folders, cfg);
  }
  mark_unfinished(folders, true);
  auto result = scan::scan_folders(
      with_db, roots, art_dir,
      [&](const scan::ScanProgress& p) { emit(event::kScanProgress, scan::to_json(p)); }, options);
  if (result.ok()) mark_unfinished(folders, false);
  // What the scan freed (tag buffers, pictures) goes back to the system. A scan that found every file
  // unchanged freed only its file list, which the next scan takes up again: handing those pages back
  // would have each later scan fault them in anew.
  if (!result.ok() || result->unchanged != result->total || result->removed != 0) malloc_trim(0);
  st.scanning.store(false);
  if (result.ok()) {
    emit(event::kScanDone, scan::to_json(*result));
    emit(event::kLibraryChanged, Json(nullptr));
  } else {
    log::error(kLogTarget, "scan failed: " + result.error().full());
    scan::ScanSummary failed = scan::failed_scan_summary();
    failed.cause = result.error().explanation();
    emit(event::kScanDone, scan::to_json(failed));
  }
}

bool spawn_scan_thread(std::shared_ptr<AppState> st, std::vector<fs::path> folders, fs::path art_dir) {
  if (st->scanning.exchange(true)) return false;
  if (folders.empty()) {
    st->scanning.store(false);
    return false;
  }
  const bool started =
      start_scan_thread("library scan", [st, folders = std::move(folders), art_dir = std::move(art_dir)] {
        library_scan_task(*st, art_dir, folders);
      });
  if (!started) st->scanning.store(false);
  return started;
}

void rescan(AppState& st, Rescan kind, const fs::path& art_dir, const std::vector<fs::path>& files) {
  // The rows as they now stand go with the event, so a page can show them in place of reading its
  // whole list again.
  Json changed = Json::array();
  {
    auto conn = st.db.lock();
    // Each of these follows our own write to the file, so its size and time prove nothing.
    for (const auto& f : files) {
      auto r = scan::reimport_audio_file(art_dir, *conn, f);
      if (r.ok()) {
        if (auto t = db::track_by_path(*conn, f.string()); t.ok() && *t) changed.push_back(db::to_json(**t));
        continue;
      }
      if (kind == Rescan::AfterTagEdit)
        log::warn(kLogTarget, "rescan after tag edit failed: " + r.error().full());
      else if (kind == Rescan::AfterAutoTag)
        log::warn(kLogTarget, "rescan after auto-tag failed for " + f.string() + ": " + r.error().full());
    }
  }
  if (kind != Rescan::AfterRename)
    st.wiring.emit(event::kLibraryChanged, Json{{"tracks", std::move(changed)}});
}

void restart_library_watcher(AppState& st, std::function<void()> rescan_fn) {
  const AppConfig cfg = st.config.copy();
  const auto& folders = cfg.music_folders;
  auto w = st.watcher.lock();
  w->reset();
  if (folders.empty()) return;
  // The folders the scan passes by change all the time (art, the daemon's files, partial downloads):
  // none of that is a reason to rescan. Finished downloads are announced by the download sync.
  auto started = scan::start_library_watcher(folders, std::move(rescan_fn), std::chrono::seconds(2),
                                             scan_skip_folders(cfg));
  if (!started.ok()) {
    log::warn(kLogTarget, "filesystem watcher failed to start: " + started.error().full());
    return;
  }
  *w = std::move(started).value();
}

}  // namespace scanning

void spawn_scan_thread(shell::App& app, std::vector<fs::path> folders) {
  auto st = try_state(app);
  if (!st) return;
  scanning::spawn_scan_thread(std::move(st), std::move(folders), art_folder());
}

void resume_unfinished_scan(shell::App& app) {
  std::vector<fs::path> folders = read_unfinished_scan();
  if (folders.empty()) return;
  log::info(kLogTarget, "an earlier scan did not finish; scanning its folders again",
            {{"folders", std::to_string(folders.size())}});
  spawn_scan_thread(app, std::move(folders));
}

void start_library_scan(shell::App& app) {
  auto st = try_state(app);
  if (!st) return;
  auto folders = st->config.lock()->music_folders;
  spawn_scan_thread(app, std::move(folders));
}

namespace {
void start_rescan(shell::App& app, scanning::Rescan kind, fs::path art_dir, std::vector<fs::path> files) {
  auto st = try_state(app);
  if (!st) return;
  start_scan_thread("rescan", [st, kind, art_dir = std::move(art_dir), files = std::move(files)] {
    scanning::rescan(*st, kind, art_dir, files);
  });
}
}  // namespace

void rescan_paths(shell::App& app, fs::path art_dir, fs::path file) {
  start_rescan(app, scanning::Rescan::AfterRename, std::move(art_dir), {std::move(file)});
}
void rescan_after_tag_edit(shell::App& app, fs::path art_dir, fs::path file) {
  start_rescan(app, scanning::Rescan::AfterTagEdit, std::move(art_dir), {std::move(file)});
}
void rescan_after_auto_tag(shell::App& app, fs::path art_dir, std::vector<fs::path> files) {
  start_rescan(app, scanning::Rescan::AfterAutoTag, std::move(art_dir), std::move(files));
}

void restart_library_watcher(shell::App& app) {
  auto st = try_state(app);
  if (!st) return;
  scanning::restart_library_watcher(*st, [&app] { start_library_scan(app); });
}

std::span<const Command> core_scan_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<scan_library>("scan_library", Exec::Sync, Owner::core, Handle{}, State{}),
      command<downloads_scan>("downloads_scan", Exec::Sync, Owner::core, Handle{}),
  };
  return k;
}

}  // namespace tb::app
