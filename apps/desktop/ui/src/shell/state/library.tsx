// LibraryProvider: the settings record, the library's summary lists, the scan progress and the folder and
// playlist actions that many pages share.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  api,
  EVENTS,
  openDialog,
  toast,
  useBackendEvent,
  type AlbumSummary,
  type AppConfig,
  type ArtistSummary,
  type Id,
  type LibraryStats,
  type PlaylistSummary,
  type Track,
} from "../bridge";
import { requestNavigation } from "../navigation";
import { ScanToasts, scanDoneMessage } from "./scanToast";

export interface ScanState {
  active: boolean;
  phase: string;
  processed: number;
  total: number | null;
}

export const IDLE_SCAN: ScanState = { active: false, phase: "", processed: 0, total: null };

export interface LibraryValue {
  config: AppConfig | null;
  ready: boolean;
  version: number;
  stats: LibraryStats | null;
  albums: AlbumSummary[];
  artists: ArtistSummary[];
  playlists: PlaylistSummary[];
  folders: string[];
  scan: ScanState;
  /** The rows an edit changed, when every move of `version` after `seen` came from edits (a tag save,
   * auto-tagging) that sent their rows; null when any of them came from another change (a scan, a
   * rename, a removal), after which a page reads its list again. */
  editedSince(seen: number): Track[] | null;
  refreshConfig(): Promise<void>;
  refreshAll(): Promise<void>;
  refreshPlaylists(): Promise<void>;
  /** The folder dialog, for several folders; `title` says what they are for. */
  pickFolders(title?: string): Promise<string[]>;
  addFolders(scanAfter?: boolean): Promise<boolean>;
  /** Takes the folder out of the music folders; with `dropTracks` its tracks out of the library too (their
   * files stay on disk). */
  removeFolder(path: string, dropTracks?: boolean): Promise<void>;
  scanLibrary(): Promise<void>;
  createPlaylist(name: string): Promise<Id | null>;
}

const LibraryContext = createContext<LibraryValue | null>(null);

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

/** The count a playlist shows: the entries stored for a plain one. A smart playlist stores none, its tracks
 * come from its rules when its page asks for them, so no count is known for it here. */
export function storedCount(p: PlaylistSummary): number | null {
  return p.is_smart ? null : p.track_count;
}

/** The playlists the row menu and the bulk bar add tracks to: the plain ones, in the list's order. A smart
 * playlist's rules decide its tracks, so an entry added to it would never show. `note` says why there is
 * none to offer, or is null. */
export function addTargets(playlists: readonly PlaylistSummary[]): {
  targets: PlaylistSummary[];
  note: string | null;
} {
  const targets = playlists.filter((p) => !p.is_smart);
  const note = targets.length > 0 ? null : playlists.length === 0 ? "No playlists yet." : "No plain playlists yet.";
  return { targets, note };
}

export { scanDoneMessage };

// Started through this page, or not: see ScanToasts.
async function askedScan(toasts: ScanToasts): Promise<void> {
  toasts.ask();
  try {
    await api.scanLibrary();
  } catch (e) {
    toasts.unask();
    throw e;
  }
}

export function LibraryProvider({ children }: { children?: ReactNode }) {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [ready, setReady] = useState(false);
  const [version, setVersion] = useState(0);
  // What raised each recent version: the rows of an edit, or null for any other change.
  const versions = useRef({ last: 0, edits: new Map<number, Track[] | null>() });
  const [stats, setStats] = useState<LibraryStats | null>(null);
  const [albums, setAlbums] = useState<AlbumSummary[]>([]);
  const [artists, setArtists] = useState<ArtistSummary[]>([]);
  const [playlists, setPlaylists] = useState<PlaylistSummary[]>([]);
  const [scan, setScan] = useState<ScanState>(IDLE_SCAN);
  const scanToasts = useRef(new ScanToasts()).current;
  const live = useRef(true);
  const configRef = useRef<AppConfig | null>(null);
  configRef.current = config;

  // Settings reads can be answered out of order (a busy backend, several connections): an answer to an
  // earlier read never replaces a later one's, which would show settings from before the last change.
  const configReads = useRef(0);
  const configShown = useRef(0);
  const readConfig = useCallback(async (): Promise<AppConfig | null> => {
    const n = ++configReads.current;
    const c = await api.getConfig();
    if (n < configShown.current) return null;
    configShown.current = n;
    return c;
  }, []);

  const refreshConfig = useCallback(async () => {
    try {
      const c = await readConfig();
      if (c && live.current) setConfig(c);
    } catch (e) {
      toast(`Failed to read config: ${errorText(e)}`, "error");
    }
  }, [readConfig]);

  // Each member is replaced as soon as its answer arrives, so a page can draw what it has while a long list
  // is still on its way; `version` moves on once all four have ended. The long lists (albums, artists)
  // go out once the statistics have answered: the backend answers one database reading at a time, and the
  // statistics are what a page needs first.
  const refresh = useCallback(async (edited: Track[] | null) => {
    const apply = <T,>(call: Promise<T>, set: (v: T) => void) =>
      call.then((v) => {
        if (live.current) set(v);
      });
    const stats = apply(api.getStats(), setStats);
    const playlists = apply(api.listPlaylists(), setPlaylists);
    const afterStats = stats.catch(() => {});
    const albums = afterStats.then(() => apply(api.listAlbums(), setAlbums));
    const artists = afterStats.then(() => apply(api.listArtists(), setArtists));
    const [s, al] = await Promise.allSettled([stats, albums, artists, playlists]);
    if (!live.current) return;
    if (s.status === "rejected" || al.status === "rejected") toast("Couldn't load library data", "error");
    const v = versions.current;
    v.last += 1;
    v.edits.set(v.last, edited);
    v.edits.delete(v.last - 64); // a page further behind than that reads its list again
    setVersion(v.last);
  }, []);
  const refreshAll = useCallback(() => refresh(null), [refresh]);

  const editedSince = useCallback((seen: number): Track[] | null => {
    const v = versions.current;
    const rows = new Map<number, Track>();
    for (let n = seen + 1; n <= v.last; n++) {
      const edit = v.edits.get(n);
      if (!edit) return null;
      for (const t of edit) rows.set(t.id, t);
    }
    return [...rows.values()];
  }, []);

  const refreshPlaylists = useCallback(async () => {
    try {
      const list = await api.listPlaylists();
      if (live.current) setPlaylists(list);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const pickFolders = useCallback(async (title = "Choose music folders"): Promise<string[]> => {
    try {
      const answer = await openDialog({ directory: true, multiple: true, title });
      const list = Array.isArray(answer) ? answer : answer === null ? [] : [answer];
      return list.filter((p): p is string => typeof p === "string" && p !== "");
    } catch (e) {
      toast(errorText(e), "error");
      return [];
    }
  }, []);

  // Saving a folder list: store it, then read the settings and the library again, one after the other.
  const saveFolders = useCallback(
    async (folders: string[]) => {
      await api.setMusicFolders(folders);
      await refreshConfig();
      await refreshAll();
    },
    [refreshConfig, refreshAll],
  );

  const addFolders = useCallback(
    async (scanAfter = true): Promise<boolean> => {
      const chosen = await pickFolders();
      if (chosen.length === 0) return false;
      const list = [...new Set([...(configRef.current?.music_folders ?? []), ...chosen])];
      try {
        await saveFolders(list);
      } catch (e) {
        toast(errorText(e), "error");
        return false;
      }
      if (scanAfter && list.length > 0) {
        try {
          await askedScan(scanToasts);
        } catch (e) {
          toast(errorText(e), "error");
        }
      }
      return true;
    },
    [pickFolders, saveFolders],
  );

  const removeFolder = useCallback(
    async (path: string, dropTracks = false) => {
      const list = (configRef.current?.music_folders ?? []).filter((p) => p !== path);
      try {
        if (dropTracks) await api.removeFolderTracks(path);
        await saveFolders(list);
      } catch (e) {
        toast(errorText(e), "error");
        return;
      }
      if (list.length > 0) await askedScan(scanToasts).catch(() => {});
    },
    [saveFolders],
  );

  const scanLibrary = useCallback(async () => {
    try {
      await askedScan(scanToasts);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const createPlaylist = useCallback(
    async (name: string): Promise<Id | null> => {
      try {
        const id = await api.createPlaylist(name);
        await refreshPlaylists();
        return id;
      } catch (e) {
        toast(errorText(e), "error");
        return null;
      }
    },
    [refreshPlaylists],
  );

  useEffect(() => {
    live.current = true;
    let mounted = true;
    readConfig().then(
      (c) => {
        if (!mounted) return;
        if (c) setConfig(c);
        setReady(true);
      },
      (e) => {
        if (!mounted) return;
        toast(`Failed to read config: ${errorText(e)}`, "error");
        setReady(true);
      },
    );
    return () => {
      mounted = false;
      live.current = false;
    };
  }, [readConfig]);

  // The first library reading runs once the settings have been read, from an effect of the render that
  // shows the page: the page's own effects run first, so its short readings reach the backend ahead of
  // the long lists, which hold the database for a while.
  const started = useRef(false);
  useEffect(() => {
    if (!ready || started.current) return;
    started.current = true;
    void refreshAll();
    // What the start could not put right (an earlier rename left unfinished) is told once.
    api.takeStartNotices().then(
      (notices) => {
        if (Array.isArray(notices)) for (const n of notices) toast(n, "error");
      },
      () => undefined,
    );
  }, [ready, refreshAll]);

  useBackendEvent(EVENTS.libraryChanged, (p) => void refresh(p && Array.isArray(p.tracks) ? p.tracks : null));
  // Another page (another tab, or a background task) changed the settings or the playlists: read them
  // again, quietly, so this page never shows or saves back values older than the stored ones.
  useBackendEvent(EVENTS.configChanged, () => {
    readConfig().then(
      (c) => {
        if (c && live.current) setConfig(c);
      },
      () => {},
    );
  });
  useBackendEvent(EVENTS.playlistsChanged, () => {
    api.listPlaylists().then(
      (list) => {
        if (live.current) setPlaylists(list);
      },
      () => {},
    );
  });
  useBackendEvent(EVENTS.scanProgress, (p) =>
    setScan({ active: true, phase: p.phase, processed: p.processed, total: p.total }),
  );
  useBackendEvent(EVENTS.scanDone, (s) => {
    setScan(IDLE_SCAN);
    void refreshAll();
    const told = scanToasts.done(s);
    if (!told) return;
    toast(told.message, told.kind, {
      label: "Library health",
      onClick: () => requestNavigation({ name: "health" }),
    });
  });

  // The value changes exactly when one of its parts does: the parts are the memo's dependencies, in a
  // fixed order, so the two lists cannot drift apart.
  const parts = {
    config,
    ready,
    version,
    stats,
    albums,
    artists,
    playlists,
    scan,
    editedSince,
    refreshConfig,
    refreshAll,
    refreshPlaylists,
    pickFolders,
    addFolders,
    removeFolder,
    scanLibrary,
    createPlaylist,
  };
  const value = useMemo<LibraryValue>(() => ({ ...parts, folders: config?.music_folders ?? [] }), Object.values(parts));
  return <LibraryContext.Provider value={value}>{children}</LibraryContext.Provider>;
}

export function useLibrary(): LibraryValue {
  const v = useContext(LibraryContext);
  if (!v) throw new Error("useLibrary must be used within LibraryProvider");
  return v;
}
