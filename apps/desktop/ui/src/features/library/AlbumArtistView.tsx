// One album artist: the albums credited to the name and all their tracks.
import { useEffect, useRef, useState } from "react";
import { AlbumCard } from "../../components/AlbumCard";
import { plural } from "../../components/format";
import { BackIcon, PlayIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { api, type AlbumSummary, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export function AlbumArtistView({ artist, navigate }: { artist: string; navigate: Navigate }) {
  const { version } = useLibrary();
  const player = usePlayerState();
  const [albums, setAlbums] = useState<AlbumSummary[]>([]);
  const [tracks, setTracks] = useState<Track[]>([]);
  const request = useRef(0);

  useEffect(() => {
    const mine = ++request.current;
    Promise.all([api.albumArtistAlbums(artist), api.albumArtistTracks(artist)]).then(
      ([a, t]) => {
        if (request.current !== mine) return;
        setAlbums(a);
        setTracks(t);
      },
      () => {},
    );
    return () => {
      request.current++;
    };
  }, [artist, version]);

  const ids = tracks.map((t) => t.id);
  return (
    <div className="tb-view tb-artist">
      <button type="button" className="tb-detail-back" onClick={() => navigate({ name: "artists" })}>
        <BackIcon size={16} /> All artists
      </button>
      <div className="tb-hero tb-hero-artist">
        <div className="tb-hero-info">
          <div className="tb-hero-eyebrow">Album artist</div>
          <h1 className="tb-hero-title" title={artist}>
            {artist}
          </h1>
          <div className="tb-hero-meta">
            {plural(albums.length, "album")} · {plural(tracks.length, "track")}
          </div>
          <div className="tb-hero-actions">
            <button type="button" className="tb-btn tb-btn-primary tb-hero-play" onClick={() => void player.playQueue(ids, 0)}>
              <PlayIcon size={15} /> Play
            </button>
          </div>
        </div>
      </div>
      {albums.length > 0 && (
        <section className="tb-home-section">
          <h3 className="tb-section-title">Albums</h3>
          <div className="tb-grid">
            {albums.map((a) => (
              <AlbumCard key={a.id} album={a} onOpen={(id) => navigate({ name: "album", albumId: id })} />
            ))}
          </div>
        </section>
      )}
      <section className="tb-home-section">
        <h3 className="tb-section-title">All tracks</h3>
        <TrackList tracks={tracks} currentTrackId={player.currentTrack?.id ?? null} showAlbum onPlay={(i) => void player.playQueue(ids, i)} />
      </section>
    </div>
  );
}
