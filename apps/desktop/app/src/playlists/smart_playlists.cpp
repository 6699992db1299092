// Smart playlists: storing a rule set and reading the tracks it selects. The rules text is stored as
// the page sent it; only a rule whose value cannot be read is refused on saving.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/playlists.hpp"
#include "tb/core/db/smart_rules.hpp"

namespace tb::app {

namespace {

constexpr uint32_t kSmartTrackLimit = 2000;

Result<int64_t> create_smart_playlist(AppState& st, const std::string& name, const std::string& rules) {
  TB_TRY(db::check_rule_values(rules));
  auto conn = st.db.lock();
  return db::insert_smart_playlist(*conn, name, rules);
}

Status update_smart_playlist(AppState& st, int64_t id, const std::string& name, const std::string& rules) {
  TB_TRY(db::check_rule_values(rules));
  auto conn = st.db.lock();
  return db::update_smart_playlist(*conn, id, name, rules);
}

Result<Json> smart_playlist_tracks(AppState& st, int64_t playlist_id) {
  auto rows = [&] {
    auto conn = st.db.lock();
    return db::playlist_tracks_query(*conn, playlist_id, kSmartTrackLimit);
  }();
  if (!rows) return std::move(rows).error();
  return db::to_json(*rows);
}

}  // namespace

std::span<const Command> playlists_smart_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<create_smart_playlist>("create_smart_playlist", Exec::Sync, Owner::playlists, State{},
                                     Text{"name"}, Text{"rulesJson"}),
      command<update_smart_playlist>("update_smart_playlist", Exec::Sync, Owner::playlists, State{},
                                     Integer{"id"}, Text{"name"}, Text{"rulesJson"}),
      command<smart_playlist_tracks>("smart_playlist_tracks", Exec::Sync, Owner::playlists, State{},
                                     Integer{"playlistId"}),
  };
  return k;
}

}  // namespace tb::app
