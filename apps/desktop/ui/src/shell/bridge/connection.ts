// Whether this page can reach its program, in serve mode. The page only works with the token that
// `tambrel --serve` printed; without it, or once the program has stopped or restarted with a new token,
// nothing the page could show would be true, so it shows that instead (ConnectionGate).

/** "ok": calls are answered. "no-token": opened without a token. "refused": its token was never taken.
 * "restarted": the program took the token before and refuses it now (it runs again with another one).
 * "lost": the program does not answer at all (it stopped; the page tries again by itself). */
export type ConnectionState = "ok" | "no-token" | "refused" | "restarted" | "lost";

let state: ConnectionState = "ok";
let answered = false; // the program has taken this page's token at least once
const listeners = new Set<(s: ConnectionState) => void>();

export function connectionState(): ConnectionState {
  return state;
}

export function onConnectionChange(listener: (s: ConnectionState) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function set(next: ConnectionState): void {
  if (next === state) return;
  state = next;
  for (const l of [...listeners]) l(next);
}

/** The page has no token at all (set once at start). */
export function noteNoToken(): void {
  set("no-token");
}

let token: () => string = () => "";
/** Where the probe takes the token from (the bridge's serveToken). */
export function setTokenSource(source: () => string): void {
  token = source;
}

const RETRY_MS = 2000;
let probing = false;

// One plain call that every program answers: what it comes back with decides the state.
async function probe(): Promise<number | "unreachable"> {
  try {
    const res = await fetch("/ipc", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tambrel-Token": token() },
      body: JSON.stringify({ cmd: "get_app_version", args: {} }),
    });
    return res.status;
  } catch {
    return "unreachable";
  }
}

/** A request found nobody, or the event stream broke: looks whether the program is still there, and
 * while it is not, tries again every two seconds. One failed request alone (a busy moment) shows
 * nothing. */
export function suspectLost(): void {
  if (probing || (state !== "ok" && state !== "lost")) return;
  probing = true;
  void (async () => {
    for (;;) {
      const got = await probe();
      if (got !== "unreachable") {
        probing = false;
        noteAnswer(got);
        return;
      }
      set("lost");
      await new Promise((r) => setTimeout(r, RETRY_MS));
    }
  })();
}

/** What one request to the program came back with: an HTTP status, or "unreachable". */
export function noteAnswer(outcome: number | "unreachable"): void {
  if (outcome === "unreachable") {
    suspectLost();
    return;
  }
  if (outcome === 401) {
    if (state === "no-token") return;
    set(answered ? "restarted" : "refused");
    return;
  }
  answered = true;
  if (state === "lost") {
    // The program runs again and still takes this page's token: start afresh, nothing shown is current.
    window.location.reload();
    return;
  }
  set("ok");
}

/** Tests only: back to the first state. */
export function resetConnection(): void {
  state = "ok";
  answered = false;
  probing = false;
  listeners.clear();
}
