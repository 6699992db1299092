// The records the backend answers and pushes, as the page reads them. Keys are the backend's own (lower
// case with underscores, except where a record passes the daemon's keys through unchanged). The command
// list (commands.ts) names one of these for every command's answer.

export type Id = number;
export type UnixSeconds = number;

// ---- library database
/** The columns a track list sorts by. */
export type TrackSortKey = "title" | "album" | "artist" | "duration";

export interface Track {
  id: Id;
  path: string;
  title: string;
  artist: string | null;
  album: string | null;
  album_artist: string | null;
  track_no: number | null;
  disc_no: number | null;
  duration_ms: number;
  sample_rate: number | null;
  bit_depth: number | null;
  channels: number | null;
  bitrate_kbps: number | null;
  format: string;
  year: number | null;
  genre: string | null;
  art_path: string | null;
  file_size: number;
  mtime: UnixSeconds;
  date_added: UnixSeconds;
  last_played: UnixSeconds | null;
  play_count: number;
  rating: number;
  rg_track_gain: number | null;
  rg_track_peak: number | null;
  rg_album_gain: number | null;
  rg_album_peak: number | null;
  lyrics: string | null;
  loved: boolean;
  sort_artist: string | null;
  sort_album_artist: string | null;
  sort_album: string | null;
  device_id: string | null;
  unavailable: boolean;
  moved: boolean;
}

export interface LibraryStats {
  track_count: number;
  album_count: number;
  artist_count: number;
  total_duration_ms: number;
}

export interface AlbumSummary {
  id: Id;
  title: string;
  artist: string | null;
  year: number | null;
  art_path: string | null;
  track_count: number;
  duration_ms: number;
  is_compilation: boolean;
  distinct_artists: number;
}

export interface ArtistSummary {
  id: Id; // 0 in the album-artist list
  name: string;
  track_count: number;
  album_count: number;
}

export interface CategorySummary {
  name: string;
  track_count: number;
  album_count: number;
  is_lossless: boolean;
}

export interface FolderNode {
  name: string;
  path: string;
  track_count: number;
  has_children: boolean;
}

export interface PlaylistSummary {
  id: Id;
  name: string;
  is_smart: boolean;
  rules_json: string | null;
  created_at: UnixSeconds;
  track_count: number;
}

export interface HealthIssue {
  kind: string;
  label: string;
  track_id: Id;
  title: string;
  artist: string | null;
  detail: string;
  /** The track's own values, for its row. */
  duration_ms: number;
  rating: number;
  loved: boolean;
  track_no: number | null;
}

/** How many tracks one health check flags in all, past the 500 the report lists. */
export interface HealthCount {
  kind: string;
  label: string;
  detail: string;
  count: number;
}

export interface DuplicateGroup {
  title: string;
  artist: string | null;
  tracks: Track[];
}

export type TransferState = "queued" | "downloading" | "paused" | "completed" | "failed" | "cancelled";

export interface TransferRecord {
  id: Id;
  username: string;
  filename: string;
  size_bytes: number;
  bytes_transferred: number;
  speed_bps: number;
  state: TransferState | string;
  error: string | null;
  local_path: string | null;
  created_at: UnixSeconds;
  finished_at: UnixSeconds | null;
}

export interface WishlistRecord {
  id: Id;
  title: string;
  artist: string | null;
  min_bitrate: number | null;
  lossless_only: boolean;
  min_size: number | null;
  max_size: number | null;
  enabled: boolean;
  last_checked: UnixSeconds | null;
  last_hit: UnixSeconds | null;
  created_at: UnixSeconds;
}

export interface ChatMessage {
  id: Id;
  kind: "room" | "private_in" | "private_out" | "system";
  room: string | null;
  peer: string | null;
  username: string;
  text: string;
  ts: UnixSeconds;
}

export interface SavedSearch {
  id: Id;
  query: string;
  saved: boolean;
  last_used: UnixSeconds;
}

// ---- settings
export interface AppConfig {
  music_folders: string[];
  download_dir: string;
  incomplete_dir: string;
  slskd: { bin_path: string | null; data_dir: string };
  external_slskd: { url: string } | null;
  playback: {
    volume: number;
    gapless: boolean;
    replaygain_enabled: boolean;
    replaygain_preamp_db: number;
    eq_bands: number[];
  };
  soulseek: {
    username: string | null;
    share_folders: string[];
    upload_slots: number;
    download_slots: number;
    upload_speed_limit_kbps: number;
    download_speed_limit_kbps: number;
    auto_join_rooms: string[];
    sharing_paused: boolean;
    keep_chat_history: boolean;
  };
  lastfm: { api_key: string | null; api_secret: string | null; username: string | null };
  organize: { pattern: string; auto_organize_downloads: boolean };
}

// ---- scanning
export interface ScanProgress {
  phase: string;
  processed: number;
  total: number | null;
  added: number;
  updated: number;
  errors: number;
}

export interface ScanSummary {
  added: number;
  updated: number;
  unchanged: number;
  removed: number;
  errors: number;
  total: number;
  // Only when the files failed for a reason a person can act on (a full or read-only disk).
  cause?: string;
}

export interface TrackMetadata {
  path: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  album_artist: string | null;
  track_no: number | null;
  disc_no: number | null;
  duration_ms: number | null;
  sample_rate: number | null;
  bit_depth: number | null;
  channels: number | null;
  bitrate_kbps: number | null;
  format: string;
  year: number | null;
  genre: string | null;
  art: number[] | null;
  art_mime: string | null;
  file_size: number;
  mtime: UnixSeconds;
  rg_track_gain: number | null;
  rg_track_peak: number | null;
  rg_album_gain: number | null;
  rg_album_peak: number | null;
  sort_artist: string | null;
  sort_album_artist: string | null;
  sort_album: string | null;
}

export interface TagWriteFields {
  title?: string | null;
  artist?: string | null;
  album?: string | null;
  album_artist?: string | null;
  track_no?: number | null;
  year?: number | null;
  genre?: string | null;
}

// ---- player
export type PlaybackState = "playing" | "paused" | "stopped";
export type RepeatMode = "off" | "all" | "one";

export interface QueueTrack {
  id: Id;
  path: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  rg_track_gain: number | null;
  rg_album_gain: number | null;
  duration: number | null;
}

export interface PlayerState {
  state: PlaybackState;
  index: number | null;
  position_secs: number;
  duration_secs: number;
  shuffle: boolean;
  repeat: RepeatMode;
  queue: QueueTrack[];
}

export type PlayerEvent =
  | { kind: "state_changed"; state: PlaybackState }
  | { kind: "track_changed"; index: number; track: QueueTrack }
  | { kind: "position"; secs: number; duration_secs: number }
  | { kind: "queue_ended" };

// ---- editing and downloads folder
export interface OrganizeChange {
  track_id: Id;
  from: string;
  to: string;
  error: string | null;
}

export interface DownloadGroup {
  title: string;
  artist: string | null;
  art_path: string | null;
  track_count: number;
  total_size: number;
  newest: UnixSeconds;
}

export interface DownloadsOverview {
  albums: DownloadGroup[];
  tracks: Track[];
  moved_tracks: Track[];
  total_size: number;
  last_7d: number;
  gone_count: number;
}

export interface MatchQuery {
  title: string;
  artist: string | null;
  [other: string]: unknown;
}

// ---- playlists
/** [new playlist id, entries appended, entries skipped] */
export type PlaylistImportResult = [number, number, number];
/** [tracks stored, playlists created, entries skipped] */
export type LibraryImportResult = [number, number, number];

// ---- metadata lookups
export interface MbTrackChange {
  track_id: Id;
  local_title: string;
  suggested_title: string;
  local_artist: string;
  suggested_artist: string;
}

export interface MbMatchResult {
  release_title: string;
  release_artist: string;
  release_year: string | null;
  changes: MbTrackChange[];
  matched_tracks: number;
  total_tracks: number;
}

// ---- Soulseek daemon, session and commands (the daemon's own keys where it passes them through)
export interface SlskdUpdateInfo {
  installed: string | null;
  latest: string;
  update_available: boolean;
}

export interface SlskStatus {
  binary_installed: boolean;
  running: boolean;
  connected: boolean;
  logged_in: boolean;
  username: string | null;
  soulseek_address: string | null;
  state: string | null;
  version: string | null;
}

/** The short status pushed during and after a start, after a stop and at exit. */
export interface SlskStatusNote {
  running: boolean;
  connected: boolean;
  logged_in: boolean;
  message?: string;
}

export interface WishlistHit {
  title: string;
  filename: string;
  username: string;
  criteria: string;
}

export interface SearchFile {
  filename: string;
  size: number;
  bitrate: number | null;
  length: number | null;
}

/** One peer's answer to a network search, under the backend's keys. */
export interface SearchResult {
  username: string;
  upload_speed: number;
  has_free_slot: boolean;
  files: SearchFile[];
}

export interface DownloadRequest {
  filename: string;
  size: number;
  [other: string]: unknown;
}

/** [queued, skipped, the names refused as unsafe] */
export type DownloadOutcome = [number, number, string[]?];

export interface Transfer {
  id: string;
  username: string;
  filename: string;
  size: number;
  bytesTransferred: number;
  averageSpeed: number;
  state: string;
  exception: string | null;
  placeInQueue: number | null;
}

export interface KnownPeer {
  username: string;
  downloads: number;
}

export interface PeerStatus {
  username: string;
  online: boolean;
  last_seen_ms: number | null;
}

export interface BrowseFile {
  filename: string;
  size: number;
  bitRate?: number | null;
  length?: number | null;
}

export interface BrowseDirectory {
  name: string;
  files: BrowseFile[];
}

export interface BrowseResult {
  directories: BrowseDirectory[];
  [other: string]: unknown;
}

export interface ShareFolderNode {
  name: string;
  directories: ShareFolderNode[];
  files: { filename: string; size: number }[];
}

export interface MyShares {
  directories: ShareFolderNode[];
  files: never[];
}

/** One room of the directory: the backend's keys, then the daemon's own two flags. */
export interface RoomInfo {
  name: string;
  user_count: number;
  is_private: boolean;
  isOwned: boolean;
  isModerated: boolean;
}

/** Passed through from the daemon: a name, or an object with a name. */
export type JoinedRoom = string | { name: string; [other: string]: unknown };
export type RoomUser = string | { username: string; [other: string]: unknown };

export interface ConversationMessage {
  timestamp: string | number;
  username: string;
  message: string;
  direction: string;
  isAcknowledged: boolean;
}

/** The daemon's conversation list, passed through unchanged. */
export type Conversation = Record<string, unknown>;

export interface PrivacyReport {
  username: string | null;
  sharing_paused: boolean;
  share_count: number;
  keep_chat_history: boolean;
  listen_port: string | null;
  web_port: string | null;
  upload_slots: number;
  upload_speed_limit_kbps: number;
}

// ---- listening parties
export interface PartyTrack {
  title: string;
  artist: string;
  album: string;
  duration: number;
  track_id: Id;
}

/** A running search under a page's key: how many peers and files the daemon has heard of so far. */
export interface SearchProgress {
  searchKey: string;
  responses: number;
  files: number;
}

export interface PartyState {
  id: string;
  host: string;
  members: string[];
  queue: PartyTrack[];
  index: number | null;
  position: number;
  playing: boolean;
  is_host: boolean;
  /** Whether this user follows the party (joined it); absent from a backend that does not say. */
  following?: boolean;
}

export interface PartyUpdate {
  room: string;
  state: PartyState | null;
}

// ---- Last.fm
export interface LastfmStatus {
  configured: boolean;
  connected: boolean;
  username: string | null;
  /** Why the last scrobble failed; absent while the last one went through. */
  scrobble_error?: string;
}

// ---- wishlist arguments, in the interface's own key names
export interface WishlistEntryInput {
  title: string;
  artist: string | null;
  minBitrate: number | null;
  losslessOnly: boolean;
  minSize: number | null;
  maxSize: number | null;
}

export interface WishlistEntry extends WishlistEntryInput {
  id: Id;
  enabled: boolean;
}
