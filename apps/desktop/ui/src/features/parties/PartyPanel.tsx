// The listening party of one room: start one, join one that runs, and, while in it, the host, the play
// state, the track with its progress, the listeners, the queue and tracks to add from the library. The
// host drives playback; a guest syncs or leaves. The record is the backend's, followed by its events.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../components/errorText";
import { formatTime, plural } from "../../components/format";
import {
  ChevronDownIcon,
  ChevronUpIcon,
  CloseIcon,
  MusicIcon,
  PauseIcon,
  PlayIcon,
  SendIcon,
  TrashIcon,
} from "../../components/icons";
import { useNewest } from "../../components/useLoaded";
import { api, EVENTS, toast, useBackendEvent, type PartyState, type Track } from "../../shell/bridge";
import { useChat } from "../../shell/state/chat";
import { useSlsk } from "../../shell/state/slsk";

const SEARCH_WAIT_MS = 200;
export const INVITE_TEXT = "[party] Listening party is on — join to listen along.";
export const END_QUESTION = "End the party? Everyone in the room stops following.";

/** The host first, then every other member in order. */
export function listenersOf(state: Pick<PartyState, "host" | "members">): string[] {
  return [state.host, ...state.members.filter((m) => m !== state.host)];
}

/** How much of the entry has played, in whole percent of its duration, never above 100. */
export function progressPercent(position: number, duration: number): number {
  return duration > 0 ? Math.min(100, (position / duration) * 100) : 0;
}

/** Where a party is now: a playing one has moved on from its reported position by the time since. */
export function livePosition(position: number, playing: boolean, sinceMs: number, duration: number): number {
  if (!playing) return position;
  const at = position + Math.max(0, sinceMs) / 1000;
  return duration > 0 ? Math.min(duration, at) : at;
}

/** Whether this user takes part: hosting, or having joined the party. */
export function takesPart(state: PartyState, me: string | null | undefined): boolean {
  if (state.is_host) return true;
  if (typeof state.following === "boolean") return state.following;
  return !!me && state.members.includes(me);
}

export function PartyPanel({ room }: { room: string }) {
  const { openPeer } = useChat();
  const { status } = useSlsk();
  const [party, setPartyState] = useState<PartyState | null>(null);
  // When the shown state was reported, for the position of a playing party between reports.
  const [reportedAt, setReportedAt] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const setParty = (s: PartyState | null) => {
    setPartyState(s);
    setReportedAt(Date.now());
    setNow(Date.now());
  };
  const [text, setText] = useState("");
  const [results, setResults] = useState<Track[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reading = useNewest([room]);
  const searchGuard = useNewest();

  useEffect(() => {
    setParty(null);
    const fresh = reading.begin();
    api.partyStatus(room).then(
      (s) => fresh() && setParty(s),
      () => {},
    );
  }, [room]);

  useBackendEvent(EVENTS.partyUpdate, (u) => {
    if (u.room === room) setParty(u.state);
  });

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const playing = !!party?.playing;
  useEffect(() => {
    if (!playing) return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [playing]);

  const act = (call: () => Promise<unknown>, done?: () => void) => async () => {
    try {
      await call();
      done?.();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const onType = (value: string) => {
    setText(value);
    if (timer.current) clearTimeout(timer.current);
    const fresh = searchGuard.begin();
    const q = value.trim();
    if (q.length < 2) {
      setResults([]);
      return;
    }
    timer.current = setTimeout(() => {
      api.searchTracks(q, 10).then(
        (r) => fresh() && setResults(r),
        () => fresh() && setResults([]),
      );
    }, SEARCH_WAIT_MS);
  };

  if (!party)
    return (
      <div className="tb-party-none">
        <p className="tb-chat-hint">
          Start a listening party: everyone in the room can add tracks; you control playback.
        </p>
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-btn-sm"
          onClick={act(
            () => api.partyStart(room),
            () => toast("Party started — you're the host", "success"),
          )}
        >
          Start party
        </button>
      </div>
    );

  const host = party.is_host;
  const joined = takesPart(party, status.username);
  const current = typeof party.index === "number" ? (party.queue[party.index] ?? null) : null;
  const p = livePosition(party.position ?? 0, party.playing, now - reportedAt, current?.duration ?? 0);
  const listeners = listenersOf(party);

  return (
    <div className="tb-party">
      <div className="tb-party-header">
        <div className="tb-party-title">
          <MusicIcon size={14} /> Party
        </div>
        <div className="tb-party-host" title={`Host: ${party.host}`}>
          {host ? "you're the host" : `host: ${party.host}`}
        </div>
        <div className={party.playing ? "tb-party-state is-playing" : "tb-party-state"}>
          {party.playing ? (
            "▶ playing"
          ) : (
            <>
              <span className="tb-party-state-mark">⏸</span> paused
            </>
          )}
        </div>
        <div className="tb-party-buttons">
          {host ? (
            <>
              <button
                type="button"
                className="tb-icon-btn"
                aria-label="Invite the room"
                title="Invite the room"
                onClick={act(
                  () => api.slskSendRoomMessage(room, INVITE_TEXT),
                  () => toast("Invite sent to the room", "success"),
                )}
              >
                <SendIcon size={13} />
              </button>
              <button
                type="button"
                className="tb-icon-btn tb-icon-danger"
                aria-label="End party"
                title="End the party for everyone"
                onClick={() => {
                  if (window.confirm(END_QUESTION))
                    void act(
                      () => api.partyEnd(room),
                      () => setParty(null),
                    )();
                }}
              >
                <CloseIcon size={13} />
              </button>
            </>
          ) : joined ? (
            <>
              <button
                type="button"
                className="tb-btn tb-btn-ghost tb-btn-sm"
                title="Force position sync with the host"
                onClick={act(
                  () => api.playerSeek(p + 1),
                  () => toast("Syncing with the host…", "info"),
                )}
              >
                Sync
              </button>
              <button
                type="button"
                className="tb-icon-btn tb-icon-danger"
                aria-label="Leave party"
                title="Leave party"
                onClick={act(
                  () => api.partyLeave(room),
                  () => setParty(null),
                )}
              >
                <CloseIcon size={13} />
              </button>
            </>
          ) : (
            <button
              type="button"
              className="tb-btn tb-btn-primary tb-btn-sm"
              title="Follow the host's playback"
              onClick={act(
                () => api.partyJoin(room),
                () => toast(`Joined the party in ${room}`, "success"),
              )}
            >
              Join
            </button>
          )}
        </div>
      </div>
      {current && (
        <div className="tb-party-now">
          <div className="tb-party-now-title" title={current.title}>
            {current.title}
          </div>
          <div className="tb-party-now-artist">{current.artist}</div>
          <div className="tb-scan-bar tb-party-bar">
            <div className="tb-scan-fill" style={{ width: `${progressPercent(p, current.duration)}%` }} />
          </div>
          <div className="tb-party-times">
            {formatTime(p)} / {formatTime(current.duration)}
          </div>
        </div>
      )}
      {host && current && (
        <div className="tb-party-controls">
          {party.playing ? (
            <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={act(() => api.partyPause(room))}>
              <PauseIcon size={13} /> Pause
            </button>
          ) : (
            <button
              type="button"
              className="tb-btn tb-btn-primary tb-btn-sm"
              onClick={act(() => api.partyPlay(room, party.index as number))}
            >
              <PlayIcon size={13} /> Resume
            </button>
          )}
        </div>
      )}
      {(party.members.length > 0 || host) && (
        <div className="tb-party-members">
          <div className="tb-party-label">{plural(listeners.length, "listener")}</div>
          <div className="tb-party-member-chips">
            {listeners.map((name) => (
              <button
                key={name}
                type="button"
                className="tb-party-member"
                title={`Message ${name}`}
                onClick={() => void openPeer(name)}
              >
                {name}
              </button>
            ))}
          </div>
        </div>
      )}
      <div className="tb-party-queue">
        <div className="tb-party-label">{plural(party.queue.length, "track")} in the queue</div>
        {party.queue.map((t, i) => (
          <div key={`${t.title}-${i}`} className={i === party.index ? "tb-party-track is-current" : "tb-party-track"}>
            <button
              type="button"
              className="tb-party-track-main"
              title={host ? "Play this" : undefined}
              disabled={!host}
              onClick={act(() => api.partyPlay(room, i))}
            >
              <span className="tb-party-track-title">{t.title}</span>
              <span className="tb-party-track-artist">{t.artist}</span>
            </button>
            {host && (
              <>
                <button
                  type="button"
                  className="tb-icon-btn"
                  aria-label="Move up"
                  disabled={i === 0}
                  onClick={act(() => api.partyMove(room, i, i - 1))}
                >
                  <ChevronUpIcon size={12} />
                </button>
                <button
                  type="button"
                  className="tb-icon-btn"
                  aria-label="Move down"
                  disabled={i === party.queue.length - 1}
                  onClick={act(() => api.partyMove(room, i, i + 1))}
                >
                  <ChevronDownIcon size={12} />
                </button>
                <button
                  type="button"
                  className="tb-icon-btn tb-icon-danger"
                  aria-label="Remove"
                  onClick={act(() => api.partyRemove(room, i))}
                >
                  <TrashIcon size={12} />
                </button>
              </>
            )}
          </div>
        ))}
      </div>
      <div className="tb-party-add">
        <input
          className="tb-input"
          aria-label="Add from your library"
          placeholder="Add from your library…"
          value={text}
          onChange={(e) => onType(e.target.value)}
        />
        {results.length > 0 && (
          <div className="tb-party-results">
            {results.map((r) => (
              <button
                key={r.id}
                type="button"
                className="tb-party-result"
                onClick={act(
                  () => api.partyAdd(room, r.id),
                  () => {
                    toast(`Added “${r.title}”`, "success");
                    setText("");
                    setResults([]);
                  },
                )}
              >
                <span className="tb-party-result-title">{r.title}</span>
                <span className="tb-party-result-artist">{r.artist ?? "Unknown artist"}</span>
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
