// The organiser's commands: organize_preview, organize_apply and organize_undo, and the runs behind
// them (see tb/app/organizer.hpp); safe_file_name, its rule for one file name, for names the interface
// proposes.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/organizer.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/mover.hpp"
#include "tb/core/files/path_component.hpp"

namespace tb::app {

template <>
struct RecordReader<OrganizeChange> {
  static Result<OrganizeChange> read(const Json& v) { return files::organize_change_from_json(v); }
};

namespace organizer {

namespace {

std::mutex& run_lock() {
  static std::mutex m;
  return m;
}

// Holds the `scanning` flag for the length of a run, or tells that a scan has it.
class ScanExclusion {
 public:
  explicit ScanExclusion(AppState& st) : st_(st), held_(!st.scanning.exchange(true)) {}
  ~ScanExclusion() {
    if (held_) st_.scanning.store(false);
  }
  ScanExclusion(const ScanExclusion&) = delete;
  ScanExclusion& operator=(const ScanExclusion&) = delete;
  bool held() const { return held_; }

 private:
  AppState& st_;
  bool held_;
};

files::WithDb with_db(AppState& st) {
  return [&st](const std::function<Status(db::Connection&)>& fn) {
    auto conn = st.db.lock();
    return fn(*conn);
  };
}

// The play queue names its files by path: entries of the tracks a run moved take the paths their rows
// hold now, so Next plays the moved file instead of failing on the name it left. `changes` are the moves
// the run was asked for, `from` the path each file left. The database is read without the player lock
// (never both at once); an entry is changed only while it still names the path its track left.
void queue_follow_moves(AppState& st, const std::vector<OrganizeChange>& changes) {
  std::unordered_map<int64_t, std::vector<std::string>> left;
  for (const auto& c : changes)
    if (c.track_id > 0 && !c.from.empty()) left[c.track_id].push_back(c.from);
  auto named = [&](const QueueTrack& e) {
    auto it = left.find(e.id);
    return it != left.end() && std::find(it->second.begin(), it->second.end(), e.path) != it->second.end();
  };
  std::vector<int64_t> ids;
  {
    auto pl = st.player.lock();
    for (const auto& e : pl->queue)
      if (named(e)) ids.push_back(e.id);
  }
  if (ids.empty()) return;
  std::unordered_map<int64_t, std::string> now;
  {
    auto conn = st.db.lock();
    for (int64_t id : ids) {
      if (now.contains(id)) continue;
      auto t = db::get_track(*conn, id);
      if (t && *t) now.emplace(id, (*t)->path);
    }
  }
  auto follow = [&](QueueTrack& e) {
    if (!named(e)) return;
    if (auto it = now.find(e.id); it != now.end()) e.path = it->second;
  };
  auto pl = st.player.lock();
  for (auto& e : pl->queue) follow(e);
  if (auto np = st.now_playing.lock(); *np) follow(**np);  // player, then now_playing
}

// Where the organiser may move files: the music folders and the download folder.
std::vector<std::string> run_roots(AppState& st) {
  std::vector<std::string> out;
  auto cfg = st.config.lock();
  for (const auto& f : cfg->music_folders) out.push_back(f.string());
  if (!cfg->download_dir.empty()) out.push_back(cfg->download_dir.string());
  return out;
}

// While a run file is not settled nothing else moves: a new run would overwrite what it still names.
Status refuse_unsettled(AppState& st) {
  auto u = st.unsettled_run.lock();
  if (u->why.empty()) return {};
  return Error(
      "an earlier rename or organiser run could not be finished, so nothing is moved or renamed "
      "until it is (it is tried again at each start and before each scan): " +
      u->why);
}

void keep_unsettled(AppState& st, const std::string& why, const std::vector<std::string>& paths,
                    bool everything) {
  auto u = st.unsettled_run.lock();
  const bool same = u->why == why;
  u->why = why;
  u->holds.clear();
  if (everything) u->holds.push_back(st.moving_files.hold_all());
  for (const auto& p : paths) u->holds.push_back(st.moving_files.hold(p));
  if (!same) u->told = false;
}

Status recover_locked(AppState& st, const std::string& run_file) {
  auto r = files::recover_organize_run(with_db(st), run_file, run_roots(st));
  if (r.settled) {
    if (r.found) *st.undo_journal.lock() = std::move(r.journal);
    *st.unsettled_run.lock() = UnsettledRun{};
    return {};
  }
  Error why = r.error ? std::move(*r.error) : Error("the run is not finished");
  keep_unsettled(st, why.full(), r.held, r.unreadable);
  return why;
}

}  // namespace

std::string default_run_file() {
  return (config::app_data_dir() / "organize-journal").string();
}

Result<std::vector<OrganizeChange>> preview(AppState& st, const std::string& pattern) {
  TB_TRY(files::check_organize_pattern(pattern));
  std::vector<db::Track> tracks;
  std::vector<std::string> folders;
  {
    auto conn = st.db.lock();
    auto all = db::all_tracks_query(*conn);
    if (!all) return std::move(all).error();
    tracks = std::move(*all);
    auto cfg = st.config.lock();
    for (const auto& f : cfg->music_folders) folders.push_back(f.string());
  }
  return files::plan_organize(tracks, folders, pattern);
}

namespace {

files::MoveRun run_counted(AppState& st, const std::vector<OrganizeChange>& changes, files::JournalUse use,
                           const std::string& run_file) {
  std::lock_guard run(run_lock());
  if (auto r = refuse_unsettled(st); !r) return {0, st.undo_journal.copy(), std::move(r).error()};
  ScanExclusion scan(st);
  if (!scan.held()) return {0, st.undo_journal.copy(), Error("a scan is already running")};
  auto journal = st.undo_journal.copy();
  auto result =
      files::apply_organize_move(with_db(st), changes, std::move(journal), use, run_file, run_roots(st));
  if (use != files::JournalUse::Keep) *st.undo_journal.lock() = result.journal;
  if (result.moved > 0) queue_follow_moves(st, changes);
  return result;
}

}  // namespace

void note_undo_root(AppState& st, const std::string& folder) {
  for (const std::string& r : run_roots(st))
    if (folder == r || files::file_inside(folder, r)) return;
  auto roots = st.undo_roots.lock();
  if (std::find(roots->begin(), roots->end(), folder) == roots->end()) roots->push_back(folder);
}

Result<uint64_t> run_moves(AppState& st, const std::vector<OrganizeChange>& changes, files::JournalUse use,
                           const std::string& run_file) {
  auto result = run_counted(st, changes, use, run_file);
  if (result.error) return std::move(*result.error);
  return result.moved;
}

Result<uint64_t> apply(AppState& st, const std::vector<OrganizeChange>& changes,
                       const std::string& run_file) {
  // Moves that share a target would leave all but the first behind while the count looked like success:
  // each clash is named and nothing moves.
  std::unordered_map<std::string, int64_t> claimed;
  std::string clashes;
  for (const auto& c : changes) {
    if (c.error || c.to.empty()) continue;
    auto [it, fresh] = claimed.emplace(c.to, c.track_id);
    if (fresh) continue;
    if (!clashes.empty()) clashes += "; ";
    clashes += "track " + std::to_string(c.track_id) + " conflicts with track " + std::to_string(it->second) +
               " at " + c.to;
  }
  if (!clashes.empty()) return Error(clashes);
  // The page sends these records: a made-up id, a `from` that is no library file, or a target outside
  // the music folders would move the user's files where the library never put them.
  std::vector<std::string> folders;
  {
    auto cfg = st.config.lock();
    for (const auto& f : cfg->music_folders) folders.push_back(f.string());
  }
  TB_TRY(files::check_organize_changes(with_db(st), changes, folders));
  auto result = run_counted(st, changes, files::JournalUse::Replace, run_file);
  // A run that stopped after some moves has changed the library as well.
  if (!result.error || result.moved > 0) st.wiring.emit(event::kLibraryChanged, Json(nullptr));
  if (!result.error) return result.moved;
  // Files moved before the stop are in the journal (a stopped run adds its moves to it): the answer
  // says how many, so the page can offer their Undo.
  if (result.moved == 0) return std::move(*result.error);
  const uint64_t n = result.moved;
  std::string text = std::to_string(n) + (n == 1 ? " file" : " files") +
                     " moved before the organiser stopped: " + result.error->message();
  return std::move(*result.error).context(std::move(text));
}

Result<uint64_t> undo(AppState& st, const std::string& run_file) {
  std::lock_guard run(run_lock());
  TB_TRY(refuse_unsettled(st));
  ScanExclusion scan(st);
  if (!scan.held()) return Error("a scan is already running");
  std::vector<OrganizeChange> journal = std::exchange(*st.undo_journal.lock(), {});
  const std::vector<OrganizeChange> undone = journal;  // `from` is where each file lies until it goes back
  std::vector<std::string> roots = run_roots(st);
  for (const std::string& r : *st.undo_roots.lock()) roots.push_back(r);
  auto result = files::undo_organize_moves(with_db(st), std::move(journal), run_file, roots);
  *st.undo_journal.lock() = std::move(result.journal);
  if (result.moved > 0) queue_follow_moves(st, undone);
  if (result.error) return std::move(*result.error);
  st.wiring.emit(event::kLibraryChanged, Json(nullptr));
  return result.moved;
}

Status check_settled(AppState& st) {
  std::lock_guard run(run_lock());
  return refuse_unsettled(st);
}

Result<uint64_t> run_rename(AppState& st, const files::RenamePlan& plan, const std::string& run_file) {
  std::lock_guard run(run_lock());
  TB_TRY(refuse_unsettled(st));
  auto result = files::apply_rename(with_db(st), plan, st.undo_journal.copy(), st.moving_files, run_file);
  if (result.error && files::path_exists(run_file)) {
    // The rename kept its run file (a row that could not follow its file, a move back or a sync that
    // failed): its files stay out of every scan until it is settled.
    std::vector<std::string> paths;
    for (const auto& m : plan.moves) paths.insert(paths.end(), {m.from, m.to});
    keep_unsettled(st, result.error->full(), paths, false);
  }
  if (result.moved > 0) queue_follow_moves(st, plan.moves);
  if (result.error) return std::move(*result.error);
  return result.moved;
}

Status recover(AppState& st, const std::string& run_file) {
  std::lock_guard run(run_lock());
  return recover_locked(st, run_file);
}

void retry_unsettled(AppState& st, const std::string& run_file) {
  if (st.unsettled_run.lock()->why.empty()) return;
  if (auto r = recover(st, run_file); !r)
    log::warn("tambrel_lib", "an earlier rename is still not finished", {{"error", r.error().full()}});
}

std::optional<std::string> take_notice(AppState& st) {
  auto u = st.unsettled_run.lock();
  if (u->why.empty() || u->told) return std::nullopt;
  u->told = true;
  return "An earlier rename or organiser run could not be finished: " + u->why +
         ". Nothing is moved or renamed until it is; it is tried again at each start and before each scan.";
}

}  // namespace organizer

namespace {

Result<Json> organize_preview(AppState& st, const std::string& pattern) {
  TB_TRY_ASSIGN(auto changes, organizer::preview(st, pattern));
  return json::array_of(changes);
}

Result<uint64_t> organize_apply(shell::App& app, std::vector<OrganizeChange> changes) {
  TB_TRY_ASSIGN(auto st, require_state(app, "organize_apply"));
  return organizer::apply(*st, changes);
}

Result<uint64_t> organize_undo(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "organize_undo"));
  return organizer::undo(*st);
}

// How many files an organize_undo would move back now: the dialog offers the Undo while there are any.
uint64_t organize_undo_size(AppState& st) {
  return st.undo_journal.lock()->size();
}

// A name typed by the user (a playlist's) as a file name the organiser would write: its characters that
// a file name cannot hold replaced, the name cut so that it fits with its suffix. The suffix is the
// caller's own ending (".m3u8") and is kept as given, so it must not name a folder.
Result<std::string> safe_file_name(const std::string& name, const std::string& suffix) {
  if (suffix.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return Error("a file name suffix cannot hold a separator: " + suffix);
  return files::fit_file_name(files::sanitize_path_component(name), suffix);
}

}  // namespace

std::span<const Command> editing_organize_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<organize_apply>("organize_apply", Exec::Sync, Owner::editing, Handle{},
                              RecordList<OrganizeChange>{"changes"}),
      command<organize_preview>("organize_preview", Exec::Sync, Owner::editing, State{}, Text{"pattern"}),
      command<organize_undo>("organize_undo", Exec::Sync, Owner::editing, Handle{}),
      command<organize_undo_size>("organize_undo_size", Exec::Sync, Owner::editing, State{}),
      command<safe_file_name>("safe_file_name", Exec::Sync, Owner::editing, Text{"name"}, Text{"suffix"}),
  };
  return k;
}

}  // namespace tb::app
