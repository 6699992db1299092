// The download folder's commands: the overview of what downloads left there, the move into the library
// (through the organiser's runs, so it shares the mover, the journal and the undo), and the clean-up.
// The database lock is taken per statement and never while a file is tested, moved or removed.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/state.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/path_component.hpp"

namespace tb::app {

namespace {

using db::Track;

// What a stat of the stored path tells. Only "no such file" (or a folder above it missing) counts as
// gone: an unreadable file, or one on a disk that cannot be reached, is still the user's file, and its
// row must not be dropped on a guess.
enum class OnDisk { Present, Gone, Unknown };

OnDisk test_file(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) return OnDisk::Present;
  return errno == ENOENT || errno == ENOTDIR ? OnDisk::Gone : OnDisk::Unknown;
}

std::string download_dir_text(AppState& st) {
  auto cfg = st.config.lock();
  return cfg->download_dir.string();
}

// The library's tracks in the download folder (the folder read before the database is locked).
Result<std::vector<Track>> downloaded_tracks(AppState& st) {
  const std::string folder = download_dir_text(st);
  auto conn = st.db.lock();
  return db::downloads_query(*conn, folder);
}

// The same value with its object keys in ascending byte order at every depth (the overview is written
// as a sorted map).
Json sorted_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
  Json out = Json::object();
  for (const auto& [k, e] : keys) out[k] = sorted_keys(*e);
  return out;
}

int64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : s;
}

struct Group {
  std::string key;
  std::optional<std::string> artist;
  std::string title;
  std::optional<std::string> art_path;
  uint64_t track_count = 0;
  uint64_t total_size = 0;
  int64_t newest = 0;
};

std::vector<Group> group_downloads(const std::vector<Track>& rows) {
  std::map<std::string, Group> by_key;  // byte order of the keys
  for (const Track& t : rows) {
    std::string title = t.album.value_or("Untitled");
    std::optional<std::string> artist = t.album_artist ? t.album_artist : t.artist;
    std::string key = artist.value_or("");
    key.push_back('\0');
    key += title;
    auto [it, fresh] = by_key.try_emplace(key);
    Group& g = it->second;
    if (fresh) {
      g.key = key;
      g.artist = artist;
      g.title = title;
    }
    g.track_count += 1;
    g.total_size += t.file_size;
    if (t.date_added > g.newest) g.newest = t.date_added;
    if (!g.art_path) g.art_path = t.art_path;
  }
  std::vector<Group> out;
  for (auto& [k, g] : by_key) out.push_back(std::move(g));
  std::stable_sort(out.begin(), out.end(),
                   [](const Group& a, const Group& b) { return a.newest > b.newest; });
  return out;
}

Result<Json> downloads_list(AppState& st) {
  TB_TRY_ASSIGN(const std::vector<Track> rows, downloaded_tracks(st));
  Json albums = Json::array();
  for (const Group& g : group_downloads(rows)) {
    Json j = Json::object();
    j["art_path"] = json::opt(g.art_path);
    j["artist"] = json::opt(g.artist);
    j["newest"] = g.newest;
    j["title"] = g.title;
    j["total_size"] = g.total_size;
    j["track_count"] = g.track_count;
    albums.push_back(std::move(j));
  }
  uint64_t gone = 0, total_size = 0, last_7d = 0;
  const int64_t cutoff = unix_now() - 604800;
  Json tracks = Json::array();
  for (const Track& t : rows) {
    if (test_file(t.path) == OnDisk::Gone) {
      ++gone;
      continue;
    }
    total_size += t.file_size;
    if (t.date_added >= cutoff) ++last_7d;
    tracks.push_back(sorted_keys(db::to_json(t)));
  }
  std::vector<Track> moved;
  {
    auto conn = st.db.lock();
    auto r = db::moved_tracks_query(*conn);
    if (!r) return std::move(r).error();
    moved = std::move(*r);
  }
  Json moved_json = Json::array();
  for (const Track& t : moved) moved_json.push_back(sorted_keys(db::to_json(t)));

  Json out = Json::object();
  out["albums"] = std::move(albums);
  out["gone_count"] = gone;
  out["last_7d"] = last_7d;
  out["moved_tracks"] = std::move(moved_json);
  out["total_size"] = total_size;
  out["tracks"] = std::move(tracks);
  return out;
}

// The last component of a stored path as it is, or "track" when there is none.
std::string flat_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? "track" : name;
}

// The target of one download: by the pattern, or flat under its own file name.
Result<OrganizeChange> plan_move(const Track& t, const std::string& dest, bool use_pattern,
                                 const std::string& pattern) {
  std::string rel = use_pattern ? files::expand_organize_pattern(t, pattern) : flat_name(t.path);
  TB_TRY_ASSIGN(std::string target, files::target_path(dest, rel));
  OrganizeChange c;
  c.track_id = t.id;
  c.from = t.path;
  c.to = std::move(target);
  if (c.to == t.path) c.error = "already in place";
  return c;
}

// The moves go through the organiser's run, so a stop keeps the moves made (and undoable) and a
// completed run replaces the journal. A track that cannot be read stops the run there: the tracks
// before it are moved, none is marked and no event is pushed.
Result<uint64_t> downloads_move(shell::App& app, AppState& st, std::vector<int64_t> ids, std::string dest,
                                bool use_pattern) {
  const std::string pattern = st.config.lock()->organize.pattern;
  if (use_pattern) TB_TRY(files::check_organize_pattern(pattern));
  std::vector<OrganizeChange> changes;
  std::optional<Error> stop;
  for (int64_t id : ids) {
    Result<std::optional<Track>> t = [&] {
      auto conn = st.db.lock();
      return db::get_track(*conn, id);
    }();
    if (!t) {
      stop = std::move(t).error();
      break;
    }
    if (!*t) {
      stop = Error("track " + std::to_string(id) + " not found");
      break;
    }
    auto c = plan_move(**t, dest, use_pattern, pattern);
    if (!c) {
      stop = std::move(c).error();
      break;
    }
    changes.push_back(std::move(*c));
  }
  if (stop && changes.empty()) return std::move(*stop);  // nothing moved: the journal stays as it was
  // A run that stops at a track keeps the earlier undo: its moves are added to the journal, as for any
  // run that stops, instead of replacing it.
  auto run = organizer::run_moves(st, changes, stop ? files::JournalUse::Append : files::JournalUse::Replace);
  organizer::note_undo_root(st, dest);  // its undo leaves the chosen folder standing
  TB_TRY_ASSIGN(uint64_t moved, std::move(run));
  if (stop) return std::move(*stop);
  {
    auto conn = st.db.lock();
    for (int64_t id : ids)
      if (!db::mark_track_moved(*conn, id)) break;  // an unmarked row is not reported
  }
  (void)emit(app, event::kLibraryChanged);
  return moved;
}

// Sends one file to the freedesktop Trash through GIO; never deletes instead.
Status trash_file(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::path parent =
      std::filesystem::canonical(std::filesystem::absolute(p, ec).parent_path(), ec);
  if (ec) return Error(fs::os_error(ec.value()));
  const std::string full = (parent / p.filename()).string();
  GFile* file = g_file_new_for_path(full.c_str());
  GError* err = nullptr;
  const bool ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return {};
  std::string why = err && err->message ? err->message : "the file could not be moved to the Trash";
  if (err) g_error_free(err);
  return Error(why);
}

Status delete_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error(fs::os_error(errno));
  return {};
}

// Outermost text only ("deleting track"), as every database failure of these commands.
Status drop_row(AppState& st, int64_t id) {
  auto conn = st.db.lock();
  if (auto r = db::delete_track(*conn, id); !r) return std::move(r).error();
  return {};
}

// Only what downloads left in the download folder is disposed of here: a library track of the music
// folders, passed by id, is refused before any file goes, with every refused id named ("; " between).
Status check_in_download_folder(AppState& st, const std::vector<int64_t>& ids) {
  const std::string folder = download_dir_text(st);
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto conn = st.db.lock();
    for (int64_t id : ids) {
      auto r = db::get_track(*conn, id);
      if (!r) return std::move(r).error();
      if (*r) rows.emplace_back(id, (*r)->path);  // a missing row fails in the loop, in its turn
    }
  }
  std::string refused;
  for (const auto& [id, path] : rows) {
    if (files::file_inside(path, folder)) continue;
    if (!refused.empty()) refused += "; ";
    refused += "track " + std::to_string(id) + " is not in the download folder";
  }
  if (!refused.empty()) return Error(refused);
  return {};
}

// The shared loop of trash and delete: read the row, dispose of the file, drop the row, count.
Result<uint64_t> dispose(shell::App& app, AppState& st, const std::vector<int64_t>& ids, const char* verb,
                         Status (*how)(const std::string&)) {
  TB_TRY(check_in_download_folder(st, ids));
  uint64_t n = 0;
  for (int64_t id : ids) {
    std::optional<Track> t;
    {
      auto conn = st.db.lock();
      auto r = db::get_track(*conn, id);
      if (!r) return std::move(r).error();
      t = std::move(*r);
    }
    if (!t) return Error("track " + std::to_string(id) + " not found");
    if (auto r = how(t->path); !r) return Error(std::string(verb) + " " + t->path + ": " + r.error().full());
    TB_TRY(drop_row(st, id));
    ++n;
  }
  (void)emit(app, event::kLibraryChanged);
  return n;
}

Result<uint64_t> downloads_trash(shell::App& app, AppState& st, std::vector<int64_t> ids) {
  return dispose(app, st, ids, "trash", trash_file);
}

Result<uint64_t> downloads_delete(shell::App& app, AppState& st, std::vector<int64_t> ids) {
  return dispose(app, st, ids, "delete", delete_file);
}

Result<uint64_t> downloads_cleanup(AppState& st) {
  TB_TRY_ASSIGN(const std::vector<Track> rows, downloaded_tracks(st));
  uint64_t n = 0;
  for (const Track& t : rows) {
    if (test_file(t.path) != OnDisk::Gone) continue;
    TB_TRY(drop_row(st, t.id));
    ++n;
  }
  return n;
}

Result<uint64_t> downloads_clear_moved(AppState& st) {
  auto conn = st.db.lock();
  auto r = db::clear_moved_markers(*conn);
  if (!r) return std::move(r).error();
  return static_cast<uint64_t>(*r);
}

}  // namespace

std::span<const Command> editing_downloads_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<downloads_cleanup>("downloads_cleanup", Exec::Sync, Owner::editing, State{}),
      command<downloads_clear_moved>("downloads_clear_moved", Exec::Sync, Owner::editing, State{}),
      command<downloads_delete>("downloads_delete", Exec::Sync, Owner::editing, Handle{}, State{},
                                IntegerList{"trackIds"}),
      command<downloads_list>("downloads_list", Exec::Sync, Owner::editing, State{}),
      command<downloads_move>("downloads_move", Exec::Sync, Owner::editing, Handle{}, State{},
                              IntegerList{"trackIds"}, Text{"destFolder"}, Flag{"usePattern"}),
      command<downloads_trash>("downloads_trash", Exec::Sync, Owner::editing, Handle{}, State{},
                               IntegerList{"trackIds"}),
  };
  return k;
}

}  // namespace tb::app
