// One track artist: play, play next, add to queue and rename, over the artist's tracks.
import { useState } from "react";
import { DetailHeader } from "../../components/DetailHeader";
import { RenameDialog } from "../../components/dialogs";
import { formatDuration, plural } from "../../components/format";
import { PlayIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { useLoaded } from "../../components/useLoaded";
import { api, type Id, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export function ArtistView({ artistId, navigate }: { artistId: Id; navigate: Navigate }) {
  const { artists, version } = useLibrary();
  const player = usePlayerState();
  const tracks = useLoaded<Track[]>(() => api.artistTracks(artistId), [], [artistId, version]);
  const [renaming, setRenaming] = useState(false);
  const artist = artists.find((a) => a.id === artistId);

  if (!artist) return <div className="tb-view tb-detail-missing">Artist not found.</div>;
  const ids = tracks.map((t) => t.id);
  const duration = tracks.reduce((sum, t) => sum + t.duration_ms, 0);

  return (
    <div className="tb-view tb-artist">
      <DetailHeader
        back={{ label: "All artists", onClick: () => navigate({ name: "artists" }) }}
        eyebrow="Artist"
        title={artist.name}
        meta={
          <>
            {plural(artist.track_count, "track")} · {formatDuration(duration)}
          </>
        }
      >
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-hero-play"
          onClick={() => void player.playArtist(artist.id)}
        >
          <PlayIcon size={15} /> Play
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          title="Insert all tracks after the current one"
          onClick={() => void player.playNextMany(ids)}
        >
          Play next
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          title="Append all tracks to the end of the queue"
          onClick={() => void player.addToQueueMany(ids)}
        >
          Add to queue
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          title="Rename this artist (metadata only)"
          onClick={() => setRenaming(true)}
        >
          Rename artist…
        </button>
      </DetailHeader>
      {renaming && (
        <RenameDialog kind="artist" id={artist.id} currentName={artist.name} onClose={() => setRenaming(false)} />
      )}
      <TrackList
        tracks={tracks}
        currentTrackId={player.currentTrack?.id ?? null}
        showAlbum
        onPlay={(i) => void player.playQueue(ids, i)}
      />
    </div>
  );
}
