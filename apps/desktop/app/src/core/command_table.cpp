// The one command table. Each subsystem keeps its entries in its own file and contributes them as a
// group here; this list is the only place they are joined.
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"

namespace tb::app {

// Built on the first call and never changed afterwards; the language makes that first build happen
// once even when several threads arrive together. The dispatcher's buckets keep pointers to these
// entries, so the vector must not grow or move later.
std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    // The order here is the table's order. Should two groups hold the same name, find_command
    // returns the entry of the earlier group.
    for (auto group : {
             core_commands,
             player_commands,
             library_commands,
             core_scan_commands,
             playlists_import_export_commands,
             editing_downloads_commands,
             lastfm_commands,
             parties_commands,
             editing_organize_commands,
             editing_rename_commands,
             metadata_commands,
             editing_autotag_commands,
             editing_rating_commands,
             editing_tag_editor_commands,
             editing_match_commands,
             playlists_plain_commands,
             playlists_smart_commands,
             soulseek_transfers_commands,
             soulseek_queue_commands,
             soulseek_uploads_commands,
             soulseek_shares_commands,
             soulseek_privacy_commands,
             daemon_settings_commands,
             daemon_update_commands,
             daemon_privacy_commands,
             session_wishlist_commands,
             session_search_history_commands,
             session_share_commands,
             soulseek_control_commands,
             soulseek_peers_commands,
             soulseek_search_commands,
             soulseek_downloads_commands,
             soulseek_chat_rooms_commands,
             soulseek_chat_messages_commands,
             soulseek_chat_history_commands,
         }) {
      // The entries are copied into the table, so the group's span is needed only until the insert
      // is done.
      auto g = group();
      t.insert(t.end(), g.begin(), g.end());
    }
    return t;
  }();
  return table;
}

}  // namespace tb::app
