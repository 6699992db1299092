// The backend's events by name, mirroring the backend's own list (apps/desktop/app/include/tb/app/events.hpp;
// a test keeps the two equal), and the payload each one carries.
import type * as R from "./records";

export const EVENTS = {
  player: "player://event",
  libraryChanged: "library://changed",
  scanProgress: "scan://progress",
  scanDone: "scan://done",
  slskStatus: "slsk://status",
  transferUpdate: "transfer://update",
  wishlistHit: "wishlist://hit",
  partyUpdate: "party://update",
  lastfmStatus: "lastfm://status",
  chatMessage: "chat://message",
  chatRooms: "chat://rooms",
  configChanged: "config://changed",
  playlistsChanged: "playlists://changed",
  searchProgress: "slsk://search",
} as const;

export interface EventPayloads {
  "player://event": R.PlayerEvent;
  // An edit of tags sends the rows as they now stand; every other change nothing.
  "library://changed": { tracks: R.Track[] } | null;
  "scan://progress": R.ScanProgress;
  "scan://done": R.ScanSummary;
  "slsk://status": R.SlskStatus | R.SlskStatusNote;
  "transfer://update": R.TransferRecord[];
  "wishlist://hit": R.WishlistHit;
  "party://update": R.PartyUpdate;
  "lastfm://status": R.LastfmStatus;
  "chat://message": R.ChatMessage;
  "chat://rooms": null;
  "config://changed": null;
  "playlists://changed": null;
  "slsk://search": R.SearchProgress;
}

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];

// Every listed name has a payload type and every payload type a listed name.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const namesMatchPayloads: Same<EventName, keyof EventPayloads> = true;
void namesMatchPayloads;
