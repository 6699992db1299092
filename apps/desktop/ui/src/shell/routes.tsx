// Which page each route shows and its title in the top bar. A page of an area goes in its feature folder
// (src/features/<area>/) and gets its line here; routes whose pages are not built yet show no page.
import type { ReactNode } from "react";
import { AlbumView } from "../features/library/AlbumView";
import { AlbumsView } from "../features/library/AlbumsView";
import { HomeView } from "../features/library/HomeView";
import type { Navigate, Route, RouteName } from "./navigation";

const TITLES: Record<RouteName, string> = {
  home: "Home",
  albums: "Albums",
  album: "Library",
  artists: "Artists",
  artist: "Library",
  albumArtist: "Library",
  folders: "Folders",
  health: "Library health",
  browse: "Browse",
  duplicates: "Duplicates",
  songs: "Songs",
  history: "History",
  downloads: "Downloads",
  playlists: "Playlists",
  playlist: "Library",
  search: "Search",
  soulseek: "Soulseek",
  chat: "Chat",
  settings: "Settings",
};

export function routeTitle(route: Route): string {
  return TITLES[route.name] ?? "";
}

export function renderRoute(route: Route, navigate: Navigate): ReactNode {
  switch (route.name) {
    case "home":
      return <HomeView navigate={navigate} />;
    case "albums":
      return <AlbumsView navigate={navigate} />;
    case "album":
      return <AlbumView albumId={route.albumId} />;
    default:
      return null;
  }
}
