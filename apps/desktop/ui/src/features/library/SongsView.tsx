// Every song, 500 at a time, and the loved, top-rated, recently played and recently added lists.
import { useEffect, useRef, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { MusicIcon } from "../../components/icons";
import { TabRow } from "../../components/TabRow";
import { TrackList } from "../../components/TrackList";
import { useNewest } from "../../components/useLoaded";
import { api, type Track } from "../../shell/bridge";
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

function load(tab: Tab, pages: number): Promise<Track[]> {
  switch (tab) {
    case "all":
      return api.allTracksPaged(0, pages * SONGS_PAGE);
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
  const { version, addFolders } = useLibrary();
  const player = usePlayerState();
  const [tab, setTab] = useState<Tab>("all");
  const [list, setList] = useState<Track[]>([]);
  const [page, setPage] = useState(0);
  const [more, setMore] = useState(false);
  const newest = useNewest();

  // A library change reloads as many rows as were shown, so the rows loaded with "Load more" and
  // the place in the list stay; another tab starts again at the first page.
  const shownTab = useRef<Tab>(tab);
  useEffect(() => {
    const fresh = newest.begin();
    const pages = shownTab.current === tab ? page + 1 : 1;
    shownTab.current = tab;
    load(tab, pages).then(
      (tracks) => {
        if (!fresh()) return;
        setList(tracks);
        setPage(pages - 1);
        setMore(tab === "all" && tracks.length === pages * SONGS_PAGE);
      },
      () => {},
    );
    return () => {
      newest.begin();
    };
    // The page count is read, not followed: "Load more" extends the list itself.
  }, [tab, version]);

  const loadMore = () => {
    const fresh = newest.still();
    api.allTracksPaged((page + 1) * SONGS_PAGE, SONGS_PAGE).then(
      (tracks) => {
        if (!fresh()) return;
        setList((l) => [...l, ...tracks]);
        setPage((p) => p + 1);
        setMore(tracks.length === SONGS_PAGE);
      },
      () => {},
    );
  };

  if (tab === "all" && list.length === 0) {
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

  const ids = list.map((t) => t.id);
  return (
    <div className="tb-view tb-songs">
      <TabRow tabs={TABS} shown={tab} onShow={setTab} />
      <TrackList
        tracks={list}
        currentTrackId={player.currentTrack?.id ?? null}
        showAlbum
        showFormat
        sortable
        initialSort={OWN_ORDER.has(tab) ? null : "title"}
        onPlay={(i) => void player.playQueue(ids, i)}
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
