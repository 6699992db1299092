// Playlist files and the database backup: the M3U import and export, the iTunes/Music library import
// and the backup. The importers take the database lock for each database step only and read files and
// tags without it; the export holds it from its query until the file is written; the backup takes no
// lock at all (it works on connections of its own).
#include "tb/core/playlist_io/import_export.hpp"
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/backup.hpp"

namespace tb::app {

namespace {

scan::WithConnection with_db(AppState& st) {
  return [&st](const std::function<void(db::Connection&)>& fn) {
    auto conn = st.db.lock();
    fn(*conn);
  };
}

Result<Json> import_playlist_m3u(AppState& st, const std::string& path) {
  TB_TRY_ASSIGN(auto r, playlist_io::import_m3u_file(with_db(st), path));
  return playlist_io::to_json(r);
}

Result<uint64_t> export_playlist_m3u(AppState& st, int64_t playlist_id, const std::string& dest) {
  auto conn = st.db.lock();
  return playlist_io::export_m3u_file(*conn, playlist_id, dest);
}

Result<Json> import_itunes_xml(AppState& st, const std::string& path) {
  TB_TRY_ASSIGN(auto r, playlist_io::import_itunes_library(with_db(st), path));
  return playlist_io::to_json(r);
}

Status backup_database(const std::string& dest) {
  return db::backup_database_file((config::app_data_dir() / "library.db").string(), dest);
}

}  // namespace

std::span<const Command> playlists_import_export_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<backup_database>("backup_database", Exec::Sync, Owner::playlists, Text{"dest"}),
      command<export_playlist_m3u>("export_playlist_m3u", Exec::Sync, Owner::playlists, State{},
                                   Integer{"playlistId"}, Text{"dest"}),
      command<import_itunes_xml>("import_itunes_xml", Exec::Sync, Owner::playlists, State{}, Text{"path"}),
      command<import_playlist_m3u>("import_playlist_m3u", Exec::Sync, Owner::playlists, State{},
                                   Text{"path"}),
  };
  return k;
}

}  // namespace tb::app
