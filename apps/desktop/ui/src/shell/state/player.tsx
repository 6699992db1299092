// PlayerProvider: the player snapshot, the play position, the volume and every playback and queue action.
// The position lives in a context of its own: it moves every 500 ms, and only what shows it re-renders.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  api,
  EVENTS,
  toast,
  useBackendEvent,
  type Id,
  type PlayerEvent,
  type PlayerState,
  type PlaybackState,
  type QueueTrack,
  type RepeatMode,
} from "../bridge";
import { applyAnswer, applyPlayerEvent, type PlayerView } from "./playerEvents";

export interface PlayerActions {
  hydrate(): Promise<void>;
  playQueue(trackIds: Id[], startIndex?: number | null): Promise<void>;
  playAlbum(albumId: Id): Promise<void>;
  playArtist(artistId: Id): Promise<void>;
  playPlaylist(playlistId: Id): Promise<void>;
  playAtQueueIndex(index: number): Promise<void>;
  playNext(trackId: Id): Promise<void>;
  addToQueue(trackId: Id): Promise<void>;
  playNextMany(trackIds: Id[]): Promise<void>;
  addToQueueMany(trackIds: Id[]): Promise<void>;
  queueRemoveAt(index: number): Promise<void>;
  queueMove(from: number, to: number): Promise<void>;
  queueClear(): Promise<void>;
  toggleMute(): Promise<void>;
  toggle(): Promise<void>;
  next(): Promise<void>;
  previous(): Promise<void>;
  stop(): Promise<void>;
  seek(seconds: number): Promise<void>;
  setVolume(value: number): Promise<void>;
  setShuffle(on: boolean): Promise<void>;
  setRepeat(mode: RepeatMode): Promise<void>;
}

/** Everything of the player but the position: what track rows and pages read. */
export interface PlayerStateValue extends PlayerActions {
  snapshot: PlayerState | null;
  state: PlaybackState;
  duration: number;
  queue: QueueTrack[];
  currentTrack: QueueTrack | null;
  shuffle: boolean;
  repeat: RepeatMode;
  volume: number;
  muted: boolean;
}

export interface PlayerValue extends PlayerStateValue {
  position: number;
}

const ActionsContext = createContext<PlayerActions | null>(null);
const StateContext = createContext<PlayerStateValue | null>(null);
const PositionContext = createContext<number | null>(null);

const sameEntry = (a: QueueTrack | undefined, b: QueueTrack) => a !== undefined && a.id === b.id && a.path === b.path;
const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const DEFAULT_VOLUME = 0.8;

export function PlayerProvider({ children }: { children?: ReactNode }) {
  const [view, setView] = useState<PlayerView>({ snapshot: null, position: 0 });
  const [volume, setVolumeShown] = useState(DEFAULT_VOLUME);
  const [muted, setMuted] = useState(false);
  const snapshotRef = useRef<PlayerState | null>(null);
  snapshotRef.current = view.snapshot;
  const volumeRef = useRef({ volume: DEFAULT_VOLUME, muted: false });
  volumeRef.current = { volume, muted };
  const restoreVolume = useRef(DEFAULT_VOLUME);

  // Events seen while answers are outstanding, numbered, so that an answer can replay what came after it
  // was asked for.
  const events = useRef<{ seq: number; ev: PlayerEvent }[]>([]);
  const seq = useRef(0);
  const pending = useRef(new Map<number, number>()); // request id -> event number when it was sent
  const nextRequest = useRef(0);
  // The latest request whose answer was applied: an answer to an earlier one that comes after it (a slow
  // Next overtaken by a quick repeat switch) would put back what the later one changed.
  const lastApplied = useRef(-1);
  const take = (request: number, sentAt: number, answer: PlayerState) => {
    if (request < lastApplied.current) return;
    lastApplied.current = request;
    const newer = events.current.filter((e) => e.seq > sentAt).map((e) => e.ev);
    setView(applyAnswer(answer, newer));
  };

  const trimEvents = () => {
    const oldest = Math.min(...pending.current.values());
    events.current = pending.current.size === 0 ? [] : events.current.filter((e) => e.seq > oldest);
  };

  /** Calls one command whose answer is a snapshot, and applies it; a failure toasts its text. */
  const applied = useCallback(async (call: () => Promise<PlayerState>): Promise<void> => {
    const request = nextRequest.current++;
    const sentAt = seq.current;
    pending.current.set(request, sentAt);
    try {
      take(request, sentAt, await call());
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      pending.current.delete(request);
      trimEvents();
    }
  }, []);

  useBackendEvent(EVENTS.player, (ev) => {
    seq.current += 1;
    if (pending.current.size > 0) events.current.push({ seq: seq.current, ev });
    // A track that the queue held here does not hold at that place means the queue changed without the
    // page (a followed listening party replaces it): the whole state is read again.
    const held = snapshotRef.current;
    const stale = ev.kind === "track_changed" && held !== null && !sameEntry(held.queue[ev.index], ev.track);
    setView((v) => applyPlayerEvent(v, ev));
    if (stale) void applied(() => api.getPlayerState());
  });

  const setVolume = useCallback(async (value: number) => {
    const v = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
    setVolumeShown(v);
    setMuted(v === 0);
    try {
      await api.playerSetVolume(v);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const toggleMute = useCallback(async () => {
    const { volume: current, muted: isMuted } = volumeRef.current;
    if (isMuted) {
      await setVolume(restoreVolume.current > 0 ? restoreVolume.current : DEFAULT_VOLUME);
    } else {
      restoreVolume.current = current > 0 ? current : DEFAULT_VOLUME;
      await setVolume(0);
    }
  }, [setVolume]);

  const hydrate = useCallback(async () => {
    const request = nextRequest.current++;
    const sentAt = seq.current;
    pending.current.set(request, sentAt);
    try {
      take(request, sentAt, await api.getPlayerState());
    } catch (e) {
      toast(`Failed to read player state: ${errorText(e)}`, "error");
    } finally {
      pending.current.delete(request);
      trimEvents();
    }
    try {
      const config = await api.getConfig();
      setVolumeShown(Math.min(1, Math.max(0, config.playback.volume)));
    } catch {
      // the shown volume stays at its default
    }
  }, []);

  const actions = useMemo<PlayerActions>(() => {
    const each = async (ids: Id[], send: (id: Id) => Promise<PlayerState>) => {
      for (const id of ids) await applied(() => send(id));
    };
    return {
      hydrate,
      playQueue: (ids, startIndex) => applied(() => api.setQueueAndPlay(ids, startIndex ?? null)),
      playAlbum: (id) => applied(() => api.playAlbum(id)),
      playArtist: (id) => applied(() => api.playArtist(id)),
      playPlaylist: (id) => applied(() => api.playPlaylist(id)),
      // Plays the entry where it stands: rebuilding the queue from ids would lose local files (id 0).
      playAtQueueIndex: async (index) => {
        const snap = snapshotRef.current;
        if (!snap || snap.queue.length === 0) return;
        await applied(() => api.playerPlayIndex(index));
      },
      playNext: (id) => applied(() => api.playerPlayNext(id)),
      addToQueue: (id) => applied(() => api.playerAddToQueue(id)),
      // Each inserts right after the current entry, so sending the last first leaves them in order.
      playNextMany: (ids) => each([...ids].reverse(), (id) => api.playerPlayNext(id)),
      addToQueueMany: (ids) => each(ids, (id) => api.playerAddToQueue(id)),
      queueRemoveAt: (index) => applied(() => api.playerQueueRemoveAt(index)),
      queueMove: (from, to) => applied(() => api.playerQueueMove(from, to)),
      queueClear: () => applied(() => api.playerQueueClear()),
      toggleMute,
      toggle: () => applied(() => api.playerToggle()),
      next: () => applied(() => api.playerNext()),
      previous: () => applied(() => api.playerPrevious()),
      stop: () => applied(() => api.playerStop()),
      seek: async (seconds) => {
        try {
          await api.playerSeek(seconds);
        } catch (e) {
          toast(errorText(e), "error");
        }
      },
      setVolume,
      setShuffle: (on) => applied(() => api.playerSetShuffle(on)),
      setRepeat: (mode) => applied(() => api.playerSetRepeat(mode)),
    };
  }, [applied, hydrate, setVolume, toggleMute]);

  useEffect(() => {
    void actions.hydrate();
  }, [actions]);

  const { snapshot } = view;
  const stateValue = useMemo<PlayerStateValue>(() => {
    const index = snapshot?.index;
    const currentTrack = snapshot && typeof index === "number" && index >= 0 ? (snapshot.queue[index] ?? null) : null;
    return {
      ...actions,
      snapshot,
      state: snapshot?.state ?? "stopped",
      // The player keeps the last track's length after a stop or the queue's end; with nothing current
      // there is nothing to measure.
      duration: currentTrack ? (snapshot?.duration_secs ?? 0) : 0,
      queue: snapshot?.queue ?? [],
      currentTrack,
      shuffle: snapshot?.shuffle ?? false,
      repeat: snapshot?.repeat ?? "off",
      volume,
      muted,
    };
  }, [actions, snapshot, volume, muted]);

  return (
    <ActionsContext.Provider value={actions}>
      <StateContext.Provider value={stateValue}>
        <PositionContext.Provider value={stateValue.currentTrack ? view.position : 0}>
          {children}
        </PositionContext.Provider>
      </StateContext.Provider>
    </ActionsContext.Provider>
  );
}

/** The player's actions alone: one value for the life of the provider, so rows that only start playback
 * never re-render for anything the player does. */
export function usePlayerActions(): PlayerActions {
  const v = useContext(ActionsContext);
  if (!v) throw new Error("usePlayer must be used within PlayerProvider");
  return v;
}

/** The player without the position: never re-renders for a position tick. */
export function usePlayerState(): PlayerStateValue {
  const v = useContext(StateContext);
  if (!v) throw new Error("usePlayer must be used within PlayerProvider");
  return v;
}

/** The play position in seconds alone. */
export function usePlayPosition(): number {
  const p = useContext(PositionContext);
  if (p === null) throw new Error("usePlayer must be used within PlayerProvider");
  return p;
}

/** The whole player value, position included; re-renders on every position tick. */
export function usePlayer(): PlayerValue {
  const state = usePlayerState();
  const position = usePlayPosition();
  return useMemo(() => ({ ...state, position }), [state, position]);
}
