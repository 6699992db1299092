import { useEffect, useState } from "react";
import { AlbumArt } from "../../components/AlbumArt";
import { formatTime } from "../../components/format";
import {
  DownloadIcon,
  LyricsIcon,
  MutedIcon,
  NextIcon,
  PauseIcon,
  PlayIcon,
  PreviousIcon,
  QueueIcon,
  RepeatIcon,
  RepeatOneIcon,
  SearchIcon,
  ShuffleIcon,
  StopIcon,
  VolumeIcon,
} from "../../components/icons";
import { cachedTrack } from "../../components/trackCache";
import {
  api,
  EVENTS,
  useBackendEvent,
  type LastfmStatus,
  type QueueTrack,
  type RepeatMode,
  type Track,
} from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { usePlayerState, usePlayPosition } from "../../shell/state/player";
import { LyricsPanel } from "./LyricsPanel";
import { SeekBar } from "./SeekBar";

const REPEAT_CYCLE: RepeatMode[] = ["off", "all", "one"];

export function nextRepeat(mode: string): RepeatMode {
  const at = REPEAT_CYCLE.indexOf(mode as RepeatMode);
  return at < 0 ? "off" : REPEAT_CYCLE[(at + 1) % REPEAT_CYCLE.length];
}

export function formatLine(t: Track): string {
  let s = t.format;
  if (t.bit_depth) s += ` ${t.bit_depth}-bit`;
  if (t.sample_rate) s += ` / ${Math.round(t.sample_rate / 100) / 10} kHz`;
  return s;
}

/**
 * What Next plays, for the bar's "Next:" line: the entry after the current one in queue order (the first
 * when the current one is not found), or none. With repeat "one" Next plays the current entry again, and
 * with repeat "all" it goes round from the last entry to the first. Under shuffle the line keeps to
 * queue order.
 */
export function nextTrack(
  current: QueueTrack | null,
  queue: QueueTrack[],
  repeat: RepeatMode = "off",
): QueueTrack | null {
  if (!current || queue.length === 0) return null;
  if (repeat === "one") return current;
  // The current entry itself when the snapshot holds it (the same track may stand twice), else by id.
  const held = queue.indexOf(current);
  const at = held >= 0 ? held : queue.findIndex((t) => t.id === current.id);
  const candidate = at < 0 ? queue[0] : (queue[at + 1] ?? (repeat === "all" ? queue[0] : undefined));
  return candidate && candidate.id !== current.id ? candidate : null;
}

/** The download folder of the settings (without a closing separator), read once; null until then. */
export function useDownloadDir(): string | null {
  const [dir, setDir] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.getConfig().then(
      (c) => live && setDir(c.download_dir.replace(/[/\\]+$/, "")),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return dir;
}

export function isDownloaded(path: string | null | undefined, downloadDir: string | null): boolean {
  if (!path || !downloadDir) return false;
  const p = path.toLowerCase();
  const d = downloadDir.toLowerCase();
  return p.startsWith(`${d}/`) || p.startsWith(`${d}\\`);
}

// The position and the seek line are the only parts that change every 500 ms; they read the position
// themselves so the rest of the bar re-renders only when the player's state does.
function Seek() {
  const { duration, seek, state } = usePlayerState();
  const position = usePlayPosition();
  // A stopped player refuses a seek: the line takes no click then rather than answer with an error.
  return (
    <SeekBar
      className="tb-playerbar-seek"
      position={position}
      duration={duration}
      disabled={state === "stopped"}
      onSeek={(s) => void seek(s)}
    />
  );
}

function PlayTime() {
  const { duration } = usePlayerState();
  const position = usePlayPosition();
  return (
    <span className="tb-playerbar-time">
      {formatTime(position)} / {formatTime(duration)}
    </span>
  );
}

export function PlayerBar({ onOpenQueue, navigate }: { onOpenQueue: () => void; navigate: Navigate }) {
  const p = usePlayerState();
  const [lyricsOpen, setLyricsOpen] = useState(false);
  const downloadDir = useDownloadDir();
  const [lastfm, setLastfm] = useState<LastfmStatus | null>(null);

  useEffect(() => {
    let live = true;
    api.lastfmStatus().then(
      (s) => live && setLastfm(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [p.state]);
  // A failed scrobble (and the next one that goes through) is announced as it happens.
  useBackendEvent(EVENTS.lastfmStatus, setLastfm);

  const current = p.currentTrack;
  const record = current ? cachedTrack(current.id) : null;
  const downloaded = isDownloaded(record?.path ?? current?.path, downloadDir);
  const upNext = nextTrack(current, p.queue, p.repeat);
  const playing = p.state === "playing";
  const volumePct = p.muted ? 0 : Math.round(p.volume * 100);

  return (
    <footer className="tb-playerbar">
      <Seek />
      <div className="tb-playerbar-left">
        <AlbumArt path={record?.art_path} alt={current?.title ?? ""} className="tb-playerbar-art" />
        <div className="tb-playerbar-now">
          <div className="tb-playerbar-title" title={current?.title ?? undefined}>
            {playing && (
              <span className="tb-eq" aria-hidden="true">
                <i />
                <i />
                <i />
                <i />
              </span>
            )}
            <span className="tb-playerbar-title-text">{current?.title || "Nothing playing"}</span>
            {record && <span className="tb-playerbar-format">{formatLine(record)}</span>}
          </div>
          <div className="tb-playerbar-artist">
            {current ? current.artist || "Unknown artist" : "Pick something from your library"}
            {downloaded && (
              <span className="tb-source-badge" title="Downloaded from Soulseek">
                <DownloadIcon size={10} /> Soulseek
              </span>
            )}
            {lastfm?.connected &&
              (lastfm.scrobble_error ? (
                <span
                  className="tb-source-badge tb-lastfm-badge is-failed"
                  title={`The last scrobble failed: ${lastfm.scrobble_error}`}
                  data-tip={`Last scrobble failed: ${lastfm.scrobble_error}`}
                >
                  Last.fm · not scrobbled
                </span>
              ) : (
                <span className="tb-source-badge tb-lastfm-badge" title="Scrobbling to Last.fm">
                  Last.fm
                </span>
              ))}
          </div>
          {upNext && (
            <div className="tb-playerbar-next" title={upNext.title ?? undefined}>
              Next: <bdi>{upNext.title || "—"}</bdi> · <bdi>{upNext.artist || "Unknown artist"}</bdi>
            </div>
          )}
        </div>
      </div>
      <div className="tb-playerbar-center tb-transport">
        <button
          type="button"
          className={`tb-transport-btn${p.shuffle ? " is-on" : ""}`}
          aria-label="Toggle shuffle"
          title={p.shuffle ? "Shuffle on" : "Shuffle off"}
          data-tip="Shuffle — play the queue in random order"
          onClick={() => void p.setShuffle(!p.shuffle)}
        >
          <ShuffleIcon size={17} />
        </button>
        <button
          type="button"
          className="tb-transport-btn"
          aria-label="Previous track"
          title="Previous"
          data-tip="Previous track"
          onClick={() => void p.previous()}
        >
          <PreviousIcon size={19} />
        </button>
        <button
          type="button"
          className="tb-play-btn"
          aria-label={playing ? "Pause" : "Play"}
          data-tip={playing ? "Pause" : "Play"}
          onClick={() => void p.toggle()}
        >
          {playing ? <PauseIcon size={22} /> : <PlayIcon size={22} />}
        </button>
        <button
          type="button"
          className="tb-transport-btn"
          aria-label="Next track"
          title="Next"
          data-tip="Next track"
          onClick={() => void p.next()}
        >
          <NextIcon size={19} />
        </button>
        <button
          type="button"
          className={`tb-transport-btn${p.repeat !== "off" ? " is-on" : ""}`}
          aria-label="Toggle repeat"
          title={p.repeat === "off" ? "Repeat off" : p.repeat === "one" ? "Repeat one" : "Repeat all"}
          data-tip="Repeat: off / all / one"
          onClick={() => void p.setRepeat(nextRepeat(p.repeat))}
        >
          {p.repeat === "one" ? <RepeatOneIcon size={17} /> : <RepeatIcon size={17} />}
        </button>
      </div>
      <div className="tb-playerbar-right">
        <PlayTime />
        {current && (
          <button
            type="button"
            className="tb-icon-btn"
            aria-label="Find on Soulseek"
            title="Find on Soulseek"
            data-tip="Search this track on Soulseek"
            onClick={() =>
              navigate({ name: "soulseek", query: `${current.artist ?? ""} ${current.title ?? ""}`.trim() })
            }
          >
            <SearchIcon size={15} />
          </button>
        )}
        <button
          type="button"
          className="tb-icon-btn"
          aria-label="Show lyrics"
          title="Lyrics"
          data-tip="Show lyrics"
          onClick={() => setLyricsOpen(true)}
        >
          <LyricsIcon size={15} />
        </button>
        <button
          type="button"
          className="tb-icon-btn"
          aria-label={p.muted ? "Unmute" : "Mute"}
          title={p.muted ? "Unmute" : "Mute"}
          data-tip={p.muted ? "Unmute (restores your last volume)" : "Mute"}
          onClick={() => void p.toggleMute()}
        >
          {p.muted ? <MutedIcon size={16} /> : <VolumeIcon size={16} />}
        </button>
        <input
          className="tb-range"
          type="range"
          min={0}
          max={100}
          step={1}
          aria-label="Volume"
          value={volumePct}
          style={{ ["--tb-range-fill" as string]: `${volumePct}%` }}
          onChange={(e) => void p.setVolume(Number(e.target.value) / 100)}
        />
        <span className="tb-vol-pct">{volumePct}%</span>
        <button
          type="button"
          className="tb-icon-btn"
          aria-label="Stop playback"
          title="Stop"
          data-tip="Stop playback and clear the queue"
          onClick={async () => {
            await p.stop();
            await p.queueClear();
          }}
        >
          <StopIcon size={15} />
        </button>
        <button type="button" className="tb-icon-btn" aria-label="Show queue" onClick={onOpenQueue}>
          <QueueIcon size={15} />
        </button>
      </div>
      {lyricsOpen && <LyricsPanel track={current} onClose={() => setLyricsOpen(false)} />}
    </footer>
  );
}
