// What the Soulseek page's tabs share: the user-name menu's handler, the status pill, the legal notice
// and the sortable header cell.
import type { HeldStatus } from "../../shell/state/slsk";

export type OnUserMenu = (username: string, x: number, y: number) => void;

export const legalNotice =
  "Respect copyright: only search for and download content you have the right to obtain. Shared folders are visible to the whole Soulseek network — share only what you may legally distribute.";

export const LEGAL_KEY = "tambrel.soulseek.legal-dismissed";

/** The note a daemon start sends first; any other note that says offline carries the reason. */
export const STARTING_NOTE = "fetching slskd";

/** The connection as a pill: offline, connecting, or connected as the user. */
export function StatusPill({ status }: { status: HeldStatus }) {
  if (!status.running) return <span className="tb-slsk-pill tb-slsk-pill--off">Offline</span>;
  // A running daemon that the backend reports with a note has stopped answering.
  if (status.message)
    return (
      <span className="tb-slsk-pill tb-slsk-pill--off" title={status.message}>
        Not answering
      </span>
    );
  if (status.logged_in)
    return <span className="tb-slsk-pill tb-slsk-pill--on">Connected as {status.username ?? "unknown"}</span>;
  return <span className="tb-slsk-pill tb-slsk-pill--wait">Connecting…</span>;
}

/** The right-click handler of a user-name cell: the browser's own menu is suppressed. */
export const userCellMenu = (onUserMenu: OnUserMenu, username: string) => (e: React.MouseEvent) => {
  e.preventDefault();
  onUserMenu(username, e.clientX, e.clientY);
};

export function SortableHeader({
  label,
  k,
  sortKey,
  sortDir,
  setSort,
  className,
}: {
  label: string;
  k: string;
  sortKey: string;
  sortDir: 1 | -1;
  setSort: (k: string) => void;
  className?: string;
}) {
  const current = k === sortKey;
  return (
    <th
      className={className}
      aria-sort={current ? (sortDir === 1 ? "ascending" : "descending") : undefined}
      onClick={() => setSort(k)}
    >
      {label} <span className={current ? "tb-sort-arrow is-active" : "tb-sort-arrow"}>{sortDir === 1 ? "▲" : "▼"}</span>
    </th>
  );
}
