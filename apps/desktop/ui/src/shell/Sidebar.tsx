import { useEffect, useRef, useState } from "react";
import logo from "../assets/logo.png";
import { PlusIcon } from "../components/icons";
import { ScanProgressBlock } from "../components/ScanProgress";
import { api } from "./bridge";
import type { Navigate, Route, RouteName } from "./navigation";
import { useChat } from "./state/chat";
import { storedCount, useLibrary } from "./state/library";
import { activeTransfers, useSlsk } from "./state/slsk";

export const navItems: { key: RouteName; label: string }[] = [
  { key: "home", label: "Home" },
  { key: "albums", label: "Albums" },
  { key: "artists", label: "Artists" },
  { key: "songs", label: "Songs" },
  { key: "browse", label: "Browse" },
  { key: "folders", label: "Folders" },
  { key: "downloads", label: "Downloads" },
  { key: "health", label: "Library health" },
  { key: "duplicates", label: "Duplicates" },
];

const bottomItems: { key: RouteName; label: string }[] = [
  { key: "settings", label: "Settings" },
  { key: "soulseek", label: "Soulseek" },
  { key: "chat", label: "Chat" },
];

export function Sidebar({ route, onNavigate }: { route: Route; onNavigate: Navigate }) {
  const { playlists, createPlaylist, scan } = useLibrary();
  const { transfers } = useSlsk();
  const { unread } = useChat();
  const active = activeTransfers(transfers).length;
  const badges: Partial<Record<RouteName, string>> = {
    downloads: active > 0 ? String(active) : "",
    chat: unread > 99 ? "99+" : unread > 0 ? String(unread) : "",
  };
  const [version, setVersion] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    api.getAppVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (creating) field.current?.focus();
  }, [creating]);

  const create = async () => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const id = await createPlaylist(trimmed);
    if (id === null) return;
    setName("");
    setCreating(false);
    onNavigate({ name: "playlist", playlistId: id });
  };

  const item = (key: RouteName, label: string) => (
    <button
      key={key}
      type="button"
      className={`tb-nav-item${route.name === key ? " is-active" : ""}`}
      onClick={() => onNavigate({ name: key } as Route)}
    >
      {label}
      {badges[key] ? <span className="tb-nav-badge">{badges[key]}</span> : null}
    </button>
  );

  return (
    <aside className="tb-sidebar">
      {/* All above the bottom block: it scrolls as a whole only on a window too short for the
          playlists' own scrolling list to show a couple of entries. */}
      <div className="tb-sidebar-top">
        <button
          type="button"
          className="tb-brand"
          title="Tambrel — go to Home"
          onClick={() => onNavigate({ name: "home" })}
        >
          <img className="tb-brand-logo" src={logo} alt="Tambrel" />
        </button>
        <nav className="tb-nav">{navItems.map((n) => item(n.key, n.label))}</nav>
        <div className="tb-nav-section">
          <span className="tb-nav-section-label">Playlists</span>
          <button
            type="button"
            className="tb-icon-btn tb-nav-add"
            aria-label="New playlist"
            onClick={() => setCreating((c) => !c)}
          >
            <PlusIcon size={14} />
          </button>
        </div>
        {creating && (
          <div className="tb-nav-create">
            <input
              ref={field}
              className="tb-input"
              placeholder="Playlist name"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void create();
                if (e.key === "Escape") setCreating(false);
              }}
            />
          </div>
        )}
        <div className="tb-nav-playlists">
          {playlists.map((p) => {
            const count = storedCount(p);
            return (
              <button
                key={p.id}
                type="button"
                className={`tb-nav-item tb-nav-playlist${route.name === "playlist" && route.playlistId === p.id ? " is-active" : ""}`}
                title={p.name}
                onClick={() => onNavigate({ name: "playlist", playlistId: p.id })}
              >
                <span className="tb-nav-playlist-name">{p.name}</span>
                {count !== null && <span className="tb-nav-playlist-count">{count}</span>}
              </button>
            );
          })}
          {playlists.length === 0 && !creating && <div className="tb-nav-hint">No playlists yet</div>}
        </div>
      </div>
      <div className="tb-sidebar-bottom">
        {scan.active && <ScanProgressBlock scan={scan} />}
        {bottomItems.map((n) => item(n.key, n.label))}
        <div className="tb-sidebar-version" title="Tambrel version (bumped on every build)">
          {version !== null ? `v${version}` : "—"}
        </div>
      </div>
    </aside>
  );
}
