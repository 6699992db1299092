import type { ScanState } from "../shell/state/library";

const grouped = new Intl.NumberFormat();

/** A running scan: what it does and how far it is. */
export function ScanProgressBlock({ scan }: { scan: ScanState }) {
  const label =
    scan.phase === "collecting"
      ? "Looking for music…"
      : `Scanning: ${grouped.format(scan.processed)}${scan.total !== null ? ` / ${grouped.format(scan.total)}` : ""} files`;
  const pct = scan.total ? Math.round((100 * scan.processed) / scan.total) : 5;
  return (
    <div className="tb-scan">
      <div className="tb-scan-label">{label}</div>
      <div className="tb-scan-bar">
        <div className="tb-scan-fill" style={{ width: `${Math.min(100, pct)}%` }} />
      </div>
    </div>
  );
}
