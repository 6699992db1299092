// The groups of the command table, one per subsystem, each defined in that subsystem's own file.
// Adding a subsystem: declare its group here and list it in src/core/command_table.cpp.
#pragma once

#include <span>

#include "tb/app/command.hpp"

namespace tb::app {

std::span<const Command> core_commands();     // application-level commands (src/core/app_commands.cpp)
std::span<const Command> player_commands();   // queue, transport and sound settings (src/player/commands.cpp)
std::span<const Command> library_commands();  // browse and search (src/library/commands.cpp)
std::span<const Command> core_scan_commands();         // scan_library, downloads_scan (src/scan/scan.cpp)
std::span<const Command> editing_organize_commands();  // preview, apply, undo (src/editing/organize.cpp)
std::span<const Command> editing_rename_commands();    // track, album, artist (src/editing/renames.cpp)
std::span<const Command> editing_autotag_commands();   // mb_apply_album (src/editing/mb_apply.cpp)
std::span<const Command> metadata_commands();          // MusicBrainz, CAA, LRCLIB (src/metadata/commands.cpp)
std::span<const Command> playlists_import_export_commands();  // M3U, XML import, backup (src/playlists)
std::span<const Command> editing_rating_commands();      // ratings and bulk edits (src/editing/ratings.cpp)
std::span<const Command> editing_tag_editor_commands();  // src/editing/tag_editor.cpp
std::span<const Command> editing_match_commands();       // src/editing/library_match.cpp
std::span<const Command> playlists_plain_commands();     // plain playlists (src/playlists/playlists.cpp)
std::span<const Command> playlists_smart_commands();     // src/playlists/smart_playlists.cpp

std::span<const Command> editing_downloads_commands();  // the download folder (src/editing/downloads.cpp)

std::span<const Command> soulseek_transfers_commands();  // cancel, pause, resume (src/soulseek/transfers.cpp)
std::span<const Command> soulseek_queue_commands();  // the download list as a whole (src/soulseek/queue.cpp)
std::span<const Command> soulseek_uploads_commands();  // src/soulseek/uploads.cpp
std::span<const Command> soulseek_shares_commands();   // browse and own shares (src/soulseek/shares.cpp)
std::span<const Command> soulseek_privacy_commands();  // src/soulseek/privacy.cpp

std::span<const Command> lastfm_commands();  // Last.fm login, logout and status (src/lastfm/session.cpp)

std::span<const Command>
daemon_settings_commands();                          // settings that feed slskd.yml (src/daemon/settings.cpp)
std::span<const Command> daemon_update_commands();   // update check and install (src/daemon/update.cpp)
std::span<const Command> daemon_privacy_commands();  // public address check (src/daemon/privacy.cpp)
std::span<const Command> session_wishlist_commands();        // src/session/wishlist_commands.cpp
std::span<const Command> session_search_history_commands();  // src/session/search_history.cpp
std::span<const Command> session_share_commands();           // slsk_set_share_folders (src/session)
std::span<const Command> soulseek_control_commands();     // connect, status, stop (src/soulseek/control.cpp)
std::span<const Command> soulseek_peers_commands();       // slsk_peer_statuses (src/soulseek/peers.cpp)
std::span<const Command> soulseek_search_commands();      // slsk_search, cancel (src/soulseek/search.cpp)
std::span<const Command> soulseek_downloads_commands();   // slsk_download (src/soulseek/downloads.cpp)
std::span<const Command> soulseek_chat_rooms_commands();  // rooms and auto-join (src/soulseek/chat_rooms.cpp)
std::span<const Command> soulseek_chat_messages_commands();  // room posts, now playing, private messages
std::span<const Command> soulseek_chat_history_commands();   // stored history, auto-share switch

std::span<const Command> parties_commands();  // listening parties (src/parties/commands.cpp)

}  // namespace tb::app
