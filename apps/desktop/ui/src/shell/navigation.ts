// Routes, and the window event that lets parts of the page which cannot reach `navigate` ask for one.

export type Route =
  | { name: "home" }
  | { name: "albums" }
  | { name: "album"; albumId: number }
  | { name: "artists" }
  | { name: "artist"; artistId: number }
  | { name: "albumArtist"; artist: string }
  | { name: "folders" }
  | { name: "health" }
  | { name: "browse" }
  | { name: "duplicates" }
  | { name: "songs" }
  | { name: "history" }
  | { name: "downloads" }
  | { name: "playlists" }
  | { name: "playlist"; playlistId: number }
  | { name: "search"; query: string }
  | { name: "soulseek"; query?: string }
  | { name: "chat" }
  | { name: "settings" };

export type RouteName = Route["name"];
export type Navigate = (route: Route) => void;

export const NAVIGATE_EVENT = "tb:navigate";

/** Asks the shell to show a route, from anywhere in the page. */
export function requestNavigation(route: Route): void {
  window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: route }));
}
