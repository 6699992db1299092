// One album: its cover, its line and its tracks in the shared track list, with play, shuffle, play next
// and add to queue for the whole album.
import { useEffect, useState } from "react";
import { AlbumArt } from "../../components/AlbumArt";
import { formatDuration } from "../../components/format";
import { TrackList } from "../../components/TrackList";
import { api, toast } from "../../shell/bridge";
import type { Id, Track } from "../../shell/bridge/records";
import { useLibrary } from "../../shell/state/library";
import { usePlayerActions } from "../../shell/state/player";

export function AlbumView({ albumId }: { albumId: Id }) {
  const { albums, version } = useLibrary();
  const player = usePlayerActions();
  const [tracks, setTracks] = useState<Track[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const album = albums.find((a) => a.id === albumId);

  useEffect(() => {
    let live = true;
    api.albumTracks(albumId).then(
      (t) => live && setTracks(t),
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, [albumId, version]);

  if (error) return <div className="tb-album-error">Could not load the album: {error}</div>;
  if (!tracks) return <div className="tb-album-loading">Loading…</div>;
  const ids = tracks.map((t) => t.id);

  function shuffle() {
    const order = ids.slice();
    for (let i = order.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    void player.playQueue(order, 0);
  }

  return (
    <div className="tb-album">
      <div className="tb-album-head">
        <AlbumArt path={album?.art_path ?? tracks[0]?.art_path ?? null} alt={album?.title ?? ""} className="tb-album-art" />
        <div className="tb-album-info">
          <h1>{album?.title ?? tracks[0]?.album ?? "Album"}</h1>
          <div className="tb-album-line">
            {[album?.artist ?? tracks[0]?.album_artist, album?.year, `${tracks.length} tracks`,
              formatDuration(tracks.reduce((s, t) => s + t.duration_ms, 0))]
              .filter(Boolean)
              .join(" · ")}
          </div>
          <div className="tb-album-actions">
            <button type="button" onClick={() => void player.playAlbum(albumId)}>Play</button>
            <button type="button" onClick={shuffle}>Shuffle</button>
            <button type="button" onClick={() => void player.playNextMany(ids).then(() => toast("Playing next"))}>Play next</button>
            <button type="button" onClick={() => void player.addToQueueMany(ids).then(() => toast("Added to queue"))}>Add to queue</button>
          </div>
        </div>
      </div>
      <TrackList tracks={tracks} onPlay={(i, list) => void player.playQueue(list.map((t) => t.id), i)} />
    </div>
  );
}
