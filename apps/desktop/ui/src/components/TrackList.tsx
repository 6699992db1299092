// The one track table of every library page: rows that play from the caller's index, sortable headers,
// stars and the loved mark, checkbox selection with Shift ranges, the track menu, the tag editor and the
// rename dialog, and the bulk bar for what is selected.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, toast } from "../shell/bridge";
import type { Id, Track, TrackSortKey } from "../shell/bridge/records";
import { usePlayerState } from "../shell/state/player";
import { BulkActionBar } from "./BulkActionBar";
import { RenameDialog, TagEditorDialog } from "./dialogs";
import { errorText } from "./errorText";
import { formatMs } from "./format";
import { countRender } from "./renderCount";
import { useRowWindow } from "./rowWindow";
import { EditIcon, HeartIcon, MoreIcon, PauseIcon, PlayIcon } from "./icons";
import { rememberTracks } from "./trackCache";
import { TrackMenu, type MenuAt } from "./TrackMenu";

export interface TrackListProps {
  tracks: Track[];
  currentTrackId?: Id | null;
  onPlay?: (index: number) => void;
  showAlbum?: boolean;
  showArtist?: boolean;
  showFormat?: boolean;
  sortable?: boolean;
  /** The order a sortable list opens in: a header's key, ascending, or null for the caller's own order
   * (a history's newest first) until a header is clicked. */
  initialSort?: SortKey | null;
  /** With `onSort`: the order the caller shows the rows in (it sorts them itself, over more rows than it
   * hands over); the headers then report their clicks instead of sorting the rows given. */
  order?: { key: SortKey; ascending: boolean };
  onSort?: (key: SortKey, ascending: boolean) => void;
  actions?: (track: Track, position: number) => React.ReactNode;
  emptyMessage?: string;
}

export type SortKey = TrackSortKey;

/** The Format column: "FLAC 24 bit / 88.2 kHz", "MP3 / 44.1 kHz", "MP3". */
export function formatTrackFormat(t: Pick<Track, "format" | "bit_depth" | "sample_rate">): string {
  let s = t.format;
  if (t.bit_depth) s += ` ${t.bit_depth} bit`;
  if (t.sample_rate) s += ` / ${Math.round(t.sample_rate / 100) / 10} kHz`;
  return s;
}

function sortValue(t: Track, key: SortKey): string | number {
  switch (key) {
    case "title":
      return t.title.toLowerCase();
    case "album":
      return (t.album ?? "").toLowerCase();
    case "artist":
      return (t.artist ?? "").toLowerCase();
    case "duration":
      return t.duration_ms;
  }
}

/** The rows in display order, each with its position in the caller's list. Equal keys keep that order. */
export function sortRows(tracks: Track[], key: SortKey, ascending: boolean): { track: Track; index: number }[] {
  const rows = tracks.map((track, index) => ({ track, index, v: sortValue(track, key) }));
  rows.sort((a, b) => {
    const c = a.v < b.v ? -1 : a.v > b.v ? 1 : 0;
    return (ascending ? c : -c) || a.index - b.index;
  });
  return rows;
}

/** The selection after a checkbox click: a Shift range from the anchor only adds, else the row toggles. */
export function nextSelection(
  selected: Id[],
  displayIds: Id[],
  at: number,
  shift: boolean,
  anchor: number | null,
): Id[] {
  const next = selected.slice();
  if (shift && anchor !== null) {
    // One look-up per row of the range, so a range over a whole library costs what its length costs.
    const have = new Set(next);
    const [lo, hi] = anchor < at ? [anchor, at] : [at, anchor];
    for (let i = lo; i <= hi && i < displayIds.length; i++) {
      const id = displayIds[i];
      if (!have.has(id)) {
        have.add(id);
        next.push(id);
      }
    }
    return next;
  }
  const id = displayIds[at];
  const found = next.indexOf(id);
  if (found >= 0) next.splice(found, 1);
  else next.push(id);
  return next;
}

interface RowProps {
  rowKey: string;
  track: Track;
  index: number;
  position: number;
  current: boolean;
  playing: boolean;
  selected: boolean;
  rating: number;
  loved: boolean;
  showAlbum: boolean;
  showArtist: boolean;
  showFormat: boolean;
  canPlay: boolean;
  // Under the pointer or holding the focus: only then are the row's buttons drawn (the style sheet
  // shows them only then anyway), which keeps a screenful of rows cheap to draw.
  active: boolean;
  extra: (() => React.ReactNode) | null;
  handlers: RowHandlers;
}

interface RowHandlers {
  play(index: number): void;
  select(position: number, shift: boolean): void;
  rate(track: Track, shown: number, n: number): void;
  love(track: Track, shown: boolean): void;
  menu(track: Track, at: MenuAt): void;
  editTags(track: Track): void;
  point(rowKey: string, on: boolean): void;
  focus(rowKey: string, on: boolean): void;
}

function keepUntilAgreed<V>(set: Map<Id, V>, current: (id: Id) => V | undefined): Map<Id, V> {
  const kept = new Map<Id, V>();
  for (const [id, v] of set) {
    const now = current(id);
    if (now !== undefined && now !== v) kept.set(id, v);
  }
  return kept;
}

const Row = memo(function Row(p: RowProps) {
  countRender("TrackRow");
  const t = p.track;
  const h = p.handlers;
  return (
    <tr
      className={p.current ? "tb-track-row is-current" : "tb-track-row"}
      aria-rowindex={p.position + 2}
      data-track-id={t.id}
      onMouseEnter={() => h.point(p.rowKey, true)}
      onMouseLeave={() => h.point(p.rowKey, false)}
      onFocus={() => h.focus(p.rowKey, true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) h.focus(p.rowKey, false);
      }}
      onDoubleClick={() => p.canPlay && h.play(p.index)}
      onContextMenu={(e) => {
        e.preventDefault();
        h.menu(t, { x: e.clientX, y: e.clientY });
      }}
    >
      <td className="tb-col-num">
        <input
          type="checkbox"
          className="tb-row-select"
          title="Select"
          checked={p.selected}
          onClick={(e) => {
            e.stopPropagation();
            h.select(p.position, e.shiftKey);
          }}
          onDoubleClick={(e) => e.stopPropagation()}
          onChange={() => {}}
        />
        {p.current && p.playing ? (
          <span className="tb-eq tb-eq-bounce" aria-label="Now playing">
            <i />
            <i />
            <i />
          </span>
        ) : p.current ? (
          <span className="tb-track-num-text is-current">
            <PauseIcon size={11} />
          </span>
        ) : (
          <>
            <span className={p.canPlay ? "tb-track-num-text is-playable" : "tb-track-num-text"}>
              {t.track_no ?? p.position + 1}
            </span>
            {p.canPlay && p.active && (
              <button
                type="button"
                className="tb-row-play"
                aria-label={`Play ${t.title}`}
                data-tip="Play"
                onClick={(e) => {
                  e.stopPropagation();
                  h.play(p.index);
                }}
              >
                <PlayIcon size={13} />
              </button>
            )}
          </>
        )}
      </td>
      <td className="tb-track-title-cell" title={t.title}>
        <span className="tb-track-title">{t.title}</span>
      </td>
      {p.showAlbum && <td className="tb-track-meta">{t.album || "—"}</td>}
      {p.showArtist && <td className="tb-track-meta">{t.artist || "—"}</td>}
      {p.showFormat && <td className="tb-track-meta tb-col-format">{formatTrackFormat(t)}</td>}
      <td className="tb-col-dur tb-track-meta">{formatMs(t.duration_ms)}</td>
      <td className="tb-col-actions">{p.active && <RowActions {...p} />}</td>
    </tr>
  );
});

function RowActions(p: RowProps) {
  const t = p.track;
  const h = p.handlers;
  return (
    <div className="tb-row-actions">
      {p.extra?.()}
      <span className="tb-stars" title="Rate">
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            className={n <= p.rating ? "tb-star is-on" : "tb-star"}
            aria-label={`Rate ${n}`}
            data-tip={`Rate ${n} of 5`}
            onClick={(e) => {
              e.stopPropagation();
              h.rate(t, p.rating, n);
            }}
          >
            ★
          </button>
        ))}
      </span>
      <button
        type="button"
        className={p.loved ? "tb-icon-btn tb-loved is-on" : "tb-icon-btn tb-loved"}
        aria-label={p.loved ? "Unlove" : "Love"}
        title="Love"
        onClick={(e) => {
          e.stopPropagation();
          h.love(t, p.loved);
        }}
      >
        <HeartIcon size={14} />
      </button>
      <button
        type="button"
        className="tb-icon-btn"
        aria-label={`Edit tags for ${t.title}`}
        title="Edit tags"
        onClick={(e) => {
          e.stopPropagation();
          h.editTags(t);
        }}
      >
        <EditIcon size={14} />
      </button>
      <button
        type="button"
        className="tb-icon-btn tb-row-more"
        aria-label="Track menu"
        data-tip="More: play next, add to queue, playlists, rename, reveal"
        onClick={(e) => {
          e.stopPropagation();
          const box = e.currentTarget.getBoundingClientRect();
          h.menu(t, { x: box.left, y: box.bottom + 4 });
        }}
      >
        <MoreIcon size={15} />
      </button>
    </div>
  );
}

export function TrackList({
  tracks,
  currentTrackId = null,
  onPlay,
  showAlbum = false,
  showArtist = true,
  showFormat = false,
  sortable = false,
  initialSort = "title",
  order,
  onSort,
  actions,
  emptyMessage = "No tracks",
}: TrackListProps) {
  const { state } = usePlayerState();
  const [sort, setSort] = useState<{ key: SortKey | null; ascending: boolean }>({ key: initialSort, ascending: true });
  // A page that hands the list another kind of list (another tab) opens it in that list's order.
  const [sortOpened, setSortOpened] = useState(initialSort);
  if (sortOpened !== initialSort) {
    setSortOpened(initialSort);
    setSort({ key: initialSort, ascending: true });
  }
  // What this list last set, shown over the caller's values until it is given new tracks.
  const [ratings, setRatings] = useState<Map<Id, number>>(() => new Map());
  const [loved, setLoved] = useState<Map<Id, boolean>>(() => new Map());
  // The ids in the order they were ticked, so bulk actions follow that order; kept across new tracks.
  const [selected, setSelected] = useState<Id[]>([]);
  const anchor = useRef<number | null>(null);
  const [menu, setMenu] = useState<{ track: Track; at: MenuAt } | null>(null);
  const [tagTrack, setTagTrack] = useState<Track | null>(null);
  const [renameTrack, setRenameTrack] = useState<Track | null>(null);
  const [pointed, setPointed] = useState<string | null>(null);
  const [focused, setFocused] = useState<string | null>(null);

  useEffect(() => {
    rememberTracks(tracks);
    // A reload already on its way when the user clicked brings the old value: keep what this list set
    // until the caller's tracks agree with it.
    const byId = new Map(tracks.map((t) => [t.id, t]));
    setRatings((m) => keepUntilAgreed(m, (id) => byId.get(id)?.rating));
    setLoved((m) => keepUntilAgreed(m, (id) => byId.get(id)?.loved));
  }, [tracks]);

  const ordered = Boolean(onSort && order);
  const shownSort = ordered && order ? order : sort;
  const rows = useMemo(
    () =>
      sortable && !ordered && sort.key !== null
        ? sortRows(tracks, sort.key, sort.ascending)
        : tracks.map((track, index) => ({ track, index })),
    [tracks, sortable, sort, ordered],
  );
  const displayIds = useMemo(() => rows.map((r) => r.track.id), [rows]);
  const selectedSet = useMemo(() => new Set(selected), [selected]);

  // The handlers read the latest values through a ref, so the rows' props stay the same between renders.
  const latest = useRef({ onPlay, displayIds });
  latest.current = { onPlay, displayIds };
  const handlers = useMemo<RowHandlers>(
    () => ({
      play: (index) => latest.current.onPlay?.(index),
      select: (position, shift) => {
        // Read now: the updater may run after the anchor has moved on.
        const from = anchor.current;
        const ids = latest.current.displayIds;
        setSelected((s) => nextSelection(s, ids, position, shift, from));
        anchor.current = position;
      },
      rate: (track, shown, n) => {
        const value = n === shown ? 0 : n;
        api.trackSetRating(track.id, value).then(
          () => {
            setRatings((m) => new Map(m).set(track.id, value));
            toast(value === 0 ? "Rating cleared" : `Rated ${value}/5`, "success");
          },
          (e) => toast(errorText(e), "error"),
        );
      },
      love: (track, shown) => {
        api.trackSetLoved(track.id, !shown).then(
          () => setLoved((m) => new Map(m).set(track.id, !shown)),
          (e) => toast(errorText(e), "error"),
        );
      },
      menu: (track, at) => setMenu({ track, at }),
      editTags: (track) => setTagTrack(track),
      point: (key, on) => setPointed((k) => (on ? key : k === key ? null : k)),
      focus: (key, on) => setFocused((k) => (on ? key : k === key ? null : k)),
    }),
    [],
  );

  const clearSelection = useCallback(() => setSelected([]), []);
  const closeMenu = useCallback(() => setMenu(null), []);

  // Only the rows in view and a margin are drawn; spacers of the same height stand for the rest.
  const body = useRef<HTMLTableSectionElement>(null);
  const { span, rowHeight } = useRowWindow(body, rows.length, "tb-track-row");

  if (tracks.length === 0) return <div className="tb-track-empty">{emptyMessage}</div>;

  const header = (key: SortKey, label: string, className?: string) => {
    if (!sortable) return <th className={className}>{label}</th>;
    const on = shownSort.key === key;
    const click = () => {
      const ascending = on ? !shownSort.ascending : true;
      if (ordered) onSort?.(key, ascending);
      else setSort({ key, ascending });
    };
    return (
      <th className={className}>
        <button type="button" className="tb-sort-label" onClick={click}>
          {label}
          <span className={on ? "tb-sort-arrow is-active" : "tb-sort-arrow"}>
            {on && !shownSort.ascending ? "▼" : "▲"}
          </span>
        </button>
      </th>
    );
  };

  const ratingOf = (t: Track) => ratings.get(t.id) ?? t.rating;
  const lovedOf = (t: Track) => loved.get(t.id) ?? t.loved;
  // The menu shows the track as the list has it now: a reload while it is open may have brought the
  // loved mark that this list set, and dropped the list's own copy of it.
  const menuBase = menu ? (tracks.find((t) => t.id === menu.track.id) ?? menu.track) : null;
  const menuTrack = menuBase ? { ...menuBase, loved: lovedOf(menuBase) } : null;
  const columns = 4 + Number(showAlbum) + Number(showArtist) + Number(showFormat);
  const spacer = (key: string, n: number) =>
    n > 0 && (
      <tr key={key} className="tb-row-spacer" aria-hidden="true">
        <td colSpan={columns} style={{ height: n * rowHeight }} />
      </tr>
    );
  const current = currentTrackId !== null;

  return (
    <>
      <div className="tb-table-wrap">
        <table
          className={actions ? "tb-track-table tb-has-extra-actions" : "tb-track-table"}
          aria-rowcount={rows.length + 1}
          data-row-count={rows.length}
        >
          <thead>
            <tr aria-rowindex={1}>
              <th className="tb-col-num">#</th>
              {header("title", "Title")}
              {showAlbum && header("album", "Album")}
              {showArtist && header("artist", "Artist")}
              {showFormat && <th className="tb-col-format">Format</th>}
              {header("duration", "Duration", "tb-col-dur")}
              <th className="tb-col-actions" aria-label="Actions" />
            </tr>
          </thead>
          <tbody ref={body}>
            {spacer("above", span.from)}
            {rows.slice(span.from, span.to).map(({ track, index }, k) => {
              const key = `${track.id}:${index}`;
              const active = key === pointed || key === focused;
              return (
                <Row
                  key={key}
                  rowKey={key}
                  track={track}
                  index={index}
                  position={span.from + k}
                  current={current && track.id === currentTrackId}
                  playing={current && track.id === currentTrackId && state === "playing"}
                  selected={selectedSet.has(track.id)}
                  rating={ratingOf(track)}
                  loved={lovedOf(track)}
                  showAlbum={showAlbum}
                  showArtist={showArtist}
                  showFormat={showFormat}
                  canPlay={Boolean(onPlay)}
                  active={active}
                  extra={active && actions ? () => actions(track, span.from + k) : null}
                  handlers={handlers}
                />
              );
            })}
            {spacer("below", rows.length - span.to)}
          </tbody>
        </table>
      </div>
      {selected.length > 0 && <BulkActionBar selected={selected} onClear={clearSelection} onChanged={clearSelection} />}
      {menu && menuTrack && (
        <TrackMenu
          menu={{ track: menuTrack, at: menu.at }}
          onClose={closeMenu}
          onRename={(t) => setRenameTrack(t)}
          onLoved={(id, value) => setLoved((m) => new Map(m).set(id, value))}
        />
      )}
      {tagTrack && (
        <TagEditorDialog trackId={tagTrack.id} trackTitle={tagTrack.title} onClose={() => setTagTrack(null)} />
      )}
      {renameTrack && (
        <RenameDialog
          kind="track"
          id={renameTrack.id}
          currentName={renameTrack.title}
          onClose={() => setRenameTrack(null)}
        />
      )}
    </>
  );
}
