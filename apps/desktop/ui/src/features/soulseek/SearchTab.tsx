// The Search tab: a network search as a sortable, filterable table of files, seen as every file, as
// releases with their best copy, or as full albums offered by one user; downloads from any of them.
import { useEffect, useMemo, useRef, useState } from "react";
import { visibleControls } from "../../components/strangerText";
import { toggled } from "../../components/toggled";
import { formatBytes, formatNumber, formatTime, plural } from "../../components/format";
import {
  CheckCircleIcon,
  ChevronRightIcon,
  CloseIcon,
  DownloadIcon,
  HeartIcon,
  MusicIcon,
  NextIcon,
  SearchIcon,
  SendIcon,
  StarIcon,
  TrashIcon,
} from "../../components/icons";
import { useRowWindow } from "../../components/rowWindow";
import { FilterChips } from "../../components/TabRow";
import { TransferButton } from "../../components/transfers";
import {
  api,
  EVENTS,
  toast,
  useBackendEvent,
  type DownloadRequest,
  type SavedSearch,
  type SearchProgress,
} from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useChat } from "../../shell/state/chat";
import { useSlsk } from "../../shell/state/slsk";
import {
  flattenResults,
  formatFilters,
  groupByRelease,
  groupFullAlbums,
  matchesFormatFilter,
  rowKey,
  sortRows,
  titleArtistFromName,
  type FormatFilter,
  type FullAlbum,
  type ReleaseGroup,
  type ResultRow,
  type SortKey,
} from "./resultRules";
import { LEGAL_KEY, legalNotice, SortableHeader, userCellMenu, type OnUserMenu } from "./common";
import { WishlistEntryDialog } from "./WishlistTab";
import { AlbumGrid } from "./AlbumGrid";

type View = "list" | "groups" | "albums";

const MessageButton = ({ user, tip, onChat }: { user: string; tip?: string; onChat: (user: string) => void }) => (
  <TransferButton label={`Message ${user}`} icon={<SendIcon size={13} />} tip={tip} onClick={() => onChat(user)} />
);

// A release's heart says what watching does; an album card's is plain.
const WatchButton = ({ what, onWatch }: { what: "release" | "album"; onWatch: () => void }) => (
  <TransferButton
    label={`Watch for this ${what}`}
    title={`Watch for this ${what} (auto-download)`}
    tip={what === "release" ? "Add to your wishlist — Tambrel grabs the best copy automatically" : undefined}
    icon={<HeartIcon size={13} />}
    onClick={onWatch}
  />
);

const VIEWS: readonly (readonly [View, string, string])[] = [
  ["list", "List", "Every file as its own row"],
  ["groups", "Releases", "Group files by release with expandable contents"],
  ["albums", "Full albums", "Only complete albums, shown as cards with contents and one-click album download"],
];
type TableItem = { kind: "file"; row: ResultRow; member: boolean } | { kind: "group"; group: ReleaseGroup };
const FIRST_LIMIT = 200;

// Search keys come from one counter for the life of the page, so a new tab never reuses the key of a
// search another tab still runs.
let searchCounter = 0;

const asRequest = (r: ResultRow): DownloadRequest => ({ filename: r.filename, size: r.size });
const lastSeparator = (path: string) => Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
// Names as peers wrote them, with any direction control shown as a mark.
const leaf = (path: string) => visibleControls(path.slice(lastSeparator(path) + 1));
// The folders of a remote path with the separator that ends them: the file row's first line.
const folder = (path: string) => visibleControls(path.slice(0, lastSeparator(path) + 1));
// A full album's meta line; a narrow card cuts it, its tooltip keeps it whole.
const albumMeta = (a: FullAlbum) =>
  `${plural(a.files.length, "track")} · best ${a.best.bitrate ? `${a.best.bitrate} kbps` : "?"} · ${formatBytes(a.totalSize)}${a.best.has_free_slot ? "" : " · no free slot"}`;
const kbps = (n: number | null) => (n ? `${n} kbps` : "—");
const length = (n: number | null) => (n ? formatTime(n) : "—");

// Only the rows in view and a margin are drawn, so ten thousand results cost what a screenful costs.
function WindowedBody({ items, render }: { items: TableItem[]; render: (item: TableItem) => React.ReactNode }) {
  const body = useRef<HTMLTableSectionElement>(null);
  const { span, rowHeight } = useRowWindow(body, items.length, "tb-track-row");
  const spacer = (key: string, n: number) =>
    n > 0 && (
      <tr key={key} className="tb-row-spacer" aria-hidden="true">
        <td colSpan={8} style={{ height: n * rowHeight }} />
      </tr>
    );
  return (
    <tbody ref={body}>
      {spacer("above", span.from)}
      {items.slice(span.from, span.to).map(render)}
      {spacer("below", items.length - span.to)}
    </tbody>
  );
}

function InLibrary() {
  return (
    <span className="tb-slsk-inlib" title="Already in your library">
      <CheckCircleIcon size={12} /> In library
    </span>
  );
}

export function SoulseekSearchTab({
  navigate,
  initialQuery,
  onUserMenu,
}: {
  navigate: Navigate;
  initialQuery?: string;
  onUserMenu: OnUserMenu;
}) {
  const { status, searching, search, cancelSearch, download, downloadNext, checkInLibrary } = useSlsk();
  const { openPeer } = useChat();
  const [text, setText] = useState("");
  const [filter, setFilter] = useState<FormatFilter>("any");
  const [rows, setRows] = useState<ResultRow[]>([]);
  const [searched, setSearched] = useState(false);
  const [inLibrary, setInLibrary] = useState<ReadonlySet<string>>(new Set());
  const [sortKey, setSortKey] = useState<SortKey>("filename");
  const [sortDir, setSortDir] = useState<1 | -1>(1);
  const [view, setView] = useState<View>("list");
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [openAlbum, setOpenAlbum] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [recent, setRecent] = useState<SavedSearch[]>([]);
  const [saved, setSaved] = useState<SavedSearch[]>([]);
  // What the daemon has heard of the running search; its responses come once it has ended it.
  const [heard, setHeard] = useState<SearchProgress | null>(null);
  useBackendEvent(EVENTS.searchProgress, (p) => setHeard(p));
  const [known, setKnown] = useState<Map<string, number>>(new Map());
  const [prefill, setPrefill] = useState<{ title: string; artist: string | null } | null>(null);
  const [dismissed, setDismissed] = useState(() => localStorage.getItem(LEGAL_KEY) === "1");
  const limit = useRef(FIRST_LIMIT);
  const latestKey = useRef<string | null>(null);
  const lastRouteQuery = useRef<string | null>(null);
  const live = useRef(true);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const reloadLists = () => {
    api.searchHistory(8).then(
      (l) => live.current && setRecent(l),
      () => live.current && setRecent([]),
    );
    api.searchSaved().then(
      (l) => live.current && setSaved(l),
      () => live.current && setSaved([]),
    );
  };

  useEffect(() => {
    reloadLists();
    api.slskKnownPeers().then(
      (list) => live.current && setKnown(new Map(list.map((p) => [p.username, p.downloads]))),
      () => {},
    );
  }, []);

  const run = async (q?: string) => {
    const query = (q ?? text).trim();
    if (query.length < 2) return;
    if (q !== undefined) setText(q);
    const key = `ui-${++searchCounter}`;
    latestKey.current = key;
    const answer = await search(query, limit.current, key);
    if (!live.current) return;
    const all = flattenResults(answer);
    const seen = new Set<string>();
    const fresh = all.filter((r) => {
      const k = rowKey(r);
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    const listed = rowsRef.current;
    let next: ResultRow[];
    if (limit.current > FIRST_LIMIT && listed.length > 0) {
      const have = new Set(listed.map(rowKey));
      next = [...listed, ...fresh.filter((r) => !have.has(rowKey(r)))];
    } else next = fresh;
    rowsRef.current = next;
    setRows(next);
    setSearched(true);
    setInLibrary(new Set());
    setSelection(new Set());
    setExpanded(new Set());
    const marks = await checkInLibrary(all.map((r) => ({ ...titleArtistFromName(r.filename) })));
    if (live.current) setInLibrary(new Set(all.filter((_, i) => marks[i]).map(rowKey)));
    reloadLists();
  };

  // The route's query runs once per tab, as soon as the daemon runs.
  useEffect(() => {
    if (!initialQuery || !status.running || initialQuery === lastRouteQuery.current) return;
    lastRouteQuery.current = initialQuery;
    void run(initialQuery);
  }, [initialQuery, status.running]);

  const visible = useMemo(
    () =>
      sortRows(
        rows.filter((r) => matchesFormatFilter(r, filter)),
        sortKey,
        sortDir,
      ),
    [rows, filter, sortKey, sortDir],
  );
  const groups = useMemo(() => (view === "groups" ? groupByRelease(visible) : []), [visible, view]);
  const albums = useMemo(() => (view === "albums" ? groupFullAlbums(visible) : []), [visible, view]);
  // What the table draws, in order: file rows, or group rows each followed by its files while open.
  const items = useMemo<TableItem[]>(() => {
    if (view === "list") return visible.map((row) => ({ kind: "file", row, member: false }));
    if (view !== "groups") return [];
    return groups.flatMap((group): TableItem[] => [
      { kind: "group", group },
      ...(expanded.has(group.key) ? group.files.map((row) => ({ kind: "file" as const, row, member: true })) : []),
    ]);
  }, [view, visible, groups, expanded]);
  const trimmed = text.trim();
  const isSaved = saved.some((s) => s.query.toLowerCase() === trimmed.toLowerCase());
  const allSelected = visible.length > 0 && visible.every((r) => selection.has(rowKey(r)));

  const setSort = (k: string) => {
    if (k === sortKey) setSortDir((d) => (d === 1 ? -1 : 1));
    else {
      setSortKey(k as SortKey);
      setSortDir(1);
    }
  };

  const toggleSaved = async () => {
    if (trimmed === "") return;
    const same = (s: SavedSearch) => s.query.toLowerCase() === trimmed.toLowerCase();
    if (isSaved) {
      const hit = saved.find(same);
      if (hit) await api.searchSetSaved(hit.id, false).catch(() => {});
      reloadLists();
      return;
    }
    const hit = recent.find(same);
    if (!hit) {
      toast("Search once first — then it can be saved", "info");
      return;
    }
    await api.searchSetSaved(hit.id, true).catch(() => {});
    reloadLists();
  };

  const downloadSelected = async () => {
    const byUser = new Map<string, DownloadRequest[]>();
    for (const r of visible) {
      if (!selection.has(rowKey(r))) continue;
      byUser.set(r.username, [...(byUser.get(r.username) ?? []), asRequest(r)]);
    }
    for (const [user, files] of byUser) await download(user, files);
    setSelection(new Set());
  };

  const toggleSelect = (k: string) => setSelection((s) => toggled(s, k));

  const chat = (user: string) => {
    void openPeer(user);
    navigate({ name: "chat" });
  };

  const fileRow = (r: ResultRow, member = false) => {
    const k = rowKey(r);
    const count = known.get(r.username);
    return (
      <tr key={k} className={member ? "tb-track-row tb-group-member" : "tb-track-row"}>
        <td className="tb-slsk-check">
          <input
            type="checkbox"
            aria-label={`Select ${r.filename}`}
            checked={selection.has(k)}
            onChange={() => toggleSelect(k)}
          />
        </td>
        <td className="tb-slsk-file" title={visibleControls(r.filename)}>
          <div className="tb-slsk-file-lines">
            <span className="tb-slsk-filename">
              {folder(r.filename) && <span className="tb-slsk-folder">{folder(r.filename)}</span>}
              <span className="tb-slsk-leaf">{leaf(r.filename)}</span>
            </span>
            {inLibrary.has(k) && <InLibrary />}
          </div>
        </td>
        <td className="tb-num">{formatBytes(r.size)}</td>
        <td>{kbps(r.bitrate)}</td>
        <td>{length(r.length)}</td>
        <td
          className="tb-slsk-user"
          title="Right-click for actions"
          onContextMenu={userCellMenu(onUserMenu, r.username)}
        >
          {visibleControls(r.username)}
          {count !== undefined && (
            <span
              className="tb-peer-known"
              title={`Downloaded from ${r.username} ${count} time${count === 1 ? "" : "s"} before`}
            >
              ✓ known
            </span>
          )}
        </td>
        <td>{formatBytes(r.upload_speed)}/s</td>
        <td className="tb-slsk-actions">
          <MessageButton user={r.username} tip={`Chat with ${r.username}`} onChat={chat} />
          <WatchButton what="release" onWatch={() => setPrefill(titleArtistFromName(r.filename))} />
          <button
            type="button"
            className="tb-btn tb-btn-ghost tb-btn-sm"
            title={r.has_free_slot ? "Download" : "User has no free slot"}
            onClick={() => void download(r.username, [asRequest(r)])}
          >
            <DownloadIcon size={12} /> Download
          </button>
          <button
            type="button"
            className="tb-icon-btn"
            title="Download and play next when finished"
            data-tip="Download, then play next automatically"
            aria-label="Download and play next"
            onClick={() => void downloadNext(r.username, asRequest(r))}
          >
            <NextIcon size={13} />
          </button>
        </td>
      </tr>
    );
  };

  const table = () => (
    <table className="tb-track-table tb-slsk-table tb-slsk-results" data-row-count={items.length}>
      <thead>
        <tr>
          <th className="tb-slsk-check">
            <input
              type="checkbox"
              aria-label="Select all"
              checked={allSelected}
              onChange={() => setSelection(allSelected ? new Set() : new Set(visible.map(rowKey)))}
            />
          </th>
          <SortableHeader label="File" k="filename" sortKey={sortKey} sortDir={sortDir} setSort={setSort} />
          <SortableHeader
            label="Size"
            k="size"
            sortKey={sortKey}
            sortDir={sortDir}
            setSort={setSort}
            className="tb-num"
          />
          <SortableHeader label="Bitrate" k="bitrate" sortKey={sortKey} sortDir={sortDir} setSort={setSort} />
          <SortableHeader label="Length" k="length" sortKey={sortKey} sortDir={sortDir} setSort={setSort} />
          <SortableHeader label="User" k="username" sortKey={sortKey} sortDir={sortDir} setSort={setSort} />
          <SortableHeader label="Speed" k="speed" sortKey={sortKey} sortDir={sortDir} setSort={setSort} />
          <th />
        </tr>
      </thead>
      <WindowedBody
        items={items}
        render={(item) => (item.kind === "group" ? groupRow(item.group) : fileRow(item.row, item.member))}
      />
    </table>
  );

  const groupRow = (g: ReleaseGroup) => {
    const open = expanded.has(g.key);
    return (
      <tr key={`g:${g.key}`} className="tb-track-row tb-group-row">
        <td />
        <td colSpan={5}>
          <button type="button" className="tb-group-toggle" onClick={() => setExpanded((s) => toggled(s, g.key))}>
            <span className={open ? "tb-group-chevron is-open" : "tb-group-chevron"}>
              <ChevronRightIcon size={13} />
            </span>
            <span className="tb-group-title">
              {g.title}
              {g.artist ? ` — ${g.artist}` : ""}
            </span>
            <span className="tb-group-meta">
              {plural(g.files.length, "file")} · best {g.best.bitrate ? `${g.best.bitrate} kbps` : "?"} ·{" "}
              {formatBytes(g.totalSize)}
            </span>
          </button>
        </td>
        <td />
        <td className="tb-slsk-actions">
          <MessageButton user={g.best.username} onChat={chat} />
          <WatchButton what="release" onWatch={() => setPrefill({ title: g.title, artist: g.artist })} />
          <button
            type="button"
            className="tb-btn tb-btn-ghost tb-btn-sm"
            title="Download the best copy"
            data-tip="Download only the highest-quality copy"
            onClick={() => void download(g.best.username, [asRequest(g.best)])}
          >
            <DownloadIcon size={12} /> Download best
          </button>
        </td>
      </tr>
    );
  };

  const albumCard = (a: FullAlbum) => {
    const open = openAlbum === a.key;
    const toggle = () => setOpenAlbum(open ? null : a.key);
    const all = () => void download(a.username, a.files.map(asRequest));
    return (
      <div key={a.key} className={open ? "tb-search-album is-open" : "tb-search-album"}>
        <div className="tb-search-album-main">
          <button type="button" className="tb-search-album-sleeve" title="Show contents" onClick={toggle}>
            <MusicIcon size={26} />
          </button>
          <div className="tb-search-album-info">
            <button type="button" className="tb-search-album-title" title={a.title} onClick={toggle}>
              {a.title}
            </button>
            <div className="tb-search-album-artist">
              {a.artist ?? "Unknown artist"} · {visibleControls(a.username)}
            </div>
            <div className="tb-search-album-meta" title={albumMeta(a)}>
              {albumMeta(a)}
            </div>
          </div>
          <div className="tb-search-album-actions">
            <button
              type="button"
              className="tb-btn tb-btn-primary tb-btn-sm"
              title="Download every track from this user"
              onClick={all}
            >
              <DownloadIcon size={12} /> Download album
            </button>
            <button
              type="button"
              className="tb-btn tb-btn-ghost tb-btn-sm"
              title="Show the track contents"
              onClick={toggle}
            >
              Contents
            </button>
            <WatchButton what="album" onWatch={() => setPrefill({ title: a.title, artist: a.artist })} />
            <MessageButton user={a.username} onChat={chat} />
          </div>
        </div>
        {open && (
          <div className="tb-search-album-contents">
            <div className="tb-search-album-head">
              <span className="tb-search-album-head-title">
                {a.title}
                {a.artist ? ` — ${a.artist}` : ""}
              </span>
              <button type="button" className="tb-btn tb-btn-primary tb-btn-sm" onClick={all}>
                <DownloadIcon size={12} /> Download album ({a.files.length})
              </button>
              <button
                type="button"
                className="tb-btn tb-btn-ghost tb-btn-sm"
                title="Download only the best copy"
                onClick={() => void download(a.username, [asRequest(a.best)])}
              >
                Best only
              </button>
              <button
                type="button"
                className="tb-icon-btn"
                aria-label="Close contents"
                onClick={() => setOpenAlbum(null)}
              >
                <CloseIcon size={12} />
              </button>
            </div>
            <table className="tb-track-table tb-slsk-table">
              <thead>
                <tr>
                  <th>Track</th>
                  <th className="tb-num">Size</th>
                  <th>Bitrate</th>
                  <th>Length</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {a.files.map((f) => (
                  <tr key={rowKey(f)} className="tb-track-row">
                    <td title={f.filename}>
                      {leaf(f.filename)}
                      {inLibrary.has(rowKey(f)) && <InLibrary />}
                    </td>
                    <td className="tb-num">{formatBytes(f.size)}</td>
                    <td>{kbps(f.bitrate)}</td>
                    <td>{length(f.length)}</td>
                    <td>
                      <button
                        type="button"
                        className="tb-btn tb-btn-ghost tb-btn-sm"
                        title="Download this track"
                        onClick={() => void download(f.username, [asRequest(f)])}
                      >
                        <DownloadIcon size={12} />
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </div>
    );
  };

  const countLine = () => {
    if (view === "albums") return `${plural(albums.length, "full album")}${filter !== "any" ? " (filtered)" : ""}`;
    const base = plural(visible.length, "result");
    return filter !== "any" && rows.length !== visible.length ? `${base} (${formatNumber(rows.length)} total)` : base;
  };

  return (
    <div className="tb-slsk-panel">
      <div className="tb-slsk-searchrow">
        <div className="tb-slsk-searchbox">
          <SearchIcon size={15} />
          <input
            className="tb-input"
            aria-label="Search Soulseek"
            placeholder="Search Soulseek — artist, album, song"
            disabled={!status.running}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void run();
            }}
          />
        </div>
        <button
          type="button"
          className="tb-btn tb-btn-primary"
          disabled={!status.running || searching || trimmed.length < 2}
          onClick={() => void run()}
        >
          {searching ? "Searching…" : "Search"}
        </button>
        {searching && (
          <button
            type="button"
            className="tb-btn tb-btn-ghost"
            onClick={() => latestKey.current && void cancelSearch(latestKey.current)}
          >
            Stop
          </button>
        )}
        {searching && heard && heard.searchKey === latestKey.current && (
          <span className="tb-slsk-heard" role="status">
            {plural(heard.responses, "peer")} answered so far
          </span>
        )}
        <button
          type="button"
          className={isSaved ? "tb-icon-btn tb-star-active" : "tb-icon-btn"}
          title={isSaved ? "Unsave this search" : "Save this search"}
          aria-label={isSaved ? "Unsave this search" : "Save this search"}
          disabled={trimmed === ""}
          onClick={() => void toggleSaved()}
        >
          <StarIcon size={16} fill={isSaved ? "currentColor" : "none"} />
        </button>
      </div>
      {(recent.length > 0 || saved.length > 0) && (
        <div className="tb-search-history-row">
          {recent.length > 0 && (
            <>
              <select
                className="tb-select"
                aria-label="Recent searches"
                value=""
                onChange={(e) => {
                  if (e.target.value) void run(e.target.value);
                }}
              >
                <option value="">Recent searches…</option>
                {recent.map((r) => (
                  <option key={r.id} value={r.query}>
                    {r.query}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="tb-icon-btn"
                title="Clear search history"
                aria-label="Clear search history"
                onClick={() => void api.searchClearHistory().then(reloadLists, reloadLists)}
              >
                <TrashIcon size={13} />
              </button>
            </>
          )}
          {saved.map((s) => (
            <span key={s.id} className="tb-saved-chip">
              <button type="button" onClick={() => void run(s.query)}>
                ★ {s.query}
              </button>
              <button
                type="button"
                className="tb-saved-chip-x"
                aria-label={`Remove saved search ${s.query}`}
                onClick={() => void api.searchSetSaved(s.id, false).then(reloadLists, reloadLists)}
              >
                <CloseIcon size={10} />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="tb-slsk-chiprow">
        <FilterChips choices={formatFilters} chosen={filter} onChoose={setFilter} />
        <span className="tb-spacer" />
        <FilterChips
          choices={VIEWS}
          chosen={view}
          onChoose={(v) => {
            setView(v);
            setOpenAlbum(null);
          }}
        />
      </div>
      {!dismissed && (
        <p className="tb-slsk-notice">
          {legalNotice}{" "}
          <button
            type="button"
            className="tb-notice-x"
            aria-label="Dismiss"
            onClick={() => {
              localStorage.setItem(LEGAL_KEY, "1");
              setDismissed(true);
            }}
          >
            <CloseIcon size={11} />
          </button>
        </p>
      )}
      {/* The count with Load more at its right; a selection's bar on the line below. */}
      <div className="tb-slsk-resultbar">
        {searched && <div className="tb-slsk-count">{countLine()}</div>}
        {selection.size > 0 && (
          <div className="tb-slsk-bulkbar">
            <span>{plural(selection.size, "file")} selected</span>
            <button type="button" className="tb-btn tb-btn-primary tb-btn-sm" onClick={() => void downloadSelected()}>
              <DownloadIcon size={12} /> Download selected
            </button>
            <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => setSelection(new Set())}>
              Clear
            </button>
          </div>
        )}
        {searched && visible.length > 0 && (
          <div className="tb-load-more">
            <button
              type="button"
              className="tb-btn tb-btn-ghost tb-btn-sm"
              disabled={searching}
              onClick={() => {
                limit.current += FIRST_LIMIT;
                void run();
              }}
            >
              Load more results ({limit.current} shown)
            </button>
          </div>
        )}
      </div>
      {view === "albums"
        ? searched &&
          (albums.length > 0 ? (
            <AlbumGrid albums={albums} openKey={openAlbum} render={albumCard} />
          ) : (
            <div className="tb-track-empty">
              No full albums in these results — try a broader search or switch to Releases view.
            </div>
          ))
        : visible.length > 0
          ? table()
          : searched && <div className="tb-track-empty">No results — try a different search.</div>}
      {prefill && <WishlistEntryDialog initial={prefill} onClose={() => setPrefill(null)} />}
    </div>
  );
}
