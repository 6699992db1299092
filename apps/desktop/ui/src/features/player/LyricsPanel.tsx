// The lyrics of the current track: what the library stores, or a look-up on the lyrics service.
import { useEffect, useState } from "react";
import { errorText } from "../../components/errorText";
import { LyricsIcon } from "../../components/icons";
import { useNewest } from "../../components/useLoaded";
import { api, toast, type QueueTrack } from "../../shell/bridge";
import { SidePanel } from "./SidePanel";

export function LyricsPanel({ track, onClose }: { track: QueueTrack | null; onClose: () => void }) {
  const [lyrics, setLyrics] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const id = track?.id ?? null;
  // The track the panel shows: an answer for any other is dropped.
  const shown = useNewest([id]);

  useEffect(() => {
    setLyrics(null);
    if (id === null) return;
    const fresh = shown.begin();
    api.lyricsGet(id).then(
      (text) => fresh() && setLyrics(text),
      () => {},
    );
  }, [id]);

  const find = async () => {
    if (id === null) return;
    setFetching(true);
    const fresh = shown.still();
    try {
      const text = await api.lyricsFetch(id);
      if (!fresh()) return;
      if (text) setLyrics(text);
      else toast("No lyrics found for this track", "info");
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setFetching(false);
    }
  };

  return (
    <SidePanel
      className="tb-queue tb-lyrics"
      label="Lyrics"
      title={
        <>
          <LyricsIcon size={16} /> Lyrics
        </>
      }
      closeLabel="Close lyrics"
      onClose={onClose}
    >
      <div className="tb-lyrics-body">
        {!track ? (
          <div className="tb-lyrics-empty">Nothing is playing.</div>
        ) : (
          <>
            <div className="tb-lyrics-track">
              <div className="tb-lyrics-title">{track.title || "Unknown title"}</div>
              <div className="tb-lyrics-artist">{track.artist || "Unknown artist"}</div>
            </div>
            {lyrics ? (
              <pre className="tb-lyrics-text">{lyrics}</pre>
            ) : (
              <div className="tb-lyrics-empty">
                <p>No lyrics cached for this track.</p>
                <button type="button" className="tb-btn tb-btn-primary" disabled={fetching} onClick={() => void find()}>
                  {fetching ? "Searching…" : "Find lyrics (LRCLIB)"}
                </button>
              </div>
            )}
          </>
        )}
      </div>
    </SidePanel>
  );
}
