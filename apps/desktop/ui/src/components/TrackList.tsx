// The one track list: rows that play from the caller's index, stars, click / Ctrl / Shift selection and the
// bulk action bar. Pages hand it their tracks; it keeps ratings it changed locally until the page reloads.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, toast } from "../shell/bridge";
import type { Id, Track } from "../shell/bridge/records";
import { usePlayerActions } from "../shell/state/player";
import { formatMs } from "./format";

export interface TrackListProps {
  tracks: Track[];
  onPlay: (index: number, tracks: Track[]) => void;
  showAlbum?: boolean;
  /** Headers sort the rows; without it the rows keep the caller's order. */
  sortable?: boolean;
  /** Extra buttons at the front of each row's controls, given the track and its row position. */
  actions?: (track: Track, index: number) => ReactNode;
}

type SortKey = "track" | "title" | "artist" | "duration";

function compareTracks(a: Track, b: Track, key: SortKey): number {
  switch (key) {
    case "title":
      return a.title.localeCompare(b.title, undefined, { sensitivity: "base" });
    case "artist":
      return (a.artist ?? "").localeCompare(b.artist ?? "", undefined, { sensitivity: "base" });
    case "duration":
      return a.duration_ms - b.duration_ms;
    default:
      return (a.disc_no ?? 0) - (b.disc_no ?? 0) || (a.track_no ?? 0) - (b.track_no ?? 0);
  }
}

export function Stars({ rating, onRate }: { rating: number; onRate: (r: number) => void }) {
  return (
    <span className="tb-tracklist-stars" role="group" aria-label="Rating">
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          key={n}
          type="button"
          className={n <= rating ? "tb-tracklist-star on" : "tb-tracklist-star"}
          aria-label={`Rate ${n}`}
          onClick={(e) => {
            e.stopPropagation();
            // Clicking the current rating clears it.
            onRate(n === rating ? 0 : n);
          }}
        >
          ★
        </button>
      ))}
    </span>
  );
}

export function TrackList({ tracks, onPlay, showAlbum, sortable = true, actions }: TrackListProps) {
  const player = usePlayerActions();
  const [sort, setSort] = useState<{ key: SortKey; desc: boolean }>({ key: "track", desc: false });
  const [ratings, setRatings] = useState<Map<Id, number>>(new Map());
  const [loved, setLoved] = useState<Map<Id, boolean>>(new Map());
  // Selection in the order it was made, so bulk actions follow that order.
  const [selected, setSelected] = useState<Id[]>([]);
  const anchor = useRef<number | null>(null);

  useEffect(() => {
    setRatings(new Map());
    setLoved(new Map());
    setSelected([]);
  }, [tracks]);

  const sorted = useMemo(() => {
    if (!sortable) return tracks;
    // Array.prototype.sort is stable, so equal keys keep the page's order.
    const list = tracks.slice().sort((a, b) => compareTracks(a, b, sort.key));
    return sort.desc ? list.reverse() : list;
  }, [tracks, sort, sortable]);

  const ratingOf = (t: Track) => ratings.get(t.id) ?? t.rating;
  const lovedOf = (t: Track) => loved.get(t.id) ?? t.loved;

  async function rate(t: Track, r: number) {
    const before = ratingOf(t);
    setRatings((m) => new Map(m).set(t.id, r));
    try {
      await api.trackSetRating(t.id, r);
      toast(r === 0 ? "Rating cleared" : `Rated ${r}/5`);
    } catch (e) {
      setRatings((m) => new Map(m).set(t.id, before));
      toast(`Could not rate: ${String(e)}`);
    }
  }

  async function toggleLoved(t: Track) {
    const next = !lovedOf(t);
    setLoved((m) => new Map(m).set(t.id, next));
    try {
      await api.trackSetLoved(t.id, next);
    } catch (e) {
      setLoved((m) => new Map(m).set(t.id, !next));
      toast(`Could not change loved: ${String(e)}`);
    }
  }

  function clickRow(e: React.MouseEvent, index: number) {
    const id = sorted[index].id;
    if (e.shiftKey && anchor.current !== null) {
      const [lo, hi] = anchor.current < index ? [anchor.current, index] : [index, anchor.current];
      const range = sorted.slice(lo, hi + 1).map((t) => t.id);
      setSelected((s) => [...s, ...range.filter((r) => !s.includes(r))]);
      return;
    }
    anchor.current = index;
    if (e.ctrlKey || e.metaKey) {
      setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
    } else {
      setSelected([id]);
    }
  }

  async function bulk(what: string, run: () => Promise<unknown>) {
    try {
      await run();
      toast(what);
    } catch (e) {
      toast(`Failed: ${String(e)}`);
    }
  }

  function bulkRate(r: number) {
    const ids = selected.slice();
    void bulk(r === 0 ? "Rating cleared" : `Rated ${ids.length} tracks ${r}/5`, async () => {
      await api.bulkSetRating(ids, r);
      setRatings((m) => {
        const next = new Map(m);
        for (const id of ids) next.set(id, r);
        return next;
      });
    });
  }

  function header(key: SortKey, label: string) {
    if (!sortable) return <span className="tb-tracklist-sort">{label}</span>;
    const on = sort.key === key;
    return (
      <button
        type="button"
        className={on ? "tb-tracklist-sort on" : "tb-tracklist-sort"}
        onClick={() => setSort((s) => ({ key, desc: s.key === key ? !s.desc : false }))}
      >
        {label}
        {on ? (sort.desc ? " ↓" : " ↑") : ""}
      </button>
    );
  }

  return (
    <div className="tb-tracklist">
      {selected.length > 0 && (
        <div className="tb-tracklist-bulk" role="toolbar" aria-label="Selection">
          <span>{selected.length} selected</span>
          <button type="button" onClick={() => void bulk("Playing next", () => player.playNextMany(selected))}>
            Play next
          </button>
          <button type="button" onClick={() => void bulk("Added to queue", () => player.addToQueueMany(selected))}>
            Add to queue
          </button>
          <Stars rating={0} onRate={bulkRate} />
          <button
            type="button"
            onClick={() =>
              void bulk("Loved", async () => {
                const ids = selected.slice();
                await api.bulkSetLoved(ids, true);
                setLoved((m) => {
                  const next = new Map(m);
                  for (const id of ids) next.set(id, true);
                  return next;
                });
              })
            }
          >
            Love
          </button>
          <button type="button" onClick={() => setSelected([])}>
            Clear
          </button>
        </div>
      )}
      <div className="tb-tracklist-head">
        {header("track", "#")}
        {header("title", "Title")}
        {header("artist", "Artist")}
        <span />
        {header("duration", "Time")}
      </div>
      {sorted.map((t, i) => (
        <div
          key={t.id}
          role="row"
          aria-selected={selected.includes(t.id)}
          className={selected.includes(t.id) ? "tb-tracklist-row selected" : "tb-tracklist-row"}
          onClick={(e) => clickRow(e, i)}
          onDoubleClick={() => onPlay(i, sorted)}
        >
          <span className="tb-tracklist-no">{t.track_no ?? ""}</span>
          <span className="tb-tracklist-title">
            {t.title}
            {showAlbum && t.album ? <small> · {t.album}</small> : null}
          </span>
          <span className="tb-tracklist-artist">{t.artist ?? ""}</span>
          <span className="tb-tracklist-controls">
            {actions?.(t, i)}
            <button
              type="button"
              aria-label={lovedOf(t) ? "Unlove" : "Love"}
              className={lovedOf(t) ? "tb-tracklist-love on" : "tb-tracklist-love"}
              onClick={(e) => {
                e.stopPropagation();
                void toggleLoved(t);
              }}
            >
              ♥
            </button>
            <Stars rating={ratingOf(t)} onRate={(r) => void rate(t, r)} />
          </span>
          <span className="tb-tracklist-time">{formatMs(t.duration_ms)}</span>
        </div>
      ))}
    </div>
  );
}
