// The window's keyboard shortcuts, in the order they are tried.

export interface ShortcutActions {
  openSoulseek(): void;
  openSearch(): void;
  toggle(): void;
  next(): void;
  previous(): void;
}

const TEXT_INPUT_TYPES = new Set(["text", "search", "password", "email", "number", "url", "tel", ""]);

function typingIn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.closest('[contenteditable]:not([contenteditable="false"])')) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(target.type);
}

/** Handles one key press; answers whether it acted (and kept the key from the browser). */
export function handleShortcut(e: KeyboardEvent, act: ShortcutActions): boolean {
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  const done = (run: () => void) => {
    e.preventDefault();
    run();
    return true;
  };
  if (mod && e.shiftKey && key === "s") return done(act.openSoulseek);
  if (mod && (key === "f" || key === "k")) return done(act.openSearch);
  if (typingIn(e.target)) return false;
  if (e.key === " ") {
    const on = e.target instanceof Element ? e.target.closest("button, a") : null;
    if (on) return false; // Space presses the focused button or follows the link
    return done(act.toggle);
  }
  if (mod && e.key === "ArrowRight") return done(act.next);
  if (mod && e.key === "ArrowLeft") return done(act.previous);
  return false;
}

export function isMac(): boolean {
  return /mac/i.test(navigator.platform ?? "");
}
