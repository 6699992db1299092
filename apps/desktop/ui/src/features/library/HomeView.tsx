import { memo, useCallback, useEffect, useMemo } from "react";
import { useLoaded } from "../../components/useLoaded";
import { AlbumArt } from "../../components/AlbumArt";
import { AlbumCard } from "../../components/AlbumCard";
import { EmptyState } from "../../components/EmptyState";
import { formatDuration, formatNumber, mainArtist, plural } from "../../components/format";
import { MusicIcon } from "../../components/icons";
import { countRender } from "../../components/renderCount";
import { rememberTracks } from "../../components/trackCache";
import { api, toast, type AlbumSummary, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerActions } from "../../shell/state/player";

const errorText = (e: unknown) => (typeof e === "string" ? e : String(e));

type Entry = { album: AlbumSummary } | { track: Track };

const TrackCard = memo(function TrackCard({ track, title }: { track: Track; title?: string }) {
  const { playQueue } = usePlayerActions();
  countRender("TrackCard");
  return (
    <button type="button" className="tb-album-card" title={title} onClick={() => void playQueue([track.id], null)}>
      <AlbumArt path={track.art_path} alt={track.title} className="tb-album-card-art" />
      <span className="tb-album-card-title" title={track.title}>
        {track.title}
      </span>
      <span className="tb-album-card-artist">{track.artist || "Unknown artist"}</span>
    </button>
  );
});

function Section({ title, onSeeAll, children }: { title: string; onSeeAll: () => void; children: React.ReactNode }) {
  return (
    <section className="tb-home-section">
      <div className="tb-home-section-head">
        <h2 className="tb-section-title">{title}</h2>
        <button type="button" className="tb-see-all" onClick={onSeeAll}>
          See all
        </button>
      </div>
      {children}
    </section>
  );
}

export function HomeView({ navigate }: { navigate: Navigate }) {
  const { stats, albums, version, addFolders } = useLibrary();
  const [played, added, downloaded] = useLoaded<[Track[], Track[], Track[]]>(
    () =>
      Promise.all([
        api.recentlyPlayed(20),
        api.recentlyAdded(24),
        api.downloadsList().then(
          (d) => d.tracks.slice(0, 12),
          () => [] as Track[],
        ),
      ]),
    [[], [], []],
    [version],
    { onError: (e) => toast(errorText(e), "error") },
  );

  useEffect(() => rememberTracks(played), [played]);
  useEffect(() => rememberTracks(added), [added]);

  // Albums by title; a track's album among them is the one of its album artist, else of its main artist
  // (a guest's credit is no album of its own), else the one without artist (a compilation tagged
  // without album artist), as the library keeps them.
  const albumIndex = useMemo(() => {
    const byTitle = new Map<string, AlbumSummary[]>();
    for (const a of albums) {
      const list = byTitle.get(a.title);
      if (list) list.push(a);
      else byTitle.set(a.title, [a]);
    }
    return byTitle;
  }, [albums]);
  const albumOf = useCallback(
    (t: Track): AlbumSummary | undefined => {
      if (t.album == null) return undefined;
      const list = albumIndex.get(t.album);
      if (!list) return undefined;
      if (t.album_artist) return list.find((a) => a.artist === t.album_artist);
      const main = t.artist ? mainArtist(t.artist) : null;
      return (main != null && list.find((a) => a.artist === main)) || list.find((a) => a.artist == null);
    },
    [albumIndex],
  );

  // One card per album: five tracks of one album played or added in a row are one album to show.
  const entriesOf = useCallback(
    (list: readonly Track[]) => {
      const seen = new Set<number>();
      const out: Entry[] = [];
      for (const t of list) {
        const album = albumOf(t);
        if (album) {
          if (!seen.has(album.id)) {
            seen.add(album.id);
            out.push({ album });
          }
        } else out.push({ track: t });
      }
      return out;
    },
    [albumOf],
  );
  const addedEntries = useMemo(() => entriesOf(added), [added, entriesOf]);
  const playedEntries = useMemo(() => entriesOf(played), [played, entriesOf]);

  const openAlbum = useCallback((id: number) => navigate({ name: "album", albumId: id }), [navigate]);

  if (!stats || stats.track_count === 0) {
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="Your library is empty"
        subtitle="Point Tambrel at a folder full of music to get started."
        actionLabel="Add your music"
        onAction={() => void addFolders()}
      />
    );
  }

  return (
    <div className="tb-view tb-home">
      <div className="tb-home-head tb-home-head-right">
        <div className="tb-stats-row">
          <button type="button" className="tb-stat-link" onClick={() => navigate({ name: "songs" })}>
            {plural(stats.track_count, "track")}
          </button>
          <span className="tb-stats-sep">·</span>
          <button type="button" className="tb-stat-link" onClick={() => navigate({ name: "albums" })}>
            {plural(stats.album_count, "album")}
          </button>
          <span className="tb-stats-sep">·</span>
          <button type="button" className="tb-stat-link" onClick={() => navigate({ name: "artists" })}>
            {plural(stats.artist_count, "artist")}
          </button>
          <span className="tb-stats-sep">·</span>
          <span className="tb-stat-static">{formatDuration(stats.total_duration_ms)} of music</span>
        </div>
      </div>
      {played.length > 0 && (
        <Section title="Recently played" onSeeAll={() => navigate({ name: "history" })}>
          <div className="tb-scroll-row">
            {playedEntries.map((e) =>
              "album" in e ? (
                <AlbumCard key={`pa${e.album.id}`} album={e.album} onOpen={openAlbum} />
              ) : (
                <TrackCard key={`p${e.track.id}`} track={e.track} />
              ),
            )}
          </div>
        </Section>
      )}
      {downloaded.length > 0 && (
        <Section title="Recently downloaded" onSeeAll={() => navigate({ name: "downloads" })}>
          <div className="tb-scroll-row">
            {downloaded.map((t) => (
              <TrackCard key={`d${t.id}`} track={t} title={t.path} />
            ))}
          </div>
        </Section>
      )}
      {addedEntries.length > 0 && (
        <Section title="Recently added" onSeeAll={() => navigate({ name: "songs" })}>
          <div className="tb-grid">
            {addedEntries.map((e) =>
              "album" in e ? (
                <AlbumCard key={`a${e.album.id}`} album={e.album} onOpen={openAlbum} />
              ) : (
                <TrackCard key={`t${e.track.id}`} track={e.track} />
              ),
            )}
          </div>
        </Section>
      )}
      {played.length === 0 && addedEntries.length === 0 && (
        <EmptyState
          title="Nothing here yet"
          subtitle={`${formatNumber(albums.length)} albums scanned — play something to fill this page.`}
        />
      )}
    </div>
  );
}
