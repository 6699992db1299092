// Browsing by genre, decade or format: tiles of each, and the tracks of the one opened.
import { useEffect, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { plural } from "../../components/format";
import { BackIcon, MusicIcon } from "../../components/icons";
import { TabRow } from "../../components/TabRow";
import { TrackList } from "../../components/TrackList";
import { useLoaded, useNewest } from "../../components/useLoaded";
import { api, type CategorySummary, type Track } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

type Tab = "genres" | "decades" | "formats";
const TABS: [Tab, string][] = [
  ["genres", "Genres"],
  ["decades", "Decades"],
  ["formats", "Formats"],
];

/** The decade a tile stands for: the digits of its name alone ("1990s" is 1990). */
export function decadeOf(name: string): number {
  return Number(name.replace(/\D/g, ""));
}

export function BrowseView() {
  const { version } = useLibrary();
  const player = usePlayerState();
  const [tab, setTab] = useState<Tab>("genres");
  const tiles = useLoaded<CategorySummary[]>(
    () => (tab === "genres" ? api.listGenres() : tab === "decades" ? api.listDecades() : api.listFormats()),
    [],
    [tab, version],
    { fallback: [] },
  );
  const [open, setOpen] = useState<{ name: string; tracks: Track[] } | null>(null);
  // A tile's tracks answered after the tab or the library changed are dropped.
  const opening = useNewest([tab, version]);

  useEffect(() => setOpen(null), [tab, version]);

  const openTile = (name: string) => {
    const fresh = opening.begin();
    const tracks =
      tab === "genres"
        ? api.genreTracks(name)
        : tab === "decades"
          ? api.decadeTracks(decadeOf(name))
          : api.formatTracks(name);
    tracks.then(
      (t) => fresh() && setOpen({ name, tracks: t }),
      () => {},
    );
  };

  if (open) {
    const ids = open.tracks.map((t) => t.id);
    return (
      <div className="tb-view tb-browse">
        <button type="button" className="tb-detail-back" onClick={() => setOpen(null)}>
          <BackIcon size={16} /> Browse
        </button>
        <h1 className="tb-home-greeting">{open.name}</h1>
        <TrackList
          tracks={open.tracks}
          currentTrackId={player.currentTrack?.id ?? null}
          showAlbum
          onPlay={(i) => void player.playQueue(ids, i)}
        />
      </div>
    );
  }
  if (tiles.length === 0) {
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="Nothing to browse yet"
        subtitle="Scan a music folder with tagged files to browse by genre, decade, and format."
      />
    );
  }
  return (
    <div className="tb-view tb-browse">
      <TabRow tabs={TABS} shown={tab} onShow={setTab} />
      <div className="tb-artist-grid">
        {tiles.map((c) => (
          <button key={c.name} type="button" className="tb-artist-tile" onClick={() => openTile(c.name)}>
            <span className="tb-artist-tile-name" title={c.name}>
              {c.name}
              {c.is_lossless && <span className="tb-lossless-badge">Lossless</span>}
            </span>
            <span className="tb-artist-tile-meta">
              {plural(c.track_count, "track")} · {plural(c.album_count, "album")}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
