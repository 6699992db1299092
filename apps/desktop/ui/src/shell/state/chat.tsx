// ChatProvider: the rooms, the private conversations, the open thread with its messages and users, and
// the unread count.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { api, EVENTS, toast, useBackendEvent, type ChatMessage, type RoomInfo } from "../bridge";
import { errorText } from "../../components/errorText";
import { useNewest } from "../../components/useLoaded";

export const THREAD_LIMIT = 300;
const HISTORY_LIMIT = 200;
const USERS_POLL_MS = 30000;

export interface ChatValue {
  joinedRooms: string[];
  availableRooms: RoomInfo[];
  peers: string[];
  activeRoom: string | null;
  activePeer: string | null;
  messages: ChatMessage[];
  users: string[];
  autoShare: boolean;
  autoJoinRooms: string[];
  unread: number;
  openRoom(room: string): Promise<void>;
  openPeer(user: string): Promise<void>;
  closeThread(): void;
  joinRoom(room: string): Promise<void>;
  leaveRoom(room: string): Promise<void>;
  sendRoomMessage(text: string): Promise<void>;
  sendPm(text: string): Promise<void>;
  shareNowPlaying(): Promise<void>;
  setAutoShare(on: boolean): Promise<void>;
  setAutoJoinRooms(rooms: string[]): Promise<void>;
  refreshRooms(): Promise<void>;
  refreshPeers(): Promise<void>;
  setChatVisible(on: boolean): void;
  markRead(): void;
}

const ChatContext = createContext<ChatValue | null>(null);

/** The names of a daemon list whose entries are names or objects holding one under `key`. */
export function namesOf(list: unknown, key: "name" | "username"): string[] {
  if (!Array.isArray(list)) return [];
  return list.map((e) => {
    if (typeof e === "string") return e;
    const name = (e as Record<string, unknown> | null)?.[key];
    return typeof name === "string" ? name : "?";
  });
}

/** A message appended to the open thread: one entry per id (id 0 always appended; the program gives
 * an unstored message an id of its own below 0), the last `THREAD_LIMIT` kept. */
export function appendMessage(list: ChatMessage[], m: ChatMessage): ChatMessage[] {
  if (m.id !== 0 && list.some((x) => x.id === m.id)) return list;
  const next = [...list, m];
  return next.length > THREAD_LIMIT ? next.slice(next.length - THREAD_LIMIT) : next;
}

/** The thread a message belongs to, as the key of the session's unstored messages. */
export function threadKey(m: Pick<ChatMessage, "room" | "peer">): string | null {
  if (m.room != null) return `room:${m.room}`;
  if (m.peer != null) return `peer:${m.peer}`;
  return null;
}

/** A thread's stored history with this session's messages of the thread that were never stored (chat
 * history off: no history read brings them back), in time order, the last `THREAD_LIMIT` kept. */
export function withUnstored(history: ChatMessage[], unstored: ChatMessage[]): ChatMessage[] {
  if (unstored.length === 0) return history;
  const merged = unstored.reduce(appendMessage, history).sort((a, b) => a.ts - b.ts);
  return merged.length > THREAD_LIMIT ? merged.slice(merged.length - THREAD_LIMIT) : merged;
}

/** A thread's history with the live messages of that thread that arrived while it was read: a message
 * stored just after the read would otherwise be lost when the history replaces the list. */
export function withLive(history: ChatMessage[], live: ChatMessage[], ofThread: (m: ChatMessage) => boolean) {
  return live.filter(ofThread).reduce(appendMessage, history);
}

export function ChatProvider({ children }: { children?: ReactNode }) {
  const [joinedRooms, setJoinedRooms] = useState<string[]>([]);
  const [availableRooms, setAvailableRooms] = useState<RoomInfo[]>([]);
  const [peers, setPeers] = useState<string[]>([]);
  const [activeRoom, setActiveRoom] = useState<string | null>(null);
  const [activePeer, setActivePeer] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [users, setUsers] = useState<string[]>([]);
  const [autoShare, setAutoShareState] = useState(false);
  const [autoJoinRooms, setAutoJoinState] = useState<string[]>([]);
  const [unread, setUnread] = useState(0);
  const visible = useRef(false);
  // Per thread, the messages of this session that were pushed without a stored row (id below 0).
  const unstored = useRef(new Map<string, ChatMessage[]>());
  const thread = useRef<{ room: string | null; peer: string | null }>({ room: null, peer: null });
  thread.current = { room: activeRoom, peer: activePeer };
  // Each thread opened (or closed) begins anew: a history read for a thread left meanwhile is dropped.
  const threadReadings = useNewest();

  useEffect(() => {
    api.getConfig().then(
      (c) => setAutoJoinState(c.soulseek?.auto_join_rooms ?? []),
      () => {},
    );
  }, []);

  // Two joins in a row start two room readings, whose answers can come back in either order: only the
  // latest begun may set the lists (an earlier one lacks the room joined last).
  const roomReadings = useNewest();
  const refreshRooms = useCallback(async () => {
    const fresh = roomReadings.begin();
    try {
      const joined = namesOf(await api.slskRoomsJoined(), "name").filter((n) => n !== "");
      if (fresh()) setJoinedRooms(joined);
    } catch {
      // keeps the last list
    }
    try {
      const available = await api.slskRoomsAvailable();
      if (fresh()) setAvailableRooms(available);
    } catch {
      // keeps the last list
    }
  }, []);

  const refreshPeers = useCallback(async () => {
    try {
      const answered = await api.chatPrivatePeers();
      setPeers((known) => [...new Set([...answered, ...known])]);
    } catch {
      // keeps the last list
    }
  }, []);

  const loadUsers = useCallback(async (room: string) => {
    try {
      setUsers(namesOf((await api.slskRoomUsers(room)) ?? [], "username"));
    } catch {
      setUsers([]);
    }
  }, []);

  const openRoom = useCallback(
    async (room: string) => {
      const fresh = threadReadings.begin();
      setActiveRoom(room);
      setActivePeer(null);
      setMessages([]);
      try {
        const history = await api.chatHistoryRoom(room, HISTORY_LIMIT);
        const kept = unstored.current.get(`room:${room}`) ?? [];
        if (fresh()) setMessages((live) => withLive(withUnstored(history, kept), live, (m) => m.room === room));
        setAutoShareState(await api.getRoomAutoShare(room));
      } catch (e) {
        toast(errorText(e), "error");
      }
      await loadUsers(room);
    },
    [loadUsers],
  );

  const openPeer = useCallback(async (user: string) => {
    const fresh = threadReadings.begin();
    setActivePeer(user);
    setActiveRoom(null);
    setMessages([]);
    setUsers([]);
    try {
      const history = await api.chatHistoryPrivate(user, HISTORY_LIMIT);
      const kept = unstored.current.get(`peer:${user}`) ?? [];
      if (fresh()) setMessages((live) => withLive(withUnstored(history, kept), live, (m) => m.peer === user));
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const closeThread = useCallback(() => {
    threadReadings.begin();
    setActiveRoom(null);
    setActivePeer(null);
    setMessages([]);
    setUsers([]);
  }, []);

  const joinRoom = useCallback(
    async (room: string) => {
      try {
        await api.slskJoinRoom(room);
        toast(`Joined ${room}`, "success");
        await refreshRooms();
        await openRoom(room);
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshRooms, openRoom],
  );

  const leaveRoom = useCallback(
    async (room: string) => {
      try {
        await api.slskLeaveRoom(room);
        toast(`Left ${room}`, "info");
        if (thread.current.room === room) closeThread();
        void refreshRooms();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [closeThread, refreshRooms],
  );

  const sendRoomMessage = useCallback(async (text: string) => {
    const room = thread.current.room;
    const t = text.trim();
    if (room === null || t === "") return;
    try {
      await api.slskSendRoomMessage(room, t);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const sendPm = useCallback(async (text: string) => {
    const peer = thread.current.peer;
    const t = text.trim();
    if (peer === null || t === "") return;
    try {
      await api.slskSendPm(peer, t);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const shareNowPlaying = useCallback(async () => {
    const room = thread.current.room;
    if (room === null) return;
    try {
      await api.slskShareNowPlaying(room);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, []);

  const setAutoShare = useCallback(async (on: boolean) => {
    const room = thread.current.room;
    if (room === null) return;
    setAutoShareState(on);
    try {
      await api.setRoomAutoShare(room, on);
      toast(on ? `Auto-sharing now playing in ${room}` : `Auto-share off for ${room}`, "info");
    } catch (e) {
      toast(errorText(e), "error");
      setAutoShareState(!on);
    }
  }, []);

  const setAutoJoinRooms = useCallback(
    async (rooms: string[]) => {
      setAutoJoinState(rooms);
      try {
        await api.setAutoJoinRooms(rooms);
        await refreshRooms();
      } catch (e) {
        toast(errorText(e), "error");
      }
    },
    [refreshRooms],
  );

  const setChatVisible = useCallback((on: boolean) => {
    visible.current = on;
  }, []);
  const markRead = useCallback(() => setUnread(0), []);

  useBackendEvent(EVENTS.chatMessage, (m) => {
    const { room, peer } = thread.current;
    const ofThread = (m.room != null && m.room === room) || (m.peer != null && m.peer === peer);
    if (ofThread) setMessages((list) => appendMessage(list, m));
    const key = threadKey(m);
    if (m.id <= 0 && key !== null) unstored.current.set(key, appendMessage(unstored.current.get(key) ?? [], m));
    if (m.peer) {
      // Listed at once: with chat history off no stored conversation names a new sender.
      const peer = m.peer;
      setPeers((known) => (known.includes(peer) ? known : [...known, peer]));
      void refreshPeers();
    }
    if (!(visible.current && ofThread)) setUnread((n) => n + 1);
  });
  useBackendEvent(EVENTS.chatRooms, () => void refreshRooms());

  // The open room's users are read again every 30 s, while it stays open.
  useEffect(() => {
    if (activeRoom === null) return;
    const timer = setInterval(() => void loadUsers(activeRoom), USERS_POLL_MS);
    return () => clearInterval(timer);
  }, [activeRoom, loadUsers]);

  const value: ChatValue = {
    joinedRooms,
    availableRooms,
    peers,
    activeRoom,
    activePeer,
    messages,
    users,
    autoShare,
    autoJoinRooms,
    unread,
    openRoom,
    openPeer,
    closeThread,
    joinRoom,
    leaveRoom,
    sendRoomMessage,
    sendPm,
    shareNowPlaying,
    setAutoShare,
    setAutoJoinRooms,
    refreshRooms,
    refreshPeers,
    setChatVisible,
    markRead,
  };
  return <ChatContext.Provider value={value}>{children}</ChatContext.Provider>;
}

export function useChat(): ChatValue {
  const v = useContext(ChatContext);
  if (!v) throw new Error("useChat must be used within ChatProvider");
  return v;
}
