// The rename commands: track_rename, album_rename and artist_rename.
#include "tb/app/editing/renames.hpp"

#include <set>
#include <thread>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/mover.hpp"
#include "tb/core/files/organize.hpp"
#include "tb/core/files/path_component.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace tb::app {

namespace renames {

namespace {

constexpr std::string_view kMultipleFolders =
    "this album's tracks live in multiple folders — file renaming needs a single album folder. Use "
    "metadata-only.";

// The folder that holds a stored path, as text; "." when the path has none.
std::string parent_text(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_text(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Folder texts compared as folders: repeated and trailing separators do not count.
std::string folder_key(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::optional<std::string>> album_artist_of(AppState& st, int64_t album_id) {
  auto conn = st.db.lock();
  return db::album_artist_by_id(*conn, album_id);
}

// Why an album folder must not be renamed: it is a folder the library or the downloads stand on.
std::optional<std::string> protected_folder(AppState& st, const std::string& folder) {
  const std::string key = folder_key(folder);
  auto cfg = st.config.lock();
  for (const auto& m : cfg->music_folders)
    if (folder_key(m.string()) == key)
      return "this album's folder " + folder +
             " is a music folder — renaming it would move its files out of the library. Use metadata-only.";
  if (!cfg->download_dir.empty() && folder_key(cfg->download_dir.string()) == key)
    return "this album's folder " + folder +
           " is the download folder — file renaming needs an album folder of "
           "its own. Use metadata-only.";
  return std::nullopt;
}

Status write_tags_each(const std::vector<db::Track>& tracks, const scan::TagWriteFields& fields) {
  for (const auto& t : tracks) {
    auto w = scan::write_track_tags(t.path, fields);
    if (!w) return Error("writing tags on " + t.path + ": " + w.error().full());
  }
  return {};
}

}  // namespace

Status track_rename(AppState& st, const RescanFn& rescan, int64_t track_id, const std::string& new_name,
                    const std::string& mode, const std::string& run_file) {
  const std::string name(files::trim_white_space(new_name));
  if (name.empty()) return Error("name is empty");
  std::optional<db::Track> track;
  {
    auto conn = st.db.lock();
    auto t = db::get_track(*conn, track_id);
    if (!t) return std::move(t).error();
    track = std::move(*t);
  }
  if (!track) return Error("track not found");

  TB_TRY(organizer::check_settled(st));

  // The target is checked before the title is written: a refused rename leaves tag and row as they were.
  std::string current = track->path;
  std::optional<std::string> target;
  if (mode != "metadata") {
    const auto ext = files::file_extension(track->path);
    const std::string file_name =
        files::fit_file_name(files::sanitize_path_component(name), ext ? "." + *ext : std::string());
    target = join(parent_text(track->path), file_name);
    if (*target == track->path) {
      target.reset();
    } else if (files::path_exists(*target)) {
      return Error(*target + " already exists");
    }
  }

  if (mode != "filename") {
    scan::TagWriteFields fields;
    fields.title = name;
    auto w = scan::write_track_tags(track->path, fields);
    if (!w) return Error("writing tags: " + w.error().full());
    auto conn = st.db.lock();
    auto u = db::set_track_title(*conn, track_id, name);
    if (!u) return std::move(u).error();
  }

  if (target) {
    files::RenamePlan plan;
    plan.moves = {{track_id, track->path, *target, std::nullopt}};
    TB_TRY(organizer::run_rename(st, plan, run_file));
    current = *target;
  }
  st.wiring.emit(event::kLibraryChanged, Json(nullptr));
  rescan(current);
  return {};
}

namespace {

// Why the album's folder cannot be given `name`, or nothing: one folder, not a music or download folder,
// not the root, and no sibling of that name already there.
std::optional<std::string> folder_refusal(AppState& st, const std::vector<db::Track>& tracks,
                                          const std::string& name) {
  std::set<std::string> folders;
  for (const auto& t : tracks)
    if (t.path.find('/') != std::string::npos) folders.insert(parent_text(t.path));
  if (folders.size() != 1) return std::string(kMultipleFolders);
  const std::string old_folder = *folders.begin();
  if (auto why = protected_folder(st, old_folder)) return why;
  if (folder_key(old_folder) == "/") return "this album's files lie in the root folder. Use metadata-only.";
  const std::string new_folder =
      join(parent_text(folder_key(old_folder)), files::sanitize_path_component(name));
  if (folder_key(new_folder) != folder_key(old_folder) && files::path_exists(new_folder))
    return new_folder + " already exists";
  return std::nullopt;
}

}  // namespace

Result<uint64_t> album_rename(AppState& st, int64_t album_id, const std::string& new_name,
                              const std::string& mode, const std::string& run_file) {
  const std::string name(files::trim_white_space(new_name));
  if (name.empty()) return Error("name is empty");
  std::vector<db::Track> tracks;
  {
    auto conn = st.db.lock();
    auto all = db::album_tracks_query(*conn, album_id);
    if (!all) return std::move(all).error();
    tracks = std::move(*all);
  }
  // Only the album's own tracks: another album of the same title by another artist takes no part.
  if (!tracks.empty()) {
    TB_TRY_ASSIGN(auto artist, album_artist_of(st, album_id));
    if (artist)
      std::erase_if(tracks,
                    [&](const db::Track& t) { return t.album_artist != artist && t.artist != artist; });
  }
  if (tracks.empty()) return Error("album has no tracks");

  TB_TRY(organizer::check_settled(st));
  // The folder's refusals come before any tag is written: a refused rename leaves the files as they were
  // instead of half renamed.
  files::RenamePlan plan;
  if (mode != "metadata") {
    if (auto why = folder_refusal(st, tracks, name)) {
      // In "filename" mode nothing was to be written anyway; in "both" nothing is.
      return Error(*why);
    }
    const std::string old_folder = parent_text(tracks.front().path);
    const std::string new_folder =
        join(parent_text(folder_key(old_folder)), files::sanitize_path_component(name));
    if (folder_key(new_folder) != folder_key(old_folder)) {
      for (const auto& t : tracks)
        plan.moves.push_back({t.id, t.path, join(new_folder, name_text(t.path)), std::nullopt});
      // Only an empty folder goes; pictures or other albums' files keep it.
      plan.emptied_folder = old_folder;
    }
  }
  if (mode != "filename") {
    files::AlbumTags tags;
    tags.album_id = album_id;
    tags.album = name;
    for (const auto& t : tracks) tags.files.emplace_back(t.id, t.path);
    plan.tags = std::move(tags);
  }
  // The tags, the rows and the moves under one run file: a crash anywhere in them is finished at the
  // next start.
  if (plan.tags || !plan.moves.empty()) TB_TRY(organizer::run_rename(st, plan, run_file));
  st.wiring.emit(event::kLibraryChanged, Json(nullptr));
  return static_cast<uint64_t>(tracks.size());
}

Result<uint64_t> artist_rename(AppState& st, int64_t artist_id, const std::string& new_name) {
  const std::string name(files::trim_white_space(new_name));
  if (name.empty()) return Error("name is empty");
  std::vector<db::Track> tracks;
  std::optional<std::string> artist_name;
  {
    auto conn = st.db.lock();
    auto all = db::artist_tracks_query(*conn, artist_id);
    if (!all) return std::move(all).error();
    tracks = std::move(*all);
    if (!tracks.empty()) {
      TB_TRY_ASSIGN(artist_name, db::artist_name_by_id(*conn, artist_id));
    }
  }
  // Tracks where the artist is only the album artist keep their artist tag.
  std::erase_if(tracks, [&](const db::Track& t) { return t.artist != artist_name; });
  scan::TagWriteFields fields;
  fields.artist = name;
  TB_TRY(write_tags_each(tracks, fields));
  int64_t renamed = 0;
  {
    auto conn = st.db.lock();
    auto r = db::rename_artist_rows(*conn, artist_id, name);
    if (!r) return std::move(r).error();
    renamed = *r;
  }
  st.wiring.emit(event::kLibraryChanged, Json(nullptr));
  return static_cast<uint64_t>(renamed);
}

}  // namespace renames

namespace {

Status track_rename(shell::App& app, AppState& st, int64_t track_id, const std::string& new_name,
                    const std::string& mode) {
  // The re-import runs on a thread of its own; the command does not wait for it.
  auto rescan = [&app](const std::string& path) { rescan_paths(app, art_folder(), path); };
  return renames::track_rename(st, rescan, track_id, new_name, mode);
}

Result<uint64_t> album_rename(shell::App&, AppState& st, int64_t album_id, const std::string& new_name,
                              const std::string& mode) {
  return renames::album_rename(st, album_id, new_name, mode);
}

Result<uint64_t> artist_rename(shell::App&, AppState& st, int64_t artist_id, const std::string& new_name) {
  return renames::artist_rename(st, artist_id, new_name);
}

}  // namespace

std::span<const Command> editing_rename_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<album_rename>("album_rename", Exec::Sync, Owner::editing, Handle{}, State{}, Integer{"albumId"},
                            Text{"newName"}, Text{"mode"}),
      command<artist_rename>("artist_rename", Exec::Sync, Owner::editing, Handle{}, State{},
                             Integer{"artistId"}, Text{"newName"}),
      command<track_rename>("track_rename", Exec::Sync, Owner::editing, Handle{}, State{}, Integer{"trackId"},
                            Text{"newName"}, Text{"mode"}),
  };
  return k;
}

}  // namespace tb::app
