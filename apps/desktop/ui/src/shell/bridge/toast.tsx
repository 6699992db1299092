import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

export type ToastKind = "info" | "success" | "error";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

interface ToastItem {
  id: number;
  message: string;
  kind: ToastKind;
  action?: ToastAction;
}

const LIFETIME_MS = 3000;
// A toast that offers something to do (an Undo) waits long enough to be seen and reached; so does an
// error, which has to be read whole.
const ACTION_LIFETIME_MS = 10000;
const KEEP_BEFORE_NEW = 3; // a new toast joins the last three, so four show at most

/** How long a toast shows before its timer removes it. */
export function toastLifetime(t: { action?: ToastAction; kind?: ToastKind }): number {
  return t.action || t.kind === "error" ? ACTION_LIFETIME_MS : LIFETIME_MS;
}

let nextId = 1;
let host: ((t: ToastItem) => void) | null = null;

/** Shows a toast in the mounted ToastHost; does nothing when no host is mounted. */
export function toast(message: string, kind: ToastKind = "info", action?: ToastAction): void {
  if (!host) return;
  host({ id: nextId++, message, kind, action });
}

interface Timer {
  handle: ReturnType<typeof setTimeout> | null;
  left: number; // ms still to run
  since: number; // when the running stretch began
}

/** Renders its children, then the toast container. Connects itself to `toast` while mounted. */
// A name a message quotes (“…”) comes from a file or a stranger: isolated, it cannot reorder the rest of
// the message (a right-to-left override in a title would turn "” on the network" around).
function withQuotesIsolated(message: string): ReactNode {
  const parts = message.split(/(?<=\u201c)([^\u201d]*)(?=\u201d)/);
  if (parts.length === 1) return message;
  return parts.map((part, i) => (i % 2 === 1 ? <bdi key={i}>{part}</bdi> : part));
}

export function ToastHost({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  const timers = useRef(new Map<number, Timer>());

  const remove = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer?.handle) clearTimeout(timer.handle);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const run = useCallback(
    (id: number) => {
      const timer = timers.current.get(id);
      if (!timer || timer.handle) return;
      timer.since = Date.now();
      timer.handle = setTimeout(() => remove(id), timer.left);
    },
    [remove],
  );

  // The pointer on a toast holds its timer; leaving it runs the rest.
  const hold = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (!timer?.handle) return;
    clearTimeout(timer.handle);
    timer.handle = null;
    timer.left = Math.max(0, timer.left - (Date.now() - timer.since));
  }, []);

  useEffect(() => {
    const pending = timers.current;
    const push = (t: ToastItem) => {
      setToasts((list) => [...list.slice(-KEEP_BEFORE_NEW), t]);
      pending.set(t.id, { handle: null, left: toastLifetime(t), since: 0 });
      run(t.id);
    };
    host = push;
    return () => {
      if (host === push) host = null;
      for (const timer of pending.values()) if (timer.handle) clearTimeout(timer.handle);
      pending.clear();
    };
  }, [run]);

  return (
    <>
      {children}
      <div className="tb-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div
            key={t.id}
            className={`tb-toast tb-toast--${t.kind}`}
            onPointerEnter={() => hold(t.id)}
            onPointerLeave={() => run(t.id)}
          >
            <span className="tb-toast-msg">{withQuotesIsolated(t.message)}</span>
            {t.action && (
              <>
                <button
                  type="button"
                  className="tb-toast-action"
                  onClick={() => {
                    try {
                      t.action!.onClick();
                    } finally {
                      remove(t.id);
                    }
                  }}
                >
                  {t.action.label}
                </button>
                <button type="button" className="tb-toast-close" aria-label="Close" onClick={() => remove(t.id)}>
                  ×
                </button>
              </>
            )}
          </div>
        ))}
      </div>
    </>
  );
}
