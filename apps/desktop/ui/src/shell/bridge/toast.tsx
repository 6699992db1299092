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
const KEEP_BEFORE_NEW = 3; // a new toast joins the last three, so four show at most

let nextId = 1;
let host: ((t: ToastItem) => void) | null = null;

/** Shows a toast in the mounted ToastHost; does nothing when no host is mounted. */
export function toast(message: string, kind: ToastKind = "info", action?: ToastAction): void {
  if (!host) return;
  host({ id: nextId++, message, kind, action });
}

/** Renders its children, then the toast container. Connects itself to `toast` while mounted. */
export function ToastHost({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const remove = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  useEffect(() => {
    const pending = timers.current;
    const push = (t: ToastItem) => {
      setToasts((list) => [...list.slice(-KEEP_BEFORE_NEW), t]);
      pending.set(
        t.id,
        setTimeout(() => remove(t.id), LIFETIME_MS),
      );
    };
    host = push;
    return () => {
      if (host === push) host = null;
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, [remove]);

  return (
    <>
      {children}
      <div className="tb-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`tb-toast tb-toast--${t.kind}`}>
            <span className="tb-toast-msg">{t.message}</span>
            {t.action && (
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
            )}
          </div>
        ))}
      </div>
    </>
  );
}
