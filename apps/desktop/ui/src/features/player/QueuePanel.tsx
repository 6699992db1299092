// The play queue, sliding in over the page: play from any entry, move, remove and clear.
import { AlbumArt } from "../../components/AlbumArt";
import { formatTime } from "../../components/format";
import { ChevronDownIcon, ChevronUpIcon, QueueIcon, TrashIcon } from "../../components/icons";
import { cachedTrack } from "../../components/trackCache";
import { usePlayerState } from "../../shell/state/player";
import { isDownloaded, useDownloadDir } from "./PlayerBar";
import { SidePanel } from "./SidePanel";

export function QueuePanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { queue, currentTrack, playAtQueueIndex, queueMove, queueRemoveAt, queueClear } = usePlayerState();
  const downloadDir = useDownloadDir();

  if (!open) return null;
  const n = queue.length;
  return (
    <SidePanel
      className="tb-queue"
      label="Play queue"
      title={
        <>
          <QueueIcon size={16} /> Queue
        </>
      }
      closeLabel="Close queue"
      tools={
        <>
          <span className="tb-queue-count">
            {n} track{n === 1 ? "" : "s"}
          </span>
          {n > 0 && (
            <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void queueClear()}>
              Clear
            </button>
          )}
        </>
      }
      onClose={onClose}
    >
      <div className="tb-queue-list">
        {n === 0 && <div className="tb-queue-empty">The queue is empty — play something first.</div>}
        {queue.map((entry, i) => {
          const current = currentTrack !== null && entry.id === currentTrack.id;
          const record = cachedTrack(entry.id);
          const downloaded = isDownloaded(record?.path ?? entry.path, downloadDir);
          return (
            <div key={`${entry.id}:${i}`} className={current ? "tb-queue-item is-current" : "tb-queue-item"}>
              <button type="button" className="tb-queue-item-main" onClick={() => void playAtQueueIndex(i)}>
                <span className="tb-queue-idx">
                  {current ? (
                    <span className="tb-eq tb-eq-bounce">
                      <i />
                      <i />
                      <i />
                    </span>
                  ) : (
                    i + 1
                  )}
                </span>
                <AlbumArt path={record?.art_path} alt={entry.title ?? ""} className="tb-queue-art" />
                <span className="tb-queue-main">
                  <span className="tb-queue-item-title">
                    {entry.title || "Unknown title"}
                    {downloaded && (
                      <span className="tb-source-badge" title="Downloaded from Soulseek">
                        Soulseek
                      </span>
                    )}
                  </span>
                  <span className="tb-queue-item-artist">{entry.artist || "Unknown artist"}</span>
                </span>
                <span className="tb-queue-dur">{formatTime(entry.duration ?? 0)}</span>
              </button>
              <div className="tb-queue-item-actions">
                <button
                  type="button"
                  className="tb-icon-btn"
                  aria-label="Move up"
                  title="Move up"
                  disabled={i === 0}
                  onClick={() => void queueMove(i, i - 1)}
                >
                  <ChevronUpIcon size={13} />
                </button>
                <button
                  type="button"
                  className="tb-icon-btn"
                  aria-label="Move down"
                  title="Move down"
                  disabled={i === n - 1}
                  onClick={() => void queueMove(i, i + 1)}
                >
                  <ChevronDownIcon size={13} />
                </button>
                <button
                  type="button"
                  className="tb-icon-btn tb-icon-danger"
                  aria-label="Remove from queue"
                  title="Remove"
                  onClick={() => void queueRemoveAt(i)}
                >
                  <TrashIcon size={13} />
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </SidePanel>
  );
}
