// The Downloads tab (every recorded download, live, with the actions its state allows) and the Uploads
// tab (what others fetch from this user, read from the daemon every 3 s).
import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../components/errorText";
import { visibleControls } from "../../components/strangerText";
import { fileLabels, plural } from "../../components/format";
import {
  ChevronUpIcon,
  CloseIcon,
  DownloadIcon,
  FolderIcon,
  PauseIcon,
  PlayIcon,
  SendIcon,
  TrashIcon,
  UploadIcon,
} from "../../components/icons";
import { EmptyState } from "../../components/EmptyState";
import {
  revealDownloadFolder,
  TransferButton,
  TransferCells,
  TransferStateCell,
  TransferTableHead,
  SpeedSparkline,
  speedText,
  transferStateLabel,
  usePeerPresence,
} from "../../components/transfers";
import { api, toast, type Id, type Transfer, type TransferRecord } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useChat } from "../../shell/state/chat";
import { activeTransfers, useSlsk } from "../../shell/state/slsk";
import { SortableHeader, userCellMenu, type OnUserMenu } from "./common";
import { audioExtensions, fileExtension } from "./resultRules";

export const SAMPLE_CAP = 80;
const UPLOADS_POLL_MS = 3000;

type TransferSortKey = "filename" | "username" | "state";

export function transferSortValue(r: { username: string; filename: string; state: string }, key: string): string {
  if (key === "username") return r.username.toLowerCase();
  if (key === "state") return r.state;
  return r.filename.toLowerCase();
}

function sortBy<T extends { username: string; filename: string; state: string }>(list: T[], key: string, dir: 1 | -1) {
  return [...list].sort((a, b) => {
    const va = transferSortValue(a, key);
    const vb = transferSortValue(b, key);
    return va < vb ? -dir : va > vb ? dir : 0;
  });
}

/** A tab's sort order and its table head, whose sortable headers change it. */
function useSort() {
  const [sort, setSortState] = useState<{ key: TransferSortKey; dir: 1 | -1 }>({ key: "filename", dir: 1 });
  const setSort = (k: string) =>
    setSortState((s) =>
      s.key === k ? { key: s.key, dir: s.dir === 1 ? -1 : 1 } : { key: k as TransferSortKey, dir: 1 },
    );
  const head = (
    <TransferTableHead
      sortable={(label, k) => (
        <SortableHeader key={k} label={label} k={k} sortKey={sort.key} sortDir={sort.dir} setSort={setSort} />
      )}
    />
  );
  return { sort, head };
}

/** Appends each listed transfer's bytes to its samples (the last 80 kept) and drops vanished ids. */
export function addSamples(store: Map<Id, number[]>, list: TransferRecord[]): Map<Id, number[]> {
  const next = new Map<Id, number[]>();
  for (const t of list) {
    const prev = store.get(t.id) ?? [];
    const points = [...prev, t.bytes_transferred];
    next.set(t.id, points.length > SAMPLE_CAP ? points.slice(points.length - SAMPLE_CAP) : points);
  }
  return next;
}

function TransferActions({ id, state, localPath }: { id: Id; state: string; localPath: string | null }) {
  const { prioritize, pause, resume, cancel } = useSlsk();
  const btn = (
    label: string,
    icon: React.ReactNode,
    onClick: () => void,
    danger = false,
    title?: string,
    tip?: string,
  ) => (
    <TransferButton key={label} label={label} icon={icon} onClick={onClick} danger={danger} title={title} tip={tip} />
  );
  const direct = (call: () => Promise<unknown>) => () => void call().catch((e) => toast(errorText(e), "error"));
  const remove = btn("Remove", <TrashIcon size={13} />, () => void cancel(id), true);
  let buttons: React.ReactNode[];
  if (state === "queued")
    buttons = [
      btn(
        "Move to front of queue",
        <ChevronUpIcon size={13} />,
        () => void prioritize(id),
        false,
        "Move to front of queue",
        "Move to the front of the queue",
      ),
      btn("Pause", <PauseIcon size={13} />, () => void pause(id)),
      btn("Cancel", <CloseIcon size={13} />, () => void cancel(id), true),
    ];
  else if (state === "downloading")
    buttons = [
      btn("Pause", <PauseIcon size={13} />, () => void pause(id)),
      btn("Cancel", <CloseIcon size={13} />, () => void cancel(id), true),
    ];
  else if (state === "paused") buttons = [btn("Resume", <PlayIcon size={13} />, () => void resume(id)), remove];
  else if (state === "failed") buttons = [btn("Retry", <PlayIcon size={13} />, () => void resume(id)), remove];
  else if (state === "completed" && localPath)
    buttons = [
      // Only a file that is audio by its real extension plays; a name may only look like one.
      ...(audioExtensions.includes(fileExtension(localPath))
        ? [
            btn(
              "Play",
              <PlayIcon size={13} />,
              direct(() => api.playLocalPath(localPath, false)),
              false,
              "Play in Tambrel",
            ),
          ]
        : []),
      btn(
        "Show in file manager",
        <FolderIcon size={13} />,
        direct(() => api.revealInFinder(localPath)),
      ),
      remove,
    ];
  else buttons = [remove];
  return <span className="tb-transfer-actions">{buttons}</span>;
}

export function TransfersTab({ onUserMenu }: { onUserMenu: OnUserMenu }) {
  const { transfers, clearFinished, refreshTransfers } = useSlsk();
  const { sort, head } = useSort();
  const [samples, setSamples] = useState<Map<Id, number[]>>(new Map());
  const [retrying, setRetrying] = useState(false);
  const presence = usePeerPresence(transfers.map((t) => t.username));

  // Every change of the list is one sample per transfer, for as long as the tab shows.
  useEffect(() => setSamples((s) => addSamples(s, transfers)), [transfers]);

  const sorted = useMemo(() => sortBy(transfers, sort.key, sort.dir), [transfers, sort]);
  const labels = useMemo(() => fileLabels(transfers), [transfers]);

  if (transfers.length === 0)
    return (
      <EmptyState
        icon={<DownloadIcon size={40} />}
        title="No downloads yet"
        subtitle="Find something in the Search tab and hit Download — it will appear here and land in your library when finished."
      />
    );

  const failed = transfers.filter((t) => t.state === "failed").length;

  const retry = async () => {
    setRetrying(true);
    try {
      const n = await api.slskRetryAll();
      toast(n > 0 ? `Re-enqueued ${n} failed download${n === 1 ? "" : "s"}` : "Nothing to retry", "success");
      void refreshTransfers();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setRetrying(false);
    }
  };

  const clearFailed = async () => {
    try {
      const n = await api.slskClearFailed();
      toast(`${n} failed download${n === 1 ? "" : "s"} cleared`, "success");
      void refreshTransfers();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  return (
    <div className="tb-slsk-panel">
      <div className="tb-slsk-toolbar">
        <span className="tb-slsk-count">{plural(activeTransfers(transfers).length, "active download")}</span>
        <span className="tb-spacer" />
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          title="Open the downloads folder in the file manager"
          onClick={() => void revealDownloadFolder()}
        >
          <FolderIcon size={12} /> Downloads folder
        </button>
        {failed > 0 && (
          <>
            <button
              type="button"
              className="tb-btn tb-btn-ghost tb-btn-sm"
              disabled={retrying}
              onClick={() => void retry()}
            >
              {retrying ? "Retrying…" : `Retry ${failed} failed`}
            </button>
            <button
              type="button"
              className="tb-btn tb-btn-ghost tb-btn-sm"
              title="Remove every failed download from the list and slskd"
              onClick={() => void clearFailed()}
            >
              Clear failed
            </button>
          </>
        )}
        <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void clearFinished()}>
          Clear finished
        </button>
      </div>
      <table className="tb-track-table tb-slsk-table tb-transfer-table">
        {head}
        <tbody>
          {sorted.map((t) => {
            const speed = speedText(t.size_bytes, t.bytes_transferred, t.speed_bps);
            return (
              <tr key={t.id} className="tb-track-row" data-state={t.state}>
                <TransferCells
                  filename={t.filename}
                  user={t.username}
                  onUserMenu={userCellMenu(onUserMenu, t.username)}
                  online={presence.get(t.username) === true}
                  onTip="Seen recently (search, transfer or browse)"
                  done={t.bytes_transferred}
                  size={t.size_bytes}
                >
                  <span className="tb-slsk-filename">{visibleControls(labels.get(t) ?? t.filename)}</span>
                  {t.error && (
                    <div className="tb-transfer-error" title={t.error}>
                      {t.error}
                    </div>
                  )}
                </TransferCells>
                <td className="tb-transfer-speed">
                  {t.state === "downloading" ? (
                    <>
                      {speed.speed}
                      {speed.eta !== null && <span className="tb-transfer-eta"> ~{speed.eta}</span>}
                      <SpeedSparkline points={samples.get(t.id) ?? []} />
                    </>
                  ) : (
                    "—"
                  )}
                </td>
                <td>
                  <TransferStateCell state={t.state} />
                </td>
                <td>
                  <TransferActions id={t.id} state={t.state} localPath={t.local_path} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

const FINISHED = ["completed", "succeeded", "failed", "errored", "cancelled"];
export const uploadIsActive = (state: string) => !FINISHED.some((w) => state.toLowerCase().includes(w));

// The outcome is tested first: the daemon ends a failed upload "Completed, Errored" and a cancelled one
// "Completed, Cancelled", neither of which must show as done.
export function uploadDotKind(state: string): "completed" | "failed" | "cancelled" | "downloading" {
  const s = state.toLowerCase();
  if (s.includes("failed") || s.includes("errored")) return "failed";
  if (s.includes("cancelled") || s.includes("canceled")) return "cancelled";
  if (s.includes("completed") || s.includes("succeeded")) return "completed";
  return "downloading";
}

export function UploadsTab({ navigate, onUserMenu }: { navigate: Navigate; onUserMenu: OnUserMenu }) {
  const { openPeer } = useChat();
  const [uploads, setUploads] = useState<Transfer[]>([]);
  const [loaded, setLoaded] = useState(false);
  const { sort, head } = useSort();
  const live = useRef(true);
  const presence = usePeerPresence(uploads.map((u) => u.username));

  // A new reading every 3 s, without waiting for the last: each answer replaces the list.
  useEffect(() => {
    live.current = true;
    const read = () =>
      api.slskUploads().then(
        (list) => {
          if (!live.current) return;
          setUploads(list);
          setLoaded(true);
        },
        () => live.current && setLoaded(true),
      );
    void read();
    const timer = setInterval(() => void read(), UPLOADS_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, []);

  const rows = useMemo(
    () =>
      sortBy(
        uploads.map((u) => ({ ...u, size_bytes: u.size, bytes_transferred: u.bytesTransferred, upload: u })),
        sort.key,
        sort.dir,
      ),
    [uploads, sort],
  );
  const labels = useMemo(() => fileLabels(uploads), [uploads]);

  if (!loaded) return <p className="tb-settings-hint">Loading uploads…</p>;
  if (uploads.length === 0)
    return (
      <EmptyState
        icon={<UploadIcon size={40} />}
        title="No uploads right now"
        subtitle="When other Soulseek users download from your shared folders, those transfers appear here live."
      />
    );

  const activeCount = uploads.filter((u) => uploadIsActive(u.state)).length;
  const cancelUpload = (u: Transfer) =>
    void api.slskCancelUpload(u.username, u.id).catch((e) => toast(errorText(e), "error"));

  return (
    <div className="tb-slsk-panel">
      <div className="tb-slsk-toolbar">
        <span className="tb-slsk-count">
          {plural(activeCount, "active upload")} · {uploads.length} total
        </span>
      </div>
      <table className="tb-track-table tb-slsk-table tb-transfer-table">
        {head}
        <tbody>
          {rows.map(({ upload: u }) => (
            <tr key={u.id} className="tb-track-row">
              <TransferCells
                filename={u.filename}
                user={u.username}
                onUserMenu={userCellMenu(onUserMenu, u.username)}
                online={presence.get(u.username) === true}
                onTip="Seen recently (transfer activity)"
                done={u.bytesTransferred}
                size={u.size}
              >
                <span className="tb-slsk-filename">{visibleControls(labels.get(u) ?? u.filename)}</span>
              </TransferCells>
              <td>{uploadIsActive(u.state) ? speedText(0, 0, Math.round(u.averageSpeed)).speed : "—"}</td>
              <td>
                <span className={`tb-state-dot tb-state-dot--${uploadDotKind(u.state)}`} />
                <span className="tb-transfer-state tb-upload-state">{transferStateLabel(u.state, "upload")}</span>
              </td>
              <td className="tb-transfer-actions">
                <TransferButton
                  label={`Message ${u.username}`}
                  icon={<SendIcon size={13} />}
                  onClick={() => {
                    void openPeer(u.username);
                    navigate({ name: "chat" });
                  }}
                />
                <TransferButton
                  label="Cancel upload"
                  icon={<CloseIcon size={13} />}
                  danger
                  onClick={() => cancelUpload(u)}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
