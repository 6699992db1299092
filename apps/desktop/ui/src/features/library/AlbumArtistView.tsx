// One album artist: the albums credited to the name and all their tracks.
import { DetailHeader } from "../../components/DetailHeader";
import { AlbumCard } from "../../components/AlbumCard";
import { plural } from "../../components/format";
import { PlayIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { useLoaded } from "../../components/useLoaded";
import { api, type AlbumSummary, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export function AlbumArtistView({ artist, navigate }: { artist: string; navigate: Navigate }) {
  const { version } = useLibrary();
  const player = usePlayerState();
  const [albums, tracks] = useLoaded<[AlbumSummary[], Track[]]>(
    () => Promise.all([api.albumArtistAlbums(artist), api.albumArtistTracks(artist)]),
    [[], []],
    [artist, version],
  );

  const ids = tracks.map((t) => t.id);
  return (
    <div className="tb-view tb-artist">
      <DetailHeader
        back={{ label: "All artists", onClick: () => navigate({ name: "artists" }) }}
        eyebrow="Album artist"
        title={artist}
        meta={
          <>
            {plural(albums.length, "album")} · {plural(tracks.length, "track")}
          </>
        }
      >
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-hero-play"
          onClick={() => void player.playQueue(ids, 0)}
        >
          <PlayIcon size={15} /> Play
        </button>
      </DetailHeader>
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
        <TrackList
          tracks={tracks}
          currentTrackId={player.currentTrack?.id ?? null}
          showAlbum
          onPlay={(i) => void player.playQueue(ids, i)}
        />
      </section>
    </div>
  );
}
