// Which page each route shows and its title in the top bar. A page of an area goes in its feature folder
// (src/features/<area>/) and gets its line here.
import type { ReactNode } from "react";
import { SettingsView } from "../features/core/SettingsView";
import { OrganizeDialog } from "../features/editing/OrganizeDialog";
import { LastfmCard } from "../features/lastfm/LastfmCard";
import { AlbumArtistView } from "../features/library/AlbumArtistView";
import { AlbumView } from "../features/library/AlbumView";
import { AlbumsView } from "../features/library/AlbumsView";
import { ArtistView } from "../features/library/ArtistView";
import { ArtistsView } from "../features/library/ArtistsView";
import { BrowseView } from "../features/library/BrowseView";
import { DuplicatesView } from "../features/library/DuplicatesView";
import { FoldersView } from "../features/library/FoldersView";
import { HistoryView } from "../features/library/HistoryView";
import { HomeView } from "../features/library/HomeView";
import { LibraryHealthView } from "../features/library/LibraryHealthView";
import { SearchView } from "../features/library/SearchView";
import { SongsView } from "../features/library/SongsView";
import { SoundSettings } from "../features/player/SoundSettings";
import { LibraryFileTools } from "../features/playlists/LibraryFileTools";
import { PlaylistView } from "../features/playlists/PlaylistView";
import { PlaylistsView } from "../features/playlists/PlaylistsView";
import { SoulseekView } from "../features/soulseek/SoulseekView";
import { PrivacyCard, SoulseekSettingsCard } from "../features/soulseek/SettingsCards";
import { DownloadsView } from "../features/downloads/DownloadsView";
import { ChatView } from "../features/chat/ChatView";
import { PartyPanel } from "../features/parties/PartyPanel";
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

// The settings page's cards that belong to other areas: each keeps its own calls in its own folder.
const SETTINGS_PARTS = {
  sound: <SoundSettings />,
  lastfm: <LastfmCard />,
  soulseek: <SoulseekSettingsCard />,
  privacy: <PrivacyCard />,
  libraryTools: <LibraryFileTools />,
  organizeDialog: (onClose: () => void) => <OrganizeDialog onClose={onClose} />,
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
      return <AlbumView albumId={route.albumId} navigate={navigate} />;
    case "artists":
      return <ArtistsView navigate={navigate} />;
    case "artist":
      return <ArtistView artistId={route.artistId} navigate={navigate} />;
    case "albumArtist":
      return <AlbumArtistView artist={route.artist} navigate={navigate} />;
    case "folders":
      return <FoldersView />;
    case "browse":
      return <BrowseView />;
    case "songs":
      return <SongsView />;
    case "history":
      return <HistoryView />;
    case "search":
      return <SearchView query={route.query} navigate={navigate} />;
    case "health":
      return <LibraryHealthView />;
    case "duplicates":
      return <DuplicatesView />;
    case "playlists":
      return <PlaylistsView navigate={navigate} />;
    case "playlist":
      return <PlaylistView key={route.playlistId} playlistId={route.playlistId} navigate={navigate} />;
    case "downloads":
      return <DownloadsView />;
    case "soulseek":
      return <SoulseekView navigate={navigate} initialQuery={route.query} />;
    case "chat":
      return <ChatView navigate={navigate} partyPanel={(room) => <PartyPanel room={room} />} />;
    case "settings":
      return <SettingsView parts={SETTINGS_PARTS} />;
    default:
      return null;
  }
}
