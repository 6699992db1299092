// Pieces shared by every list of Soulseek transfers: the state labels, the file, user, presence and
// progress cells, the speed curve, and whether a peer was seen lately.
import { useEffect, useState, type ReactNode } from "react";
import { api, toast, type PeerStatus } from "../shell/bridge";
import { errorText } from "./errorText";
import { visibleControls } from "./strangerText";
import { formatBytes, formatTime } from "./format";

const FAILED_WORDS = ["error", "fail", "rejected", "timedout"];
const REMOVED_WORDS = ["cancelled", "canceled", "removed", "aborted"];

/** The label of a state text, the backend's or the daemon's. The daemon ends every transfer
 * "Completed, <outcome>": only a succeeded one reads as done. */
export function transferStateLabel(state: string, direction: "download" | "upload" = "download"): string {
  const s = state.toLowerCase();
  const has = (words: string[]) => words.some((w) => s.includes(w));
  if (s.includes("completed")) return has(FAILED_WORDS) ? "Failed" : has(REMOVED_WORDS) ? "Removed" : "Done";
  if (s.includes("inprogress")) return direction === "upload" ? "Uploading" : "Downloading";
  if (s.includes("queued")) return "Waiting";
  if (s.includes("paused")) return "Paused";
  if (has(FAILED_WORDS)) return "Failed";
  if (has(REMOVED_WORDS)) return "Removed";
  return state;
}

/** A transfer's state: its dot and its label, both styled by the state text. */
export function TransferStateCell({ state, label = transferStateLabel(state) }: { state: string; label?: string }) {
  return (
    <>
      <span className={`tb-state-dot tb-state-dot--${state}`} />
      <span className={`tb-transfer-state tb-transfer-state--${state}`}>{label}</span>
    </>
  );
}

/** One icon button of a transfer row: its label names it, its title is the label unless given. */
export function TransferButton({
  label,
  icon,
  onClick,
  danger = false,
  title = label,
  tip,
}: {
  label: string;
  icon: React.ReactNode;
  onClick: () => void;
  danger?: boolean;
  title?: string;
  tip?: string;
}) {
  return (
    <button
      type="button"
      className={danger ? "tb-icon-btn tb-icon-danger" : "tb-icon-btn"}
      aria-label={label}
      title={title}
      data-tip={tip}
      onClick={onClick}
    >
      {icon}
    </button>
  );
}

/** Whole percent of a transfer; 0 when its size is 0. */
export const percentOf = (done: number, size: number) => (size > 0 ? Math.round((done / size) * 100) : 0);

export function ProgressCell({ done, size }: { done: number; size: number }) {
  const pct = percentOf(done, size);
  return (
    <span className="tb-transfer-progress">
      <span className="tb-scan-bar">
        <span className="tb-scan-fill" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
      </span>
      <span className="tb-transfer-pct">{pct}%</span>
    </span>
  );
}

/** The speed of a running download and, while it moves, the time left. */
export function speedText(size: number, done: number, speed: number): { speed: string; eta: string | null } {
  return {
    speed: `${formatBytes(speed)}/s`,
    eta: speed > 0 ? formatTime(Math.max(0, Math.ceil((size - done) / speed))) : null,
  };
}

/** The points of the speed curve, 84 × 16, lowest value at 13 and highest at 3. */
export function sparklinePoints(points: number[]): string {
  const n = points.length;
  const max = Math.max(...points);
  const min = Math.min(...points);
  const range = max - min || 1;
  return points
    .map((v, i) => `${((i * 84) / (n - 1)).toFixed(1)},${(13 - ((v - min) / range) * 10).toFixed(1)}`)
    .join(" ");
}

export function SpeedSparkline({ points }: { points: number[] }) {
  if (points.length < 2) return null;
  return (
    <svg className="tb-sparkline" width={84} height={16} viewBox="0 0 84 16" aria-hidden="true">
      <polyline points={sparklinePoints(points)} fill="none" stroke="var(--accent)" strokeWidth={1.5} />
    </svg>
  );
}

const PRESENCE_MS = 20000;

/** Whether each user was seen lately, asked for now and every 20 s while the names stay the same. */
export function usePeerPresence(usernames: string[]): Map<string, boolean> {
  const key = [...new Set(usernames)].sort().join("|");
  const [map, setMap] = useState<Map<string, boolean>>(new Map());
  useEffect(() => {
    if (key === "") {
      setMap(new Map());
      return;
    }
    const names = key.split("|");
    let live = true;
    const ask = () =>
      api.slskPeerStatuses(names).then(
        (list: PeerStatus[]) => live && setMap(new Map(list.map((p) => [p.username, p.online]))),
        () => {},
      );
    void ask();
    const timer = setInterval(() => void ask(), PRESENCE_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [key]);
  return key === "" ? new Map() : map;
}

export function PresenceDot({ online, onTip }: { online: boolean; onTip: string }) {
  return (
    <span
      className={online ? "tb-presence-dot is-on" : "tb-presence-dot"}
      title={online ? onTip : "Offline or not seen recently"}
    />
  );
}

/** The first four cells of a transfer row: the file (`filename` is its tooltip; a row without one, a
 * group's, puts its own content there), the user (with their menu on a right-click where one is given),
 * whether the user was seen lately, and how far the bytes got. */
export function TransferCells({
  filename,
  children,
  user,
  onUserMenu,
  online,
  onTip,
  done,
  size,
}: {
  filename?: string;
  children: ReactNode;
  user: string;
  onUserMenu?: (e: React.MouseEvent) => void;
  online: boolean;
  onTip: string;
  done: number;
  size: number;
}) {
  return (
    <>
      {filename === undefined ? (
        <td>{children}</td>
      ) : (
        <td className="tb-slsk-file" title={visibleControls(filename)}>
          {children}
        </td>
      )}
      {onUserMenu ? (
        <td title="Right-click for actions" onContextMenu={onUserMenu}>
          {visibleControls(user)}
        </td>
      ) : (
        <td>{visibleControls(user)}</td>
      )}
      <td>
        <PresenceDot online={online} onTip={onTip} />
      </td>
      <td>
        <ProgressCell done={done} size={size} />
      </td>
    </>
  );
}

/** Opens the download folder of the settings in the file manager; a failure shows as an error. */
export async function revealDownloadFolder(): Promise<void> {
  try {
    const c = await api.getConfig();
    await api.revealInFinder(c.download_dir);
  } catch (e) {
    toast(errorText(e), "error");
  }
}

/** The seven columns every transfer table has; `sortable` draws the given cells for the sortable ones. */
export function TransferTableHead({ sortable }: { sortable?: (label: string, key: string) => React.ReactNode }) {
  const cell = (label: string, key: string) => (sortable ? sortable(label, key) : <th key={key}>{label}</th>);
  return (
    <thead>
      <tr>
        {cell("File", "filename")}
        {cell("User", "username")}
        <th>Online</th>
        <th>Progress</th>
        <th>Speed</th>
        {cell("State", "state")}
        <th />
      </tr>
    </thead>
  );
}
