// The music folders as trees: each folder's first level when the page opens, deeper folders when first
// opened, a folder search, and "Play folder" for a whole subtree.
import { useEffect, useRef, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { plural } from "../../components/format";
import { ChevronDownIcon, ChevronRightIcon, FolderIcon, MusicIcon, PlayIcon, SearchIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { useNewest } from "../../components/useLoaded";
import { api, type FolderNode, type Id, type Track } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

const SEARCH_WAIT_MS = 200;

/** The track ids of a folder's subtree, depth first: its own tracks, then each sub-folder in order. */
async function collectIds(path: string): Promise<Id[]> {
  const own = await api.folderTracks(path);
  const children = await api.folderChildren(path);
  const ids = own.map((t) => t.id);
  for (const child of children) ids.push(...(await collectIds(child.path)));
  return ids;
}

function FolderTracks({
  tracks,
  className,
  style,
}: {
  tracks: Track[];
  className?: string;
  style?: React.CSSProperties;
}) {
  const player = usePlayerState();
  const ids = tracks.map((t) => t.id);
  return (
    <div className={className} style={style}>
      <TrackList
        tracks={tracks}
        currentTrackId={player.currentTrack?.id ?? null}
        showAlbum
        onPlay={(i) => void player.playQueue(ids, i)}
      />
    </div>
  );
}

export function FolderTreeNode({ entry, depth }: { entry: FolderNode; depth: number }) {
  const { playQueue } = usePlayerState();
  const [open, setOpen] = useState(false);
  const [children, setChildren] = useState<FolderNode[] | null>(null);
  const [tracks, setTracks] = useState<Track[] | null>(null);

  const toggle = () => {
    const opening = !open;
    setOpen(opening);
    if (opening && children === null) {
      Promise.all([api.folderChildren(entry.path), api.folderTracks(entry.path)]).then(
        ([c, t]) => {
          setChildren(c);
          setTracks(t);
        },
        () => {},
      );
    }
  };

  const playFolder = async () => {
    try {
      const ids = await collectIds(entry.path);
      if (ids.length > 0) await playQueue(ids, 0);
    } catch {
      // a folder that cannot be read plays nothing
    }
  };

  return (
    <div className="tb-folder-node">
      <div className="tb-folder-row" style={{ paddingLeft: 8 + 18 * depth }}>
        <button type="button" className="tb-icon-btn" aria-label={open ? "Collapse" : "Expand"} onClick={toggle}>
          {open ? (
            <ChevronDownIcon size={14} />
          ) : entry.has_children ? (
            <ChevronRightIcon size={14} />
          ) : (
            <FolderIcon size={14} className="tb-folder-static" />
          )}
        </button>
        <FolderIcon size={14} className="tb-folder-icon" />
        <button type="button" className="tb-folder-name" onClick={toggle}>
          {entry.name}
        </button>
        <span className="tb-folder-count">{plural(entry.track_count, "track")}</span>
        <button
          type="button"
          className="tb-icon-btn tb-folder-play"
          aria-label="Play folder"
          title="Play folder"
          onClick={() => void playFolder()}
        >
          <PlayIcon size={14} />
        </button>
      </div>
      {open && (
        <>
          {(children ?? []).map((c) => (
            <FolderTreeNode key={c.path} entry={c} depth={depth + 1} />
          ))}
          {tracks && tracks.length > 0 && <FolderTracks tracks={tracks} style={{ paddingLeft: 26 + 18 * depth }} />}
        </>
      )}
    </div>
  );
}

export function FoldersView() {
  const { config, version, addFolders } = useLibrary();
  const player = usePlayerState();
  const folders = config?.music_folders ?? [];
  const [subfolders, setSubfolders] = useState<Map<string, FolderNode[]>>(() => new Map());
  const [loose, setLoose] = useState<Map<string, Track[]>>(() => new Map());
  const [text, setText] = useState("");
  const [results, setResults] = useState<FolderNode[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [pickedTracks, setPickedTracks] = useState<Track[] | null>(null);
  const load = useNewest();
  const search = useNewest();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const folderKey = folders.join("\n");

  useEffect(() => {
    const fresh = load.begin();
    (async () => {
      const subs = new Map<string, FolderNode[]>();
      const tracks = new Map<string, Track[]>();
      for (const f of folderKey === "" ? [] : folderKey.split("\n")) {
        const [c, t] = await Promise.all([api.folderChildren(f), api.folderTracks(f)]);
        subs.set(f, c);
        tracks.set(f, t);
      }
      if (!fresh()) return;
      setSubfolders(subs);
      setLoose(tracks);
    })().catch(() => {});
    return () => {
      load.begin();
    };
  }, [folderKey, version]);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const onSearch = (value: string) => {
    setText(value);
    if (timer.current) clearTimeout(timer.current);
    const fresh = search.begin();
    const q = value.trim();
    if (q.length < 2) {
      setResults(null);
      return;
    }
    timer.current = setTimeout(() => {
      api.folderSearch(q).then(
        (r) => fresh() && setResults(r),
        () => fresh() && setResults([]),
      );
    }, SEARCH_WAIT_MS);
  };

  const pick = (path: string) => {
    setPicked(path);
    api.folderTracks(path).then(
      (t) => setPickedTracks(t),
      () => setPickedTracks([]),
    );
  };

  if (folders.length === 0) {
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="No folders yet"
        subtitle="Scan a music folder to browse it here."
        actionLabel="Add your music"
        onAction={() => void addFolders()}
      />
    );
  }

  const pickedIds = (pickedTracks ?? []).map((t) => t.id);
  return (
    <div className="tb-view tb-folders">
      <div className="tb-search tb-folder-search">
        <SearchIcon size={14} />
        <input
          className="tb-search-input"
          placeholder="Search folders…"
          value={text}
          onChange={(e) => onSearch(e.target.value)}
        />
      </div>
      {results !== null && (
        <div className="tb-folder-search-results">
          {results.length === 0 ? (
            <div className="tb-track-empty">No folders match “{text.trim()}”.</div>
          ) : (
            results.map((r) => (
              <button
                key={r.path}
                type="button"
                className={r.path === picked ? "tb-folder-search-row is-picked" : "tb-folder-search-row"}
                onClick={() => pick(r.path)}
              >
                <FolderIcon size={13} />
                <span className="tb-folder-search-name" title={r.path}>
                  {r.name}
                </span>
                <span className="tb-folder-search-path">{r.path}</span>
                <span className="tb-list-count">{plural(r.track_count, "match", "matches")}</span>
              </button>
            ))
          )}
          {picked && pickedTracks && (
            <div className="tb-folder-search-tracks">
              <TrackList
                tracks={pickedTracks}
                currentTrackId={player.currentTrack?.id ?? null}
                showAlbum
                showFormat
                sortable
                onPlay={(i) => void player.playQueue(pickedIds, i)}
              />
            </div>
          )}
        </div>
      )}
      {folders.map((f) => {
        const tracks = loose.get(f) ?? [];
        return (
          <section key={f} className="tb-folder-root">
            <div className="tb-folder-root-label" title={f}>
              <FolderIcon size={14} /> {f}
            </div>
            {(subfolders.get(f) ?? []).map((c) => (
              <FolderTreeNode key={c.path} entry={c} depth={0} />
            ))}
            {tracks.length > 0 && <FolderTracks tracks={tracks} className="tb-folder-loose" />}
          </section>
        );
      })}
    </div>
  );
}
