import { inWindow, invoke } from "./invoke";

// The addresses the opener takes, as the shell's own check has them.
const OPENABLE = /^(https?:\/\/|mailto:|tel:)/i;

/** Opens an address in the user's browser; fails when the address is refused (e.g. "file:"). Inside the
 * window the shell hands it to the system's default browser. In serve mode the page already is in the
 * user's browser, so it opens a new tab itself; it does so before its first wait, while the click that
 * asked for it still counts as the user's. */
export async function openUrl(url: string): Promise<void> {
  if (!inWindow()) {
    if (!OPENABLE.test(url)) throw `Not allowed to open url ${url}`;
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await invoke("plugin:opener|open_url", { url });
}
