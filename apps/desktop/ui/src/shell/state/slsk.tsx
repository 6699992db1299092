// SlskProvider: the Soulseek daemon's status, the download list, the wishlist, and every search,
// download and wishlist action the Soulseek pages share.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  api,
  EVENTS,
  toast,
  useBackendEvent,
  type BrowseResult,
  type DownloadRequest,
  type Id,
  type MatchQuery,
  type SearchResult,
  type SlskStatus,
  type TransferRecord,
  type WishlistEntry,
  type WishlistEntryInput,
  type WishlistRecord,
} from "../bridge";
import { errorText } from "../../components/errorText";

/** The network's own site, where accounts are made. */
export const SIGNUP_SITE = "slsknet.org";
export const SIGNUP_URL = "https://www.slsknet.org/";

/** The status as last heard: a full record, or the short note pushed around a start and a stop, which
 * lacks the fields it does not carry. */
export type HeldStatus = Partial<SlskStatus> &
  Pick<SlskStatus, "running" | "connected" | "logged_in"> & { message?: string };

export const DEFAULT_STATUS: HeldStatus = {
  binary_installed: false,
  running: false,
  connected: false,
  logged_in: false,
  username: null,
  soulseek_address: null,
  state: null,
  version: null,
};

// The members an answer of slsk_status or slsk_setup carries as they were when the call began; the
// events carry them live.
const CONNECTION_KEYS = ["connected", "logged_in", "soulseek_address", "state", "version"] as const;

/** An answer that began before a newer status event keeps that event's connection members. */
export function reconcileStatus(answer: HeldStatus, newerEvent: HeldStatus | null): HeldStatus {
  if (!newerEvent) return answer;
  const out: Record<string, unknown> = { ...answer };
  for (const k of CONNECTION_KEYS) {
    if (k in newerEvent) out[k] = newerEvent[k];
    else delete out[k];
  }
  return out as HeldStatus;
}

/** One entry per user and file: the last one of the list, at its own place among the kept ones. */
export function uniqueTransfers(list: TransferRecord[]): TransferRecord[] {
  const last = new Map<string, number>();
  list.forEach((t, i) => last.set(transferKey(t.username, t.filename), i));
  return list.filter((t, i) => last.get(transferKey(t.username, t.filename)) === i);
}

export const transferKey = (username: string, filename: string) => `${username}|${filename}`;

export const CONNECT_HINT_SECS = 15;

export function connectHintText(secs: number): string {
  return secs < CONNECT_HINT_SECS
    ? "Connecting to the Soulseek server… this can take a few seconds."
    : `The Soulseek server isn't accepting these credentials. Soulseek accounts are free — create one at ${SIGNUP_SITE}, then re-enter your username and password in Settings.`;
}

export function downloadToast(queued: number, skipped: number, username: string, refused: string[] = []): string {
  const base = `Downloading ${queued} file${queued === 1 ? "" : "s"} from ${username}`;
  const parts = [base];
  if (skipped > 0) parts.push(`${skipped} skipped (already queued or downloading)`);
  if (refused.length === 1) parts.push(`refused "${refused[0]}": its name would climb out of the download folder`);
  else if (refused.length > 1)
    parts.push(`${refused.length} refused: their names would climb out of the download folder`);
  return parts.join(" — ");
}

export interface SlskValue {
  status: HeldStatus;
  connectingSecs: number;
  connectHint: string | null;
  transfers: TransferRecord[];
  searching: boolean;
  wishlist: WishlistRecord[];
  refreshStatus(): Promise<void>;
  refreshTransfers(): Promise<void>;
  refreshWishlist(): Promise<void>;
  setup(): Promise<HeldStatus | null>;
  stop(): Promise<void>;
  search(query: string, limit?: number, searchKey?: string): Promise<SearchResult[]>;
  cancelSearch(searchKey: string): Promise<void>;
  browse(username: string): Promise<BrowseResult | null>;
  download(username: string, files: DownloadRequest[]): Promise<void>;
  downloadNext(username: string, file: DownloadRequest): Promise<void>;
  cancel(id: Id): Promise<void>;
  pause(id: Id): Promise<void>;
  resume(id: Id): Promise<void>;
  prioritize(id: Id): Promise<void>;
  clearFinished(): Promise<void>;
  setCredentials(username: string, password: string): Promise<void>;
  setShareFolders(folders: string[]): Promise<void>;
  addWishlist(entry: WishlistEntryInput): Promise<void>;
  updateWishlist(entry: WishlistEntry): Promise<void>;
  toggleWishlist(id: Id, on: boolean): Promise<void>;
  removeWishlist(id: Id): Promise<void>;
  checkInLibrary(files: MatchQuery[]): Promise<boolean[]>;
}

const SlskContext = createContext<SlskValue | null>(null);

export function SlskProvider({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<HeldStatus>(DEFAULT_STATUS);
  const [transfers, setTransfers] = useState<TransferRecord[]>([]);
  const [wishlist, setWishlist] = useState<WishlistRecord[]>([]);
  const [searching, setSearching] = useState(false);
  const [, setTick] = useState(0);
  const live = useRef(true);
  const connectingSince = useRef<number | null>(null);
  // Counts the status events, and keeps the latest, so that an answer can tell whether one came after
  // its call began.
  const statusEvents = useRef({ count: 0, last: null as HeldStatus | null });
  const pendingNext = useRef(new Set<string>());

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  /** Takes the answer of a status call begun when `count` events had arrived. */
  const takeAnswer = useCallback((answer: HeldStatus, count: number) => {
    const ev = statusEvents.current;
    setStatus(reconcileStatus(answer, ev.count !== count ? ev.last : null));
  }, []);

  const refreshTransfers = useCallback(async () => {
    try {
      const list = await api.listTransfers();
      if (live.current) setTransfers(list);
    } catch {
      // a background reading keeps the last good list
    }
  }, []);

  const refreshStatus = useCallback(async () => {
    const count = statusEvents.current.count;
    try {
      const s = await api.slskStatus();
      if (live.current) takeAnswer(s, count);
    } catch {
      // keeps the last status
    }
  }, [takeAnswer]);

  const refreshWishlist = useCallback(async () => {
    try {
      const list = await api.wishlistList();
      if (live.current) setWishlist(list);
    } catch {
      // keeps the last list
    }
  }, []);

  useEffect(() => {
    void refreshStatus();
    void refreshTransfers();
    void refreshWishlist();
  }, [refreshStatus, refreshTransfers, refreshWishlist]);

  useBackendEvent(EVENTS.slskStatus, (payload) => {
    const s = payload as HeldStatus;
    statusEvents.current = { count: statusEvents.current.count + 1, last: s };
    setStatus(s);
    void refreshTransfers();
  });
  useBackendEvent(EVENTS.transferUpdate, (list) => setTransfers(uniqueTransfers(list)));
  useBackendEvent(EVENTS.wishlistHit, (hit) => {
    toast(`Wishlist hit: ${hit.title} (${hit.criteria}) — downloading from ${hit.username}`, "success");
    void refreshWishlist();
    void refreshTransfers();
  });

  // The connecting clock: runs only while the daemon is up and not logged in.
  const connecting = status !== DEFAULT_STATUS && status.running && !status.logged_in;
  if (connecting && connectingSince.current === null) connectingSince.current = Date.now();
  if (!connecting) connectingSince.current = null;
  useEffect(() => {
    if (!connecting) return;
    const timer = setInterval(() => setTick((t) => t + 1), 1000);
    return () => clearInterval(timer);
  }, [connecting]);
  const connectingSecs =
    connecting && connectingSince.current !== null ? Math.floor((Date.now() - connectingSince.current) / 1000) : 0;
  const connectHint = connecting ? (status.message ?? connectHintText(connectingSecs)) : null;

  // A finished download that was asked to play next goes into the queue after the current track.
  useEffect(() => {
    const pending = pendingNext.current;
    if (pending.size === 0) return;
    for (const t of transfers) {
      if (t.state !== "completed" || !t.local_path) continue;
      const key = transferKey(t.username, t.filename);
      if (!pending.has(key)) continue;
      pending.delete(key);
      api.playLocalPath(t.local_path, true).then(
        () => toast(`“${t.filename}” is up next`, "success"),
        () => {},
      );
    }
  }, [transfers]);

  const setup = useCallback(async () => {
    const count = statusEvents.current.count;
    try {
      const s = await api.slskSetup();
      if (live.current) takeAnswer(s, count);
      toast("Soulseek connected", "success");
      void refreshTransfers();
      return s;
    } catch (e) {
      toast(errorText(e), "error");
      void refreshStatus();
      return null;
    }
  }, [takeAnswer, refreshTransfers, refreshStatus]);

  const stop = useCallback(async () => {
    try {
      await api.slskStop();
      if (live.current) setStatus((s) => ({ ...s, running: false, connected: false, logged_in: false }));
      toast("Soulseek disconnected", "info");
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const search = useCallback(async (query: string, limit = 200, searchKey?: string) => {
    setSearching(true);
    try {
      return await api.slskSearch(query, limit, searchKey ?? null);
    } catch (e) {
      toast(errorText(e), "error");
      return [];
    } finally {
      // One flag for every search: the first to end clears it.
      if (live.current) setSearching(false);
    }
  }, []);

  const cancelSearch = useCallback(async (searchKey: string) => {
    await api.slskSearchCancel(searchKey).catch(() => {});
  }, []);

  const browse = useCallback(async (username: string) => {
    try {
      return await api.slskBrowse(username);
    } catch (e) {
      toast(errorText(e), "error");
      return null;
    }
  }, []);

  const download = useCallback(
    async (username: string, files: DownloadRequest[]) => {
      try {
        const [queued, skipped, refused = []] = await api.slskDownload(username, files);
        toast(downloadToast(queued, skipped, username, refused), refused.length > 0 ? "info" : "success");
        void refreshTransfers();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshTransfers],
  );

  const downloadNext = useCallback(
    async (username: string, file: DownloadRequest) => {
      pendingNext.current.add(transferKey(username, file.filename));
      await download(username, [file]);
    },
    [download],
  );

  // The transfer actions share one shape: the call, its toast, and the list read again.
  const transferAction = useCallback(
    (call: (id: Id) => Promise<unknown>, done: string) => async (id: Id) => {
      try {
        await call(id);
        toast(done, "info");
        void refreshTransfers();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshTransfers],
  );
  const cancel = useMemo(() => transferAction(api.slskCancel, "Download removed"), [transferAction]);
  const pause = useMemo(() => transferAction(api.slskPause, "Download paused"), [transferAction]);
  const resume = useMemo(() => transferAction(api.slskResume, "Download resumed"), [transferAction]);

  const prioritize = useCallback(
    async (id: Id) => {
      try {
        const n = await api.slskPrioritize(id);
        toast(`Moved to the front — ${n} transfer${n === 1 ? "" : "s"} re-queued`, "success");
        void refreshTransfers();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshTransfers],
  );

  const clearFinished = useCallback(async () => {
    try {
      await api.clearFinishedTransfers();
      toast("Finished downloads cleared", "info");
      void refreshTransfers();
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, [refreshTransfers]);

  const setCredentials = useCallback(
    async (username: string, password: string) => {
      try {
        await api.slskSetCredentials(username, password);
        toast("Credentials saved", "success");
        void refreshStatus();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshStatus],
  );

  const setShareFolders = useCallback(async (folders: string[]) => {
    try {
      await api.slskSetShareFolders(folders);
      toast("Share folders updated", "success");
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const addWishlist = useCallback(
    async (entry: WishlistEntryInput) => {
      try {
        await api.wishlistAdd(entry);
        toast(`Watching for “${entry.title}” on the network`, "success");
        void refreshWishlist();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshWishlist],
  );

  const updateWishlist = useCallback(
    async (entry: WishlistEntry) => {
      try {
        await api.wishlistUpdate(entry);
        toast(`Updated “${entry.title}”`, "success");
        void refreshWishlist();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshWishlist],
  );

  const toggleWishlist = useCallback(
    async (id: Id, on: boolean) => {
      try {
        await api.wishlistToggle(id, on);
        void refreshWishlist();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshWishlist],
  );

  const removeWishlist = useCallback(
    async (id: Id) => {
      try {
        await api.wishlistRemove(id);
        void refreshWishlist();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshWishlist],
  );

  const checkInLibrary = useCallback(async (files: MatchQuery[]) => {
    try {
      return await api.libraryMatchBatch(files);
    } catch {
      return files.map(() => false);
    }
  }, []);

  const value: SlskValue = {
    status,
    connectingSecs,
    connectHint,
    transfers,
    searching,
    wishlist,
    refreshStatus,
    refreshTransfers,
    refreshWishlist,
    setup,
    stop,
    search,
    cancelSearch,
    browse,
    download,
    downloadNext,
    cancel,
    pause,
    resume,
    prioritize,
    clearFinished,
    setCredentials,
    setShareFolders,
    addWishlist,
    updateWishlist,
    toggleWishlist,
    removeWishlist,
    checkInLibrary,
  };
  return <SlskContext.Provider value={value}>{children}</SlskContext.Provider>;
}

export function useSlsk(): SlskValue {
  const v = useContext(SlskContext);
  if (!v) throw new Error("useSlsk must be used within SlskProvider");
  return v;
}

/** The downloads still on their way: queued, downloading or paused. */
export function activeTransfers(list: TransferRecord[]): TransferRecord[] {
  return list.filter((t) => t.state === "downloading" || t.state === "queued" || t.state === "paused");
}
