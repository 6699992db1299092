// The metadata lookup commands: MusicBrainz matching and cover art, LRCLIB lyrics. They run as tasks;
// each reads the service addresses afresh, so the overrides of a test take effect without a restart.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"  // art_folder
#include "tb/app/metadata/cover_art.hpp"
#include "tb/app/metadata/lyrics.hpp"
#include "tb/app/metadata/release_match.hpp"
#include "tb/app/state.hpp"

namespace tb::app {

namespace {

Result<Json> mb_match_album(shell::App& app, int64_t album_id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "mb_match_album"));
  TB_TRY_ASSIGN(MbMatchResult r, match_album_release(*st, WebServices::from_env(), album_id));
  return to_json(r);
}

Result<std::string> mb_lookup_album(shell::App& app, int64_t album_id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "mb_lookup_album"));
  TB_TRY_ASSIGN(std::string answer, lookup_album_cover(*st, WebServices::from_env(), art_folder(), album_id));
  (void)emit(app, event::kLibraryChanged);
  return answer;
}

Result<std::optional<std::string>> lyrics_fetch(AppState& st, int64_t track_id) {
  return fetch_lyrics(st, WebServices::from_env(), track_id);
}

}  // namespace

std::span<const Command> metadata_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<mb_match_album>("mb_match_album", Exec::Async, Owner::metadata, Handle{}, Integer{"albumId"}),
      command<mb_lookup_album>("mb_lookup_album", Exec::Async, Owner::metadata, Handle{}, Integer{"albumId"}),
      command<lyrics_fetch>("lyrics_fetch", Exec::Async, Owner::metadata, State{}, Integer{"trackId"}),
  };
  return k;
}

}  // namespace tb::app
