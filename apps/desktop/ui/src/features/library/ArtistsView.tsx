// The artists page: album artists (the start) or track artists, as tiles that open the artist's page.
import { useRef, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { useGridWindow } from "../../components/gridWindow";
import { plural } from "../../components/format";
import { MusicIcon } from "../../components/icons";
import { TabRow } from "../../components/TabRow";
import { useLoaded } from "../../components/useLoaded";
import { api, type ArtistSummary } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";

type ArtistTab = "album" | "track";
const TABS: [ArtistTab, string][] = [
  ["album", "Album artists"],
  ["track", "Track artists"],
];

export function ArtistsView({ navigate }: { navigate: Navigate }) {
  const { artists, version, addFolders } = useLibrary();
  const albumArtists = useLoaded<ArtistSummary[]>(() => api.listAlbumArtists(), [], [version]);
  const [tab, setTab] = useState<ArtistTab>("album");
  const grid = useRef<HTMLDivElement>(null);
  const shown = tab === "album" ? albumArtists : artists;
  // Only the rows of tiles in view and a margin are drawn.
  const span = useGridWindow(grid, shown.length);

  if (albumArtists.length === 0 && artists.length === 0) {
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="No artists yet"
        subtitle="Artists appear here once you scan a music folder."
        actionLabel="Add your music"
        onAction={() => void addFolders()}
      />
    );
  }

  return (
    <div className="tb-view">
      <TabRow tabs={TABS} shown={tab} onShow={setTab} />
      <div className="tb-artist-grid" ref={grid} style={{ paddingTop: span.padTop, paddingBottom: span.padBottom }}>
        {shown.slice(span.from, span.to).map((a) => (
          <button
            key={`${tab}:${a.id}:${a.name}`}
            type="button"
            className="tb-artist-tile"
            onClick={() =>
              tab === "album"
                ? navigate({ name: "albumArtist", artist: a.name })
                : navigate({ name: "artist", artistId: a.id })
            }
          >
            <span className="tb-artist-tile-name" title={a.name}>
              {a.name}
            </span>
            <span className="tb-artist-tile-meta">
              {plural(a.track_count, "track")} · {plural(a.album_count, "album")}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
