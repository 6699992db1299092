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

/** The page's scrolling keys for when nothing holds the focus: the web view scrolls the region last
 * clicked in, but forgets it once the clicked element leaves the page (a long list's row drawn no more),
 * and then the keys did nothing. Scrolls `region` and answers true when it took the key. */
export function scrollKey(e: KeyboardEvent, region: HTMLElement | null): boolean {
  if (!region || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return false;
  const t = e.target;
  if (t !== document.body && t !== document.documentElement && t !== document && t !== window) return false;
  const page = Math.max(40, region.clientHeight * 0.875);
  const by: Record<string, number> = {
    PageDown: page,
    PageUp: -page,
    ArrowDown: 40,
    ArrowUp: -40,
  };
  let top: number;
  if (e.key === "Home") top = 0;
  else if (e.key === "End") top = region.scrollHeight;
  else if (e.key in by) top = region.scrollTop + by[e.key];
  else return false;
  e.preventDefault();
  region.scrollTop = top;
  return true;
}

export function isMac(): boolean {
  return /mac/i.test(navigator.platform ?? "");
}
