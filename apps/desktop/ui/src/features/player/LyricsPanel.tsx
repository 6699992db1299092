// The lyrics of the current track: what the library stores, or a look-up on the lyrics service.
import { useEffect, useState } from "react";
import { lookupFailureText } from "../../components/errorText";
import { LyricsIcon } from "../../components/icons";
import { useNewest } from "../../components/useLoaded";
import { api, type QueueTrack } from "../../shell/bridge";
import { SidePanel } from "./SidePanel";

// Time tags of synced lyrics ("[00:03.00]", "<00:03.20>" word stamps) and their header lines
// ("[ar:…]", "[offset:…]") are for a player that follows along; read as text they are noise.
const LINE_STAMPS = /^(\s*\[\d{1,3}:\d{1,2}(?:[.:]\d{1,3})?\])+\s?/;
const WORD_STAMPS = /<\d{1,3}:\d{1,2}(?:[.:]\d{1,3})?>\s?/g;
const HEADER = /^\s*\[(ar|ti|al|au|by|re|ve|length|offset|#)\s*:[^\]]*\]\s*$/i;

/** The lyrics as a person reads them: synced lyrics without their time tags. */
export function shownLyrics(text: string): string {
  const lines = text.split(/\r?\n/);
  if (!lines.some((l) => LINE_STAMPS.test(l))) return text;
  return lines
    .filter((l) => !HEADER.test(l))
    .map((l) => l.replace(LINE_STAMPS, "").replace(WORD_STAMPS, ""))
    .join("\n")
    .trim();
}

export function LyricsPanel({ track, onClose }: { track: QueueTrack | null; onClose: () => void }) {
  const [lyrics, setLyrics] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  // What the last look-up found wanting, in plain words, shown in the panel.
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  const id = track?.id ?? null;
  // The track the panel shows: an answer for any other is dropped.
  const shown = useNewest([id]);

  useEffect(() => {
    setLyrics(null);
    setNote(null);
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
    setNote(null);
    const fresh = shown.still();
    try {
      const text = await api.lyricsFetch(id);
      if (!fresh()) return;
      if (text) setLyrics(text);
      else setNote({ text: "LRCLIB has no lyrics for this track.", failed: false });
    } catch (e) {
      if (fresh()) setNote({ text: lookupFailureText("LRCLIB", e), failed: true });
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
              <pre className="tb-lyrics-text">{shownLyrics(lyrics)}</pre>
            ) : (
              <div className="tb-lyrics-empty">
                <p>No lyrics cached for this track.</p>
                {note && (
                  <p className={note.failed ? "tb-lyrics-note is-error" : "tb-lyrics-note"} role="status">
                    {note.text}
                  </p>
                )}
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
