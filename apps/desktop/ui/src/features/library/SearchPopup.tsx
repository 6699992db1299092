// The quick search over any page: recent searches while the text is short, matching tracks and albums
// as the user types, and actions that play the matches or open the full searches.
import { useEffect, useRef, useState } from "react";
import { AlbumArt } from "../../components/AlbumArt";
import { formatMs, formatNumber } from "../../components/format";
import { PlayIcon, SearchIcon } from "../../components/icons";
import { useEscape } from "../../components/useEscape";
import { useNewest } from "../../components/useLoaded";
import { api, type Id, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { usePlayerActions } from "../../shell/state/player";
import { albumsOf } from "./searchRows";

const WAIT_MS = 150;

/** The play-all action's text for the number of tracks the text matches. */
export function playAllLabel(n: number): string {
  return `Play all ${formatNumber(n)} match${n === 1 ? "" : "es"}`;
}

interface AlbumRow {
  title: string;
  artist: string | null;
  art_path: string | null;
}

type Action = "play" | "library" | "soulseek";

export function SearchPopup({ open, onClose, navigate }: { open: boolean; onClose: () => void; navigate: Navigate }) {
  const { playQueue } = usePlayerActions();
  const [text, setText] = useState("");
  const [tracks, setTracks] = useState<Track[]>([]);
  // How many tracks the text matches in all: the action counts and plays every one, not the 10 rows.
  const [matches, setMatches] = useState(0);
  const [albums, setAlbums] = useState<AlbumRow[]>([]);
  const [selection, setSelection] = useState(0);
  const [recent, setRecent] = useState<{ id: Id; query: string }[]>([]);
  const field = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const q = text.trim();
  // The text the shown rows belong to: an answer for any other text is dropped.
  const shown = useNewest([q, open]);

  useEscape(onClose, open);

  useEffect(() => {
    if (!open) return;
    setText("");
    setTracks([]);
    setMatches(0);
    setAlbums([]);
    setSelection(0);
    setRecent([]);
    let live = true;
    api.searchHistory(8).then(
      (list) => live && setRecent(list.map((s) => ({ id: s.id, query: s.query }))),
      () => {},
    );
    const focus = setTimeout(() => field.current?.focus(), 30);
    return () => {
      live = false;
      clearTimeout(focus);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    if (q.length < 2) {
      setTracks([]);
      setMatches(0);
      setAlbums([]);
      return;
    }
    const fresh = shown.begin();
    const timer = setTimeout(() => {
      api.searchAdvanced(q, 40).then(
        (r) => {
          if (!fresh()) return;
          setTracks(r.slice(0, 10));
          setMatches(r.length);
          // Past the 40 asked for, the true number comes from a count of its own.
          if (r.length >= 40)
            api.searchAdvancedCount(q).then(
              (n) => fresh() && setMatches(Math.max(n, r.length)),
              () => {},
            );
          setAlbums(
            albumsOf(r)
              .slice(0, 5)
              .map((t) => ({ title: t.album ?? "", artist: t.album_artist ?? t.artist, art_path: t.art_path })),
          );
        },
        () => {
          if (!fresh()) return;
          setTracks([]);
          setMatches(0);
          setAlbums([]);
        },
      );
    }, WAIT_MS);
    return () => clearTimeout(timer);
  }, [q, open]);

  // The row the arrow keys reach is brought into the list's view.
  useEffect(() => {
    box.current?.querySelector(".is-selected")?.scrollIntoView?.({ block: "nearest" });
  }, [selection, tracks, albums]);

  if (!open) return null;

  const actions: { kind: Action; label: string }[] = [
    ...(tracks.length > 0 ? [{ kind: "play" as const, label: playAllLabel(Math.max(matches, tracks.length)) }] : []),
    { kind: "library", label: "See all in library" },
    { kind: "soulseek", label: "Search Soulseek" },
  ];
  const total = Math.max(1, tracks.length + albums.length + actions.length);

  // Plays every track the action counts, from the advanced search the rows came from, field terms and
  // all (a plain search would find nothing for "format:flac").
  const playAll = () => {
    if (q.length < 2 || tracks.length === 0) return;
    const n = Math.max(matches, tracks.length);
    onClose();
    (n > tracks.length ? api.searchAdvanced(q, n) : Promise.resolve(tracks)).then(
      (all) => {
        if (all.length > 0)
          void playQueue(
            all.map((t) => t.id),
            null,
          );
      },
      () => {},
    );
  };

  const playTrack = (t: Track) => {
    onClose();
    void playQueue([t.id], null);
  };
  const openAlbum = (a: AlbumRow) => {
    onClose();
    navigate({ name: "search", query: a.title });
  };
  const runAction = (a: Action) => {
    if (a === "play") playAll();
    else if (a === "library") {
      onClose();
      navigate({ name: "search", query: q });
    } else {
      onClose();
      navigate({ name: "soulseek", query: q });
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelection((s) => (s + 1) % total);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelection((s) => (s - 1 + total) % total);
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (q.length < 2) {
        onClose();
        return;
      }
      if (selection < tracks.length) playTrack(tracks[selection]);
      else if (selection < tracks.length + albums.length) openAlbum(albums[selection - tracks.length]);
      else if (selection < tracks.length + albums.length + actions.length)
        runAction(actions[selection - tracks.length - albums.length].kind);
      else playAll();
    }
  };

  const cls = (base: string, at: number) => (at === selection ? `${base} is-selected` : base);

  return (
    <div className="tb-search-popup-root" role="dialog" aria-label="Search">
      <div className="tb-search-popup-backdrop" onClick={onClose} />
      <div className="tb-search-popup" ref={box}>
        <div className="tb-search-popup-inputrow">
          <SearchIcon size={24} className="tb-search-popup-icon" />
          <input
            ref={field}
            className="tb-search-popup-input"
            placeholder="Search your library…"
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setSelection(0);
            }}
            onKeyDown={onKey}
          />
        </div>
        {q.length < 2 && recent.length > 0 && (
          <div className="tb-search-popup-results">
            <div className="tb-search-popup-section">Recent searches</div>
            {recent.map((r, i) => (
              <button
                key={r.id}
                type="button"
                className={cls("tb-search-popup-action", i)}
                onMouseEnter={() => setSelection(i)}
                onClick={() => {
                  setText(r.query);
                  setSelection(0);
                }}
              >
                <SearchIcon size={13} /> {r.query}
              </button>
            ))}
          </div>
        )}
        {q.length >= 2 && (
          <div className="tb-search-popup-results">
            {tracks.map((t, i) => (
              <button
                key={`t${t.id}:${i}`}
                type="button"
                className={cls("tb-search-popup-row", i)}
                onMouseEnter={() => setSelection(i)}
                onClick={() => playTrack(t)}
              >
                <AlbumArt path={t.art_path} alt="" className="tb-search-popup-art" />
                <span className="tb-search-popup-main">
                  <span className="tb-search-popup-title">{t.title}</span>
                  <span className="tb-search-popup-sub">
                    {t.artist || "Unknown artist"}
                    {t.album ? ` · ${t.album}` : ""}
                  </span>
                </span>
                <span className="tb-search-popup-meta">{formatMs(t.duration_ms)}</span>
              </button>
            ))}
            {albums.length > 0 && <div className="tb-search-popup-section">Albums</div>}
            {albums.map((a, j) => {
              const at = tracks.length + j;
              return (
                <button
                  key={`a${j}`}
                  type="button"
                  className={cls("tb-search-popup-row", at)}
                  onMouseEnter={() => setSelection(at)}
                  onClick={() => openAlbum(a)}
                >
                  <AlbumArt path={a.art_path} alt="" className="tb-search-popup-art" />
                  <span className="tb-search-popup-main">
                    <span className="tb-search-popup-title">{a.title}</span>
                    <span className="tb-search-popup-sub">{a.artist || "Unknown artist"}</span>
                  </span>
                </button>
              );
            })}
            {tracks.length === 0 && albums.length === 0 && (
              <div className="tb-search-popup-empty">No matches for “{q}”.</div>
            )}
            {actions.map((a, k) => {
              const at = tracks.length + albums.length + k;
              return (
                <button
                  key={a.kind}
                  type="button"
                  className={cls("tb-search-popup-action", at)}
                  onMouseEnter={() => setSelection(at)}
                  onClick={() => runAction(a.kind)}
                >
                  <PlayIcon size={13} /> {a.label}
                </button>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
