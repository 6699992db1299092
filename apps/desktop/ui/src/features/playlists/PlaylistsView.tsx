// Every playlist as a tile, and a new smart playlist from the toolbar.
import { useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { plural } from "../../components/format";
import { FilterIcon, QueueIcon } from "../../components/icons";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { SmartPlaylistEditor } from "./SmartPlaylistEditor";

export function PlaylistsView({ navigate }: { navigate: Navigate }) {
  const { playlists, createPlaylist } = useLibrary();
  const [editing, setEditing] = useState(false);

  return (
    <div className="tb-view tb-playlists">
      <div className="tb-playlists-toolbar">
        <button type="button" className="tb-btn tb-btn-ghost" onClick={() => setEditing(true)}>
          <FilterIcon size={14} /> New smart playlist
        </button>
      </div>
      {playlists.length === 0 ? (
        <EmptyState
          icon={<QueueIcon size={44} />}
          title="No playlists yet"
          subtitle="Create one from the sidebar, or right-click any track to add it."
          actionLabel="New playlist"
          onAction={() => void createPlaylist("New playlist")}
        />
      ) : (
        <div className="tb-artist-grid">
          {playlists.map((p) => (
            <button
              type="button"
              key={p.id}
              className="tb-artist-tile"
              onClick={() => navigate({ name: "playlist", playlistId: p.id })}
            >
              <span className="tb-artist-tile-name" title={p.name}>
                {p.is_smart && <FilterIcon size={13} className="tb-smart-badge" />}
                {p.is_smart ? " " : ""}
                {p.name}
              </span>
              <span className="tb-artist-tile-meta">
                {p.is_smart ? "Smart playlist" : plural(p.track_count, "track")}
              </span>
            </button>
          ))}
        </div>
      )}
      {editing && <SmartPlaylistEditor onClose={() => setEditing(false)} />}
    </div>
  );
}
