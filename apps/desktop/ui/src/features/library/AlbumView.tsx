// One album: its hero with play, shuffle, play next, add to queue, rename, auto-tag and the cover-art
// lookup, over its tracks in the shared track list.
import { useState } from "react";
import { AlbumArt } from "../../components/AlbumArt";
import { DetailHeader } from "../../components/DetailHeader";
import { AutoTagDialog, RenameDialog } from "../../components/dialogs";
import { lookupFailureText } from "../../components/errorText";
import { albumArtistLabel, formatDuration, plural } from "../../components/format";
import { PlayIcon, ShuffleIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { useLoaded } from "../../components/useLoaded";
import { api, toast } from "../../shell/bridge";
import type { Id, Track } from "../../shell/bridge/records";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export function AlbumView({ albumId, navigate }: { albumId: Id; navigate: Navigate }) {
  const { albums, version } = useLibrary();
  const player = usePlayerState();
  const tracks = useLoaded<Track[]>(() => api.albumTracks(albumId), [], [albumId, version]);
  const [lookingUp, setLookingUp] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [autoTagging, setAutoTagging] = useState(false);
  const album = albums.find((a) => a.id === albumId);

  if (!album) return <div className="tb-view tb-detail-missing">Album not found.</div>;

  const ids = tracks.map((t) => t.id);
  const meta = [
    plural(tracks.length, "track"),
    album.year ? String(album.year) : null,
    formatDuration(album.duration_ms),
  ]
    .filter(Boolean)
    .join(" · ");

  const shuffle = async () => {
    if (ids.length === 0) return;
    if (!player.shuffle) await player.setShuffle(true);
    await player.playQueue(ids, 0);
  };

  const lookup = async () => {
    setLookingUp(true);
    try {
      await api.mbLookupAlbum(album.id);
      toast("Cover art found and applied", "success");
    } catch (e) {
      toast(lookupFailureText("the Cover Art Archive", e), "error");
    } finally {
      setLookingUp(false);
    }
  };

  return (
    <div className="tb-view tb-album">
      <DetailHeader
        back={{ label: "All albums", onClick: () => navigate({ name: "albums" }) }}
        eyebrow="Album"
        title={album.title}
        art={<AlbumArt path={album.art_path} alt={album.title} className="tb-hero-art" />}
        meta={
          <>
            <bdi>{albumArtistLabel(album)}</bdi> — {meta}
          </>
        }
      >
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-hero-play"
          onClick={() => void player.playAlbum(album.id)}
        >
          <PlayIcon size={15} />
          Play
        </button>
        <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void shuffle()}>
          <ShuffleIcon size={14} />
          Shuffle
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          title="Insert this album after the current track"
          data-tip="Insert this album after the current track"
          onClick={() => void player.playNextMany(ids)}
        >
          Play next
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          title="Append this album to the end of the queue"
          data-tip="Append this album to the end of the queue"
          onClick={() => void player.addToQueueMany(ids)}
        >
          Add to queue
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          data-tip="Rename this album — metadata, folder name, or both"
          onClick={() => setRenaming(true)}
        >
          Rename album…
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          data-tip="Auto-fix tags using MusicBrainz"
          onClick={() => setAutoTagging(true)}
        >
          Auto-tag
        </button>
        {!album.art_path && (
          <button
            type="button"
            className="tb-btn tb-btn-ghost"
            data-tip="Find cover art on MusicBrainz + Cover Art Archive"
            disabled={lookingUp}
            onClick={() => void lookup()}
          >
            {lookingUp ? "Looking up…" : "Lookup cover art"}
          </button>
        )}
      </DetailHeader>
      {renaming && (
        <RenameDialog kind="album" id={album.id} currentName={album.title} onClose={() => setRenaming(false)} />
      )}
      {autoTagging && (
        <AutoTagDialog albumId={album.id} albumTitle={album.title} onClose={() => setAutoTagging(false)} />
      )}
      <TrackList
        tracks={tracks}
        currentTrackId={player.currentTrack?.id ?? null}
        onPlay={(i) => void player.playQueue(ids, i)}
      />
    </div>
  );
}
