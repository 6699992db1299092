// The play history, newest first: the last 200 tracks played, read once when the page opens.
import { useEffect, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { PlayIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { api, type Track } from "../../shell/bridge";
import { usePlayerState } from "../../shell/state/player";

export function HistoryView() {
  const player = usePlayerState();
  const [list, setList] = useState<Track[] | null>(null);

  useEffect(() => {
    let live = true;
    api.recentlyPlayed(200).then(
      (t) => live && setList(t),
      () => live && setList([]),
    );
    return () => {
      live = false;
    };
  }, []);

  if (list === null) return <div className="tb-view tb-settings-hint">Loading history…</div>;
  if (list.length === 0) {
    return (
      <EmptyState
        icon={<PlayIcon size={44} />}
        title="No play history yet"
        subtitle="Play something and it will show up here, newest first."
      />
    );
  }
  const ids = list.map((t) => t.id);
  return (
    <div className="tb-view tb-history">
      <div className="tb-home-section-head">
        <h2 className="tb-section-title">Play history</h2>
        <span className="tb-list-count">{list.length} tracks</span>
      </div>
      <TrackList
        tracks={list}
        currentTrackId={player.currentTrack?.id ?? null}
        showAlbum
        showFormat
        sortable
        initialSort={null}
        onPlay={(i) => void player.playQueue(ids, i)}
      />
    </div>
  );
}
