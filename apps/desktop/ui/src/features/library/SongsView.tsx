// Every song, 500 at a time in the order of the chosen column over the whole library, and the loved,
// top-rated, recently played and recently added lists.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { MusicIcon } from "../../components/icons";
import { TabRow } from "../../components/TabRow";
import { TrackList, type SortKey } from "../../components/TrackList";
import { useNewest } from "../../components/useLoaded";
import { api, type Track } from "../../shell/bridge";
import { withEdited } from "../../components/withEdited";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export const SONGS_PAGE = 500;

type Tab = "all" | "loved" | "top" | "recent" | "added";
const TABS: [Tab, string][] = [
  ["all", "All"],
  ["loved", "Loved"],
  ["top", "Top rated"],
  ["recent", "Recently played"],
  ["added", "Recently added"],
];

// Lists whose order is what they show (newest played, newest added, best rated first) open in it.
const OWN_ORDER = new Set<Tab>(["recent", "added", "top"]);

/** The order of the whole library the "All" tab shows, a header's key and its direction. */
export interface SongsOrder {
  key: SortKey;
  ascending: boolean;
}
const FIRST_ORDER: SongsOrder = { key: "title", ascending: true };

function load(tab: Tab, order: SongsOrder): Promise<Track[]> {
  switch (tab) {
    case "all":
      return api.allTracksPaged(0, SONGS_PAGE, order.key, !order.ascending);
    case "loved":
      return api.lovedTracks(SONGS_PAGE);
    case "top":
      return api.topRated(SONGS_PAGE);
    case "recent":
      return api.recentlyPlayed(SONGS_PAGE);
    case "added":
      return api.recentlyAdded(SONGS_PAGE);
  }
}

export function SongsView() {
  const { version, editedSince, addFolders, scan } = useLibrary();
  const player = usePlayerState();
  const [tab, setTab] = useState<Tab>("all");
  const [order, setOrder] = useState<SongsOrder>(FIRST_ORDER);
  const [list, setList] = useState<Track[] | null>(null);
  const [page, setPage] = useState(0);
  const [more, setMore] = useState(false);
  const newest = useNewest();

  // The page opens, changes tab or order, or the library changed: the first page is read again. An edit
  // that sent its rows (a tag save) only puts those rows in place, wherever the list is scrolled.
  const shown = useRef<{ tab: Tab; order: SongsOrder; version: number } | null>(null);
  useEffect(() => {
    const before = shown.current;
    shown.current = { tab, order, version };
    if (before && before.tab === tab && before.order === order) {
      const edited = editedSince(before.version);
      if (edited) {
        setList((l) => (l ? withEdited(l, edited) : l));
        return;
      }
    }
    const fresh = newest.begin();
    load(tab, order).then(
      (tracks) => {
        if (!fresh()) return;
        setList(tracks);
        setPage(0);
        setMore(tab === "all" && tracks.length === SONGS_PAGE);
      },
      () => {},
    );
  }, [tab, order, version, editedSince, newest]);

  const loadMore = () => {
    const fresh = newest.still();
    api.allTracksPaged((page + 1) * SONGS_PAGE, SONGS_PAGE, order.key, !order.ascending).then(
      (tracks) => {
        if (!fresh()) return;
        setList((l) => [...(l ?? []), ...tracks]);
        setPage((p) => p + 1);
        setMore(tracks.length === SONGS_PAGE);
      },
      () => {},
    );
  };

  const rows = list ?? [];
  const ids = useMemo(() => rows.map((t) => t.id), [rows]);
  const onSort = useCallback((key: SortKey, ascending: boolean) => setOrder({ key, ascending }), []);

  if (tab === "all" && list !== null && list.length === 0) {
    // A first scan on its way will bring the songs: the page says so rather than that there are none.
    if (scan.active)
      return (
        <EmptyState
          icon={<MusicIcon size={44} />}
          title="Scanning your music…"
          subtitle="Songs appear here once the scan has found them."
        />
      );
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="No songs yet"
        subtitle="Songs appear here once you scan a music folder."
        actionLabel="Add your music"
        onAction={() => void addFolders()}
      />
    );
  }

  return (
    <div className="tb-view tb-songs">
      <TabRow tabs={TABS} shown={tab} onShow={setTab} />
      <TrackList
        tracks={rows}
        currentTrackId={player.currentTrack?.id ?? null}
        showAlbum
        showFormat
        sortable
        initialSort={OWN_ORDER.has(tab) ? null : "title"}
        // The "All" tab holds a window of the library: its headers order the whole library, read again
        // from the backend; the other tabs hold their whole lists and sort them in place.
        order={tab === "all" ? order : undefined}
        onSort={tab === "all" ? onSort : undefined}
        onPlay={(i) => void player.playQueue(ids, i)}
        emptyMessage={list === null ? "Loading songs…" : undefined}
      />
      {more && (
        <div className="tb-load-more">
          <button type="button" className="tb-btn tb-btn-ghost" onClick={loadMore}>
            Load more ({(page + 1) * SONGS_PAGE} shown)
          </button>
        </div>
      )}
    </div>
  );
}
