// Which finished scans are worth a toast. A scan the person started always answers; the scans nobody
// asked for (the watcher's, those after an organise or a move) speak only when they changed something or
// found a failure not told before: the same damaged file would otherwise come back in red at every scan.
import { plural } from "../../components/format";
import type { ScanSummary } from "../bridge/records";
import type { ToastKind } from "../bridge/toast";

export interface ScanToast {
  message: string;
  kind: ToastKind;
}

export function scanDoneMessage(s: ScanSummary, withErrors = true): string {
  const base = `Scan finished — ${s.added} added, ${s.updated} updated, ${s.removed} removed`;
  if (!withErrors || s.errors === 0) return base;
  // The cause, when the backend knows one a person can act on (a full or read-only disk).
  return s.cause ? `${base}, ${plural(s.errors, "error")}: ${s.cause}` : `${base}, ${plural(s.errors, "error")}`;
}

/** Remembers the failures already told, across scans. */
// The failures told live as long as the tab: a reload of the page does not tell them again.
const TOLD_KEY = "tb.scanFailuresTold";
function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

export class ScanToasts {
  private told = Number(storage()?.getItem(TOLD_KEY) ?? 0) || 0;
  private asked = false;

  /** This page starts a scan (a failed start takes it back with `unask`). */
  ask(): void {
    this.asked = true;
  }
  unask(): void {
    this.asked = false;
  }

  /** The toast for the scan that just finished, taking up whether this page asked for it. */
  done(s: ScanSummary): ScanToast | null {
    const asked = this.asked;
    this.asked = false;
    return this.next(s, asked);
  }

  /** The toast for a finished scan, or null when it has nothing to say. `asked`: this page started it. */
  next(s: ScanSummary, asked: boolean): ScanToast | null {
    const changed = s.added + s.updated + s.removed > 0;
    // A count of failures below or equal to the one told is the same files failing again (or fewer of
    // them); a scan without failures forgets them, so that a file that breaks later is told again.
    const newErrors = s.errors > this.told;
    this.told = s.errors;
    storage()?.setItem(TOLD_KEY, String(s.errors));
    if (asked) return { message: scanDoneMessage(s), kind: s.errors > 0 ? "error" : "success" };
    if (newErrors) return { message: scanDoneMessage(s), kind: "error" };
    if (changed) return { message: scanDoneMessage(s, false), kind: "success" };
    return null;
  }
}
