// The automatic organising of finished downloads.
#include "tb/app/session/auto_organize.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/base/path_within.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/path_component.hpp"
#include "tb/core/scan/scanner.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";
constexpr std::chrono::milliseconds kFirstWait{3000};
constexpr std::chrono::milliseconds kScanWaitStep{500};
constexpr int kScanWaitSteps = 240;

}  // namespace

Result<uint64_t> auto_organize_files(AppState& st, const std::vector<std::string>& finished_files) {
  std::vector<std::filesystem::path> music;
  std::string download_dir, pattern;
  {
    auto cfg = st.config.lock();
    music = cfg->music_folders;
    download_dir = cfg->download_dir.string();
    pattern = cfg->organize.pattern;
  }
  if (music.empty() || finished_files.empty()) return uint64_t{0};
  TB_TRY(files::check_organize_pattern(pattern));
  const std::string dest = music.front().string();
  const auto art_dir = art_folder();
  std::vector<OrganizeChange> changes;
  std::set<std::string> claimed;
  for (const auto& file : finished_files) {
    // Only files that are still in the download folder: anything else is the user's own.
    if (!tb::fs::text_at_or_under(file, download_dir) || !scan::is_audio_file(file)) continue;
    std::optional<db::Track> track;
    {
      auto conn = st.db.lock();
      if (auto r = scan::import_audio_file(art_dir, *conn, file); !r) {
        log::warn(kLogTarget, "auto-organize of downloads: " + file + " not read: " + r.error().full());
        continue;
      }
      auto t = db::track_by_path(*conn, file);
      if (!t) return std::move(t).error();
      track = std::move(*t);
    }
    if (!track) continue;
    // The tags come from a stranger: the pattern's parts are made safe and the target must stay inside
    // the music folder.
    auto target = files::target_path(dest, files::expand_organize_pattern(*track, pattern));
    if (!target) {
      log::warn(kLogTarget, "auto-organize of downloads: " + file + ": " + target.error().full());
      continue;
    }
    if (*target == track->path || !claimed.insert(*target).second) continue;
    OrganizeChange c;
    c.track_id = track->id;
    c.from = track->path;
    c.to = std::move(*target);
    changes.push_back(std::move(c));
  }
  if (changes.empty()) return uint64_t{0};
  // The undo journal stays the user's: a download finishing after their own organise leaves its undo.
  return organizer::run_moves(st, changes, files::JournalUse::Keep);
}

void auto_organize_task(shell::App& app, std::vector<std::string> finished_files) {
  auto st = try_state(app);
  if (!st) return;
  std::this_thread::sleep_for(kFirstWait);
  for (int waited = 0;;) {
    while (st->scanning.load() && waited < kScanWaitSteps) {
      std::this_thread::sleep_for(kScanWaitStep);
      ++waited;
    }
    auto r = auto_organize_files(*st, finished_files);
    // A scan that began after the look holds the flag the organiser's run needs: wait again.
    if (!r && r.error().message() == "a scan is already running" && waited < kScanWaitSteps) {
      std::this_thread::sleep_for(kScanWaitStep);
      ++waited;
      continue;
    }
    if (!r) {
      log::warn(kLogTarget, "auto-organize of downloads failed: " + r.error().full());
      return;
    }
    st->wiring.emit(event::kLibraryChanged, Json(nullptr));
    if (*r > 0) log::info(kLogTarget, "auto-organized " + std::to_string(*r) + " downloads");
    return;
  }
}

}  // namespace tb::app
