// Every backend command the interface calls: its name, its argument keys in parameter order, and the types
// of its parameters and its answer, grouped by the owner of the command (the area names of the backend's
// command groups). `api` is generated from this one list; nothing else names commands.
// (`read_art` is reached only through readArtCached and `smart_playlist_tracks` never: neither is listed.)
import type * as R from "./records";

type Fn = (...args: never[]) => unknown;

// Fails to compile when a signature's parameter count differs from the number of keys.
type Arity<K extends readonly string[], F extends Fn> = Parameters<F>["length"] extends K["length"]
  ? K["length"] extends Parameters<F>["length"]
    ? unknown
    : never
  : never;

export interface CommandSpec<
  N extends string = string,
  K extends readonly string[] = readonly string[],
  F extends Fn = Fn,
> {
  readonly name: N;
  readonly keys: K;
  /** Types only: the parameters and the answer. Never read at run time. */
  readonly sig?: F;
}

/** The signature of a command, as a type only (the value is never used). */
const sig = <F extends Fn>(): F => undefined as unknown as F;

function c<const N extends string, const K extends readonly string[], F extends Fn>(
  name: N,
  keys: K,
  _sig: F & Arity<K, F>,
): CommandSpec<N, K, F> {
  return { name, keys };
}

type Ids = R.Id[];

export const COMMAND_GROUPS = {
  core: [
    c("get_config", [], sig<() => R.AppConfig>()),
    c("get_app_version", [], sig<() => string>()),
    c("set_music_folders", ["folders"], sig<(folders: string[]) => null>()),
    c("scan_library", [], sig<() => null>()),
    c("downloads_scan", [], sig<() => null>()),
    c("reveal_in_finder", ["path"], sig<(path: string) => null>()),
    c(
      "set_organize_config",
      ["pattern", "autoOrganizeDownloads"],
      sig<(pattern: string, autoOrganizeDownloads: boolean) => null>(),
    ),
    c("take_start_notices", [], sig<() => string[]>()),
  ],
  player: [
    c(
      "set_queue_and_play",
      ["trackIds", "startIndex"],
      sig<(trackIds: Ids, startIndex: number | null) => R.PlayerState>(),
    ),
    c("play_album", ["albumId"], sig<(albumId: R.Id) => R.PlayerState>()),
    c("play_artist", ["artistId"], sig<(artistId: R.Id) => R.PlayerState>()),
    c("play_playlist", ["playlistId"], sig<(playlistId: R.Id) => R.PlayerState>()),
    c("player_toggle", [], sig<() => R.PlayerState>()),
    c("player_play_next", ["trackId"], sig<(trackId: R.Id) => R.PlayerState>()),
    c("player_add_to_queue", ["trackId"], sig<(trackId: R.Id) => R.PlayerState>()),
    c("player_next", [], sig<() => R.PlayerState>()),
    c("player_previous", [], sig<() => R.PlayerState>()),
    c("player_stop", [], sig<() => R.PlayerState>()),
    c("player_seek", ["secs"], sig<(secs: number) => null>()),
    c("player_set_volume", ["volume"], sig<(volume: number) => null>()),
    c("player_set_shuffle", ["enabled"], sig<(enabled: boolean) => R.PlayerState>()),
    c("player_set_repeat", ["mode"], sig<(mode: R.RepeatMode) => R.PlayerState>()),
    c("get_player_state", [], sig<() => R.PlayerState>()),
    c("player_set_replaygain", ["enabled"], sig<(enabled: boolean) => null>()),
    c("player_set_preamp_db", ["db"], sig<(db: number) => null>()),
    c("player_set_eq", ["bands"], sig<(bands: number[]) => null>()),
    c("player_queue_remove_at", ["index"], sig<(index: number) => R.PlayerState>()),
    c("player_queue_move", ["from", "to"], sig<(from: number, to: number) => R.PlayerState>()),
    c("player_queue_clear", [], sig<() => R.PlayerState>()),
    c("player_play_index", ["index"], sig<(index: number) => R.PlayerState>()),
    c("play_local_path", ["path", "next"], sig<(path: string, next: boolean) => R.PlayerState>()),
  ],
  library: [
    c("get_stats", [], sig<() => R.LibraryStats>()),
    c("library_issues", [], sig<() => R.HealthIssue[]>()),
    c("library_issue_counts", [], sig<() => R.HealthCount[]>()),
    c("duplicates", [], sig<() => R.DuplicateGroup[]>()),
    c("list_genres", [], sig<() => R.CategorySummary[]>()),
    c("genre_tracks", ["name"], sig<(name: string) => R.Track[]>()),
    c("list_decades", [], sig<() => R.CategorySummary[]>()),
    c("decade_tracks", ["decade"], sig<(decade: number) => R.Track[]>()),
    c("list_formats", [], sig<() => R.CategorySummary[]>()),
    c("format_tracks", ["format"], sig<(format: string) => R.Track[]>()),
    c("list_albums", [], sig<() => R.AlbumSummary[]>()),
    c("list_artists", [], sig<() => R.ArtistSummary[]>()),
    c("list_album_artists", [], sig<() => R.ArtistSummary[]>()),
    c("album_artist_albums", ["name"], sig<(name: string) => R.AlbumSummary[]>()),
    c("album_artist_tracks", ["name"], sig<(name: string) => R.Track[]>()),
    c("album_tracks", ["albumId"], sig<(albumId: R.Id) => R.Track[]>()),
    c("artist_tracks", ["artistId"], sig<(artistId: R.Id) => R.Track[]>()),
    c("all_tracks", [], sig<() => R.Track[]>()),
    // With `sort` (a track list's column) the window follows that order over the whole library; with null
    // the library's own order.
    c(
      "all_tracks_paged",
      ["offset", "limit", "sort", "descending"],
      sig<(offset: number, limit: number, sort: R.TrackSortKey | null, descending: boolean) => R.Track[]>(),
    ),
    c("recently_played", ["limit"], sig<(limit: number) => R.Track[]>()),
    c("recently_added", ["limit"], sig<(limit: number) => R.Track[]>()),
    c("loved_tracks", ["limit"], sig<(limit: number) => R.Track[]>()),
    c("top_rated", ["limit"], sig<(limit: number) => R.Track[]>()),
    c("search_tracks", ["query", "limit"], sig<(query: string, limit: number) => R.Track[]>()),
    c("search_advanced", ["query", "limit"], sig<(query: string, limit: number) => R.Track[]>()),
    c("search_advanced_count", ["query"], sig<(query: string) => number>()),
    c("folder_children", ["parent"], sig<(parent: string) => R.FolderNode[]>()),
    c("folder_tracks", ["path"], sig<(path: string) => R.Track[]>()),
    c("folder_search", ["query"], sig<(query: string) => R.FolderNode[]>()),
    c("lyrics_get", ["trackId"], sig<(trackId: R.Id) => string | null>()),
  ],
  editing: [
    c("track_set_rating", ["id", "rating"], sig<(id: R.Id, rating: number) => null>()),
    c("track_set_loved", ["id", "loved"], sig<(id: R.Id, loved: boolean) => null>()),
    c("bulk_set_rating", ["trackIds", "rating"], sig<(trackIds: Ids, rating: number) => number>()),
    c("bulk_set_loved", ["trackIds", "loved"], sig<(trackIds: Ids, loved: boolean) => number>()),
    c("bulk_delete_from_library", ["trackIds"], sig<(trackIds: Ids) => number>()),
    c("remove_folder_tracks", ["folder"], sig<(folder: string) => number>()),
    c("tag_editor_load", ["trackId"], sig<(trackId: R.Id) => R.TrackMetadata>()),
    c("tag_editor_save", ["trackId", "fields"], sig<(trackId: R.Id, fields: R.TagWriteFields) => null>()),
    c("track_rename", ["trackId", "newName", "mode"], sig<(trackId: R.Id, newName: string, mode: string) => null>()),
    c("album_rename", ["albumId", "newName", "mode"], sig<(albumId: R.Id, newName: string, mode: string) => number>()),
    c("artist_rename", ["artistId", "newName"], sig<(artistId: R.Id, newName: string) => number>()),
    c("mb_apply_album", ["changes"], sig<(changes: R.MbTrackChange[]) => number>()),
    c("organize_preview", ["pattern"], sig<(pattern: string) => R.OrganizeChange[]>()),
    c("organize_apply", ["changes"], sig<(changes: R.OrganizeChange[]) => number>()),
    c("organize_undo", [], sig<() => number>()),
    c("organize_undo_size", [], sig<() => number>()),
    c("safe_file_name", ["name", "suffix"], sig<(name: string, suffix: string) => string>()),
    c("downloads_list", [], sig<() => R.DownloadsOverview>()),
    c(
      "downloads_move",
      ["trackIds", "destFolder", "usePattern"],
      sig<(trackIds: Ids, destFolder: string, usePattern: boolean) => number>(),
    ),
    c("downloads_clear_moved", [], sig<() => null>()),
    c("downloads_delete", ["trackIds"], sig<(trackIds: Ids) => number>()),
    c("downloads_cleanup", [], sig<() => number>()),
    c("downloads_trash", ["trackIds"], sig<(trackIds: Ids) => number>()),
    c("library_match_batch", ["files"], sig<(files: R.MatchQuery[]) => boolean[]>()),
  ],
  playlists: [
    c("bulk_add_to_playlist", ["playlistId", "trackIds"], sig<(playlistId: R.Id, trackIds: Ids) => number>()),
    c("list_playlists", [], sig<() => R.PlaylistSummary[]>()),
    c("create_playlist", ["name"], sig<(name: string) => R.Id>()),
    c("rename_playlist", ["id", "name"], sig<(id: R.Id, name: string) => null>()),
    c("delete_playlist", ["id"], sig<(id: R.Id) => null>()),
    c("playlist_tracks", ["playlistId"], sig<(playlistId: R.Id) => R.Track[]>()),
    c("append_to_playlist", ["playlistId", "trackId"], sig<(playlistId: R.Id, trackId: R.Id) => null>()),
    c("remove_from_playlist", ["playlistId", "trackId"], sig<(playlistId: R.Id, trackId: R.Id) => null>()),
    c("move_in_playlist", ["playlistId", "from", "to"], sig<(playlistId: R.Id, from: number, to: number) => null>()),
    c("create_smart_playlist", ["name", "rulesJson"], sig<(name: string, rulesJson: string) => R.Id>()),
    c("update_smart_playlist", ["id", "name", "rulesJson"], sig<(id: R.Id, name: string, rulesJson: string) => null>()),
    c("backup_database", ["dest"], sig<(dest: string) => null>()),
    c("export_playlist_m3u", ["playlistId", "dest"], sig<(playlistId: R.Id, dest: string) => number>()),
    c("import_playlist_m3u", ["path"], sig<(path: string) => R.PlaylistImportResult>()),
    c("import_itunes_xml", ["path"], sig<(path: string) => R.LibraryImportResult>()),
  ],
  metadata: [
    c("lyrics_fetch", ["trackId"], sig<(trackId: R.Id) => string | null>()),
    c("mb_lookup_album", ["albumId"], sig<(albumId: R.Id) => string>()),
    c("mb_match_album", ["albumId"], sig<(albumId: R.Id) => R.MbMatchResult>()),
  ],
  daemon: [
    c(
      "set_privacy",
      ["sharingPaused", "keepChatHistory"],
      sig<(sharingPaused: boolean, keepChatHistory: boolean) => null>(),
    ),
    c("privacy_ip_check", [], sig<() => string>()),
    c("slskd_update_check", [], sig<() => R.SlskdUpdateInfo>()),
    c("slskd_update_install", [], sig<() => string>()),
    c(
      "set_soulseek_limits",
      ["uploadSlots", "downloadSlots", "uploadSpeedLimitKbps", "downloadSpeedLimitKbps"],
      sig<
        (
          uploadSlots: number,
          downloadSlots: number,
          uploadSpeedLimitKbps: number,
          downloadSpeedLimitKbps: number,
        ) => null
      >(),
    ),
    c(
      "set_download_dirs",
      ["downloadDir", "incompleteDir"],
      sig<(downloadDir: string, incompleteDir: string) => null>(),
    ),
  ],
  session: [
    c("slsk_set_share_folders", ["folders"], sig<(folders: string[]) => null>()),
    c(
      "wishlist_add",
      ["title", "artist", "minBitrate", "losslessOnly", "minSize", "maxSize"],
      sig<
        (
          title: string,
          artist: string | null,
          minBitrate: number | null,
          losslessOnly: boolean,
          minSize: number | null,
          maxSize: number | null,
        ) => R.Id
      >(),
    ),
    c("wishlist_list", [], sig<() => R.WishlistRecord[]>()),
    c("wishlist_toggle", ["id", "enabled"], sig<(id: R.Id, enabled: boolean) => null>()),
    c("wishlist_remove", ["id"], sig<(id: R.Id) => null>()),
    c("wishlist_update", ["entry"], sig<(entry: R.WishlistEntry) => null>()),
    c("search_history", ["limit"], sig<(limit: number) => R.SavedSearch[]>()),
    c("search_saved", [], sig<() => R.SavedSearch[]>()),
    c("search_set_saved", ["id", "saved"], sig<(id: R.Id, saved: boolean) => null>()),
    c("search_delete", ["id"], sig<(id: R.Id) => null>()),
    c("search_clear_history", [], sig<() => null>()),
  ],
  soulseek: [
    c("slsk_setup", [], sig<() => R.SlskStatus>()),
    c("slsk_stop", [], sig<() => null>()),
    c("slsk_status", [], sig<() => R.SlskStatus>()),
    c(
      "slsk_search",
      ["query", "limit", "searchKey"],
      sig<(query: string, limit: number, searchKey: string | null) => R.SearchResult[]>(),
    ),
    c("slsk_browse", ["username"], sig<(username: string) => R.BrowseResult>()),
    c("my_shares", [], sig<() => R.MyShares>()),
    c(
      "slsk_download",
      ["username", "files"],
      sig<(username: string, files: R.DownloadRequest[]) => R.DownloadOutcome>(),
    ),
    c("slsk_cancel", ["id"], sig<(id: R.Id) => null>()),
    c("slsk_pause", ["id"], sig<(id: R.Id) => null>()),
    c("slsk_resume", ["id"], sig<(id: R.Id) => null>()),
    c("slsk_set_credentials", ["username", "password"], sig<(username: string, password: string) => null>()),
    c("list_transfers", [], sig<() => R.TransferRecord[]>()),
    c("slsk_clear_failed", [], sig<() => number>()),
    c("clear_finished_transfers", [], sig<() => number>()),
    c("slsk_rooms_available", [], sig<() => R.RoomInfo[]>()),
    c("slsk_rooms_joined", [], sig<() => R.JoinedRoom[]>()),
    c("slsk_join_room", ["name"], sig<(name: string) => null>()),
    c("slsk_leave_room", ["name"], sig<(name: string) => null>()),
    c("slsk_room_users", ["name"], sig<(name: string) => R.RoomUser[]>()),
    c("slsk_send_room_message", ["name", "text"], sig<(name: string, text: string) => null>()),
    c("slsk_list_conversations", [], sig<() => R.Conversation[]>()),
    c("slsk_conversation_messages", ["username"], sig<(username: string) => R.ConversationMessage[]>()),
    c("slsk_send_pm", ["username", "text"], sig<(username: string, text: string) => null>()),
    c("slsk_share_now_playing", ["room"], sig<(room: string) => null>()),
    c("privacy_check", [], sig<() => R.PrivacyReport>()),
    c("privacy_vpn_check", [], sig<() => string[]>()),
    c("purge_chat_history", [], sig<() => number>()),
    c("purge_transfer_history", [], sig<() => number>()),
    c("set_auto_join_rooms", ["rooms"], sig<(rooms: string[]) => null>()),
    c("chat_history_room", ["room", "limit"], sig<(room: string, limit: number) => R.ChatMessage[]>()),
    c("chat_history_private", ["peer", "limit"], sig<(peer: string, limit: number) => R.ChatMessage[]>()),
    c("chat_private_peers", [], sig<() => string[]>()),
    c("get_room_auto_share", ["room"], sig<(room: string) => boolean>()),
    c("set_room_auto_share", ["room", "enabled"], sig<(room: string, enabled: boolean) => null>()),
    c("slsk_peer_statuses", ["usernames"], sig<(usernames: string[]) => R.PeerStatus[]>()),
    c("slsk_known_peers", [], sig<() => R.KnownPeer[]>()),
    c("slsk_search_cancel", ["searchKey"], sig<(searchKey: string) => null>()),
    c("slsk_retry_all", [], sig<() => number>()),
    c("slsk_prioritize", ["id"], sig<(id: R.Id) => number>()),
    c("slsk_uploads", [], sig<() => R.Transfer[]>()),
    c("slsk_cancel_upload", ["username", "id"], sig<(username: string, id: string) => null>()),
  ],
  parties: [
    c("party_start", ["room"], sig<(room: string) => null>()),
    c("party_join", ["room"], sig<(room: string) => null>()),
    c("party_leave", ["room"], sig<(room: string) => null>()),
    c("party_status", ["room"], sig<(room: string) => R.PartyState | null>()),
    c("parties_active", [], sig<() => string[]>()),
    c("party_add", ["room", "trackId"], sig<(room: string, trackId: R.Id) => null>()),
    c("party_remove", ["room", "index"], sig<(room: string, index: number) => null>()),
    c("party_move", ["room", "from", "to"], sig<(room: string, from: number, to: number) => null>()),
    c("party_play", ["room", "index"], sig<(room: string, index: number) => null>()),
    c("party_pause", ["room"], sig<(room: string) => null>()),
    c("party_seek", ["room", "position"], sig<(room: string, position: number) => null>()),
    c("party_end", ["room"], sig<(room: string) => null>()),
  ],
  lastfm: [
    c("lastfm_status", [], sig<() => R.LastfmStatus>()),
    c("lastfm_login", ["username", "password"], sig<(username: string, password: string) => null>()),
    c("lastfm_logout", [], sig<() => null>()),
    c("lastfm_set_api_credentials", ["apiKey", "apiSecret"], sig<(apiKey: string, apiSecret: string) => null>()),
  ],
} as const;

type Groups = typeof COMMAND_GROUPS;
export type OwnerName = keyof Groups;
export type AnyCommand = Groups[OwnerName][number];
export type CommandName = AnyCommand["name"];

export const COMMANDS: readonly AnyCommand[] = Object.values(COMMAND_GROUPS).flat();

/** The method name of a command: underscores dropped, the letter after each one capitalised. */
export function methodName(command: string): string {
  return command.replace(/_(.)/g, (_, ch: string) => ch.toUpperCase());
}
