// The chat page: joined rooms, the public directory and private conversations; the open thread with its
// composer; and, for a room, its users and the listening-party panel. Peer texts and names are shown as
// text only, never read as markup or followed as links.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { EmptyState } from "../../components/EmptyState";
import { plural } from "../../components/format";
import { CloseIcon, MusicIcon, PlusIcon, SearchIcon, SendIcon } from "../../components/icons";
import { api } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useChat } from "../../shell/state/chat";
import { usePlayerState } from "../../shell/state/player";
import { useSlsk } from "../../shell/state/slsk";

export const DIRECTORY_CAP = 60;
const PARTY_ROOMS_MS = 10000;
const NOW_PLAYING = "[now playing] ";

/** What a now-playing post names, for a search; null for any other message or an empty one. */
export function nowPlayingQuery(text: string): string | null {
  if (!text.toLowerCase().startsWith(NOW_PLAYING)) return null;
  const rest = text.slice(NOW_PLAYING.length).trim();
  return rest === "" ? null : rest;
}

/** The room's users, this user first, the others in the locale's order. */
export function orderUsers(users: string[], me: string | null | undefined): string[] {
  const others = users.filter((u) => u !== me).sort((a, b) => a.localeCompare(b));
  return me && users.includes(me) ? [me, ...others] : others;
}

const timeOfDay = (ts: number) => new Date(ts * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

export function ChatView({ navigate, partyPanel }: { navigate: Navigate; partyPanel?: (room: string) => ReactNode }) {
  const { status, setup } = useSlsk();
  const chat = useChat();
  const { currentTrack } = usePlayerState();
  const [text, setText] = useState("");
  const [directoryOpen, setDirectoryOpen] = useState(false);
  const [partyRooms, setPartyRooms] = useState<string[]>([]);
  const list = useRef<HTMLDivElement>(null);
  const online = status.running && status.logged_in;
  const { setChatVisible, markRead, refreshRooms, refreshPeers } = chat;

  useEffect(() => {
    setChatVisible(true);
    markRead();
    return () => setChatVisible(false);
  }, [setChatVisible, markRead]);

  useEffect(() => markRead(), [chat.activeRoom, chat.activePeer, markRead]);

  useEffect(() => {
    if (!status.logged_in) return;
    let live = true;
    const readParties = () =>
      api.partiesActive().then(
        (rooms) => live && setPartyRooms(rooms),
        () => live && setPartyRooms([]),
      );
    void refreshRooms();
    void refreshPeers();
    void readParties();
    const timer = setInterval(() => void readParties(), PARTY_ROOMS_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [status.logged_in, refreshRooms, refreshPeers]);

  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chat.messages]);

  if (!online)
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="Chat is offline"
        subtitle="Connect to Soulseek (Settings or the Soulseek tab) to join rooms and talk with other users."
        actionLabel="Connect"
        onAction={() => void setup()}
      />
    );

  const send = () => {
    const t = text.trim();
    if (t === "") return;
    setText("");
    if (chat.activeRoom !== null) void chat.sendRoomMessage(t);
    else if (chat.activePeer !== null) void chat.sendPm(t);
  };

  const partyDot = (room: string, title = "A listening party is live in this room") =>
    partyRooms.includes(room) ? <span className="tb-party-dot" title={title} /> : null;
  const find = (query: string) => navigate({ name: "soulseek", query });
  const title = chat.activeRoom ?? (chat.activePeer !== null ? `@${chat.activePeer}` : null);
  const directory = chat.availableRooms.filter((r) => !chat.joinedRooms.includes(r.name)).slice(0, DIRECTORY_CAP);

  return (
    <div className="tb-chat">
      <aside className="tb-chat-threads">
        <div className="tb-chat-section-label">Rooms</div>
        {chat.joinedRooms.length === 0 && <div className="tb-chat-hint">Join a room from the directory below.</div>}
        {chat.joinedRooms.map((room) => {
          const auto = chat.autoJoinRooms.includes(room);
          return (
            // The row opens the room on a click anywhere; its name is the button that the keyboard and
            // assistive technology reach, beside the star and the cross (buttons cannot nest).
            <div
              key={room}
              className={room === chat.activeRoom ? "tb-chat-thread is-active" : "tb-chat-thread"}
              onClick={() => void chat.openRoom(room)}
            >
              <button type="button" className="tb-chat-thread-name" title={room}>
                # {room}
              </button>
              {partyDot(room)}
              <button
                type="button"
                className={auto ? "tb-chat-thread-star is-on" : "tb-chat-thread-star"}
                aria-label={auto ? `Stop auto-joining ${room}` : `Auto-join ${room} on connect`}
                title={auto ? "Auto-joins on connect" : "Auto-join on connect"}
                onClick={(e) => {
                  e.stopPropagation();
                  void chat.setAutoJoinRooms(
                    auto ? chat.autoJoinRooms.filter((r) => r !== room) : [...chat.autoJoinRooms, room],
                  );
                }}
              >
                ★
              </button>
              <button
                type="button"
                className="tb-chat-thread-x"
                aria-label={`Leave ${room}`}
                onClick={(e) => {
                  e.stopPropagation();
                  void chat.leaveRoom(room);
                }}
              >
                <CloseIcon size={12} />
              </button>
            </div>
          );
        })}
        <button type="button" className="tb-chat-directory-toggle" onClick={() => setDirectoryOpen((o) => !o)}>
          <PlusIcon size={13} /> Public rooms ({chat.availableRooms.length})
        </button>
        {directoryOpen && (
          <div className="tb-chat-directory">
            {chat.availableRooms.length === 0 ? (
              <div className="tb-chat-hint">Directory is empty right now.</div>
            ) : (
              directory.map((r) => (
                <button
                  key={r.name}
                  type="button"
                  className="tb-chat-thread"
                  title={r.is_private ? "Private room" : `${r.user_count} users`}
                  onClick={() => void chat.joinRoom(r.name)}
                >
                  <span className="tb-chat-thread-name"># {r.name}</span>
                  {partyDot(r.name)}
                  <span className="tb-chat-thread-count">{r.user_count}</span>
                </button>
              ))
            )}
          </div>
        )}
        <div className="tb-chat-section-label tb-chat-section-gap">Messages</div>
        {chat.peers.length === 0 ? (
          <div className="tb-chat-hint">Private conversations appear here.</div>
        ) : (
          chat.peers.map((p) => (
            <button
              key={p}
              type="button"
              className={p === chat.activePeer ? "tb-chat-thread is-active" : "tb-chat-thread"}
              title={p}
              onClick={() => void chat.openPeer(p)}
            >
              <span className="tb-chat-thread-name">@ {p}</span>
            </button>
          ))
        )}
      </aside>
      <section className="tb-chat-main">
        {title === null ? (
          <EmptyState
            icon={<MusicIcon size={40} />}
            title="Pick a conversation"
            subtitle="Join a room from the directory or open a private message."
          />
        ) : (
          <>
            <div className="tb-chat-header">
              <div className="tb-chat-title" title={title}>
                {title}
              </div>
              {chat.activeRoom !== null && (
                <>
                  <div className="tb-chat-header-meta">
                    {partyDot(chat.activeRoom, "A listening party is live")}
                    {plural(chat.users.length, "user")} here
                  </div>
                  <div className="tb-chat-actions">
                    <button
                      type="button"
                      className="tb-btn tb-btn-ghost tb-btn-sm"
                      title="Share what's playing to this room"
                      disabled={!currentTrack}
                      onClick={() => void chat.shareNowPlaying()}
                    >
                      <MusicIcon size={13} /> Share now playing
                    </button>
                    <label className="tb-chat-autoshare">
                      <input
                        type="checkbox"
                        checked={chat.autoShare}
                        onChange={(e) => void chat.setAutoShare(e.target.checked)}
                      />{" "}
                      Auto-share
                    </label>
                  </div>
                </>
              )}
            </div>
            <div className="tb-chat-messages" ref={list}>
              {chat.messages.length === 0 ? (
                <div className="tb-chat-hint">No messages yet — say hello.</div>
              ) : (
                chat.messages.map((m, i) => {
                  const query = nowPlayingQuery(m.text);
                  return (
                    <div key={`${m.id}-${i}`} className={m.username === "me" ? "tb-chat-msg is-own" : "tb-chat-msg"}>
                      <div className="tb-chat-msg-meta">
                        <span className="tb-chat-msg-user">{m.username}</span>
                        {query !== null && (
                          <button
                            type="button"
                            className="tb-icon-btn tb-chat-msg-search"
                            title="Find on Soulseek"
                            aria-label="Find on Soulseek"
                            onClick={() => find(query)}
                          >
                            <SearchIcon size={12} />
                          </button>
                        )}
                        <span className="tb-chat-msg-time">{timeOfDay(m.ts)}</span>
                      </div>
                      <div className="tb-chat-msg-text">{m.text}</div>
                    </div>
                  );
                })
              )}
            </div>
            <div className="tb-chat-composer">
              <input
                className="tb-input"
                aria-label="Message"
                placeholder={chat.activeRoom !== null ? `Message #${chat.activeRoom}` : "Private message"}
                value={text}
                onChange={(e) => setText(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") send();
                }}
              />
              <button
                type="button"
                className="tb-btn tb-btn-primary"
                aria-label="Send"
                disabled={text.trim() === ""}
                onClick={send}
              >
                <SendIcon size={14} />
              </button>
            </div>
          </>
        )}
      </section>
      {chat.activeRoom !== null && (
        <aside className="tb-chat-users">
          {partyPanel?.(chat.activeRoom)}
          <div className="tb-chat-section-label">{plural(chat.users.length, "user")}</div>
          <div className="tb-chat-user-list">
            {orderUsers(chat.users, status.username).map((u) => (
              <div key={u} className={u === status.username ? "tb-chat-user is-you" : "tb-chat-user"}>
                <span className="tb-chat-user-name" title={u}>
                  {u}
                </span>
                {u === status.username && <span className="tb-chat-you">you</span>}
                <span className="tb-chat-user-actions">
                  <button
                    type="button"
                    className="tb-icon-btn"
                    aria-label={`Message ${u}`}
                    title="Private message"
                    onClick={() => void chat.openPeer(u)}
                  >
                    <SendIcon size={12} />
                  </button>
                  <button
                    type="button"
                    className="tb-icon-btn"
                    aria-label={`Find ${u} on Soulseek`}
                    title="Find on Soulseek"
                    onClick={() => find(u)}
                  >
                    <SearchIcon size={12} />
                  </button>
                </span>
              </div>
            ))}
          </div>
        </aside>
      )}
    </div>
  );
}
