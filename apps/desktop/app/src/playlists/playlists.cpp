// Plain playlists, and the reading of any playlist's tracks. Each command takes the database lock once
// for all its statements and writes its reply after releasing it; none pushes an event.
#include "tb/core/db/playlists.hpp"
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/smart_rules.hpp"

namespace tb::app {

namespace {

// The playlist views and playing read at most this many tracks of a smart playlist.
constexpr uint32_t kPlaylistViewLimit = 2000;

Result<Json> list_playlists(AppState& st) {
  auto rows = [&] {
    auto conn = st.db.lock();
    return db::list_playlists_query(*conn);
  }();
  if (!rows) return std::move(rows).error();
  return db::serialize_playlist_summaries(*rows);
}

Result<int64_t> create_playlist(AppState& st, const std::string& name) {
  auto conn = st.db.lock();
  return db::insert_playlist(*conn, name);
}

Status rename_playlist(AppState& st, int64_t id, const std::string& name) {
  auto conn = st.db.lock();
  return db::rename_playlist(*conn, id, name);
}

Status delete_playlist(AppState& st, int64_t id) {
  auto conn = st.db.lock();
  return db::delete_playlist(*conn, id);
}

Result<Json> playlist_tracks(AppState& st, int64_t playlist_id) {
  auto rows = [&] {
    auto conn = st.db.lock();
    return db::playlist_tracks_query(*conn, playlist_id, kPlaylistViewLimit);
  }();
  if (!rows) return std::move(rows).error();
  return db::to_json(*rows);
}

// A smart playlist is refused: its rules decide its tracks, and an entry stored for it never shows.
Status append_to_playlist(AppState& st, int64_t playlist_id, int64_t track_id) {
  auto conn = st.db.lock();
  TB_TRY(db::check_takes_entries(*conn, playlist_id));
  return db::append_playlist_track(*conn, playlist_id, track_id);
}

// Each append commits by itself: the first failure stops the list and the ones before it stay. A smart
// playlist is refused before the first, even for an empty list.
Result<uint64_t> bulk_add_to_playlist(AppState& st, int64_t playlist_id, const std::vector<int64_t>& ids) {
  auto conn = st.db.lock();
  TB_TRY(db::check_takes_entries(*conn, playlist_id));
  for (int64_t id : ids) TB_TRY(db::append_playlist_track(*conn, playlist_id, id));
  return static_cast<uint64_t>(ids.size());
}

Status remove_from_playlist(AppState& st, int64_t playlist_id, int64_t track_id) {
  auto conn = st.db.lock();
  return db::remove_playlist_track(*conn, playlist_id, track_id);
}

Status move_in_playlist(AppState& st, int64_t playlist_id, uint32_t from, uint32_t to) {
  auto conn = st.db.lock();
  return db::move_playlist_entry(*conn, playlist_id, from, to);
}

}  // namespace

std::span<const Command> playlists_plain_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<list_playlists>("list_playlists", Exec::Sync, Owner::playlists, State{}),
      command<create_playlist>("create_playlist", Exec::Sync, Owner::playlists, State{}, Text{"name"}),
      command<rename_playlist>("rename_playlist", Exec::Sync, Owner::playlists, State{}, Integer{"id"},
                               Text{"name"}),
      command<delete_playlist>("delete_playlist", Exec::Sync, Owner::playlists, State{}, Integer{"id"}),
      command<playlist_tracks>("playlist_tracks", Exec::Sync, Owner::playlists, State{},
                               Integer{"playlistId"}),
      command<append_to_playlist>("append_to_playlist", Exec::Sync, Owner::playlists, State{},
                                  Integer{"playlistId"}, Integer{"trackId"}),
      command<bulk_add_to_playlist>("bulk_add_to_playlist", Exec::Sync, Owner::playlists, State{},
                                    Integer{"playlistId"}, IntegerList{"trackIds"}),
      command<remove_from_playlist>("remove_from_playlist", Exec::Sync, Owner::playlists, State{},
                                    Integer{"playlistId"}, Integer{"trackId"}),
      command<move_in_playlist>("move_in_playlist", Exec::Sync, Owner::playlists, State{},
                                Integer{"playlistId"}, Count{"from"}, Count{"to"}),
  };
  return k;
}

}  // namespace tb::app
