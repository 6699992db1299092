// The one call path to the backend and the shell. Inside the window the WebKit script-message handler
// carries the call; in serve mode (a plain browser on 127.0.0.1) it is a POST to /ipc with the token.

import { connectionState, noteAnswer, setTokenSource } from "./connection";

export type Args = Record<string, unknown>;

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface ReplyHandler {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  }
}

const TOKEN_KEY = "tambrel.serve-token";
let token: string | null | undefined;

/** The serve-mode token: from `?token=` when the page was opened with it, else from this tab's session
 * storage, so a reload without the query keeps working. Once read, it leaves the address: it would stay
 * in the address bar, the history and the Referer of every request. */
export function serveToken(): string | null {
  if (token !== undefined) return token;
  const params = new URLSearchParams(window.location.search);
  const fromQuery = params.get("token");
  try {
    if (fromQuery) window.sessionStorage.setItem(TOKEN_KEY, fromQuery);
    token = fromQuery ?? window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    token = fromQuery; // storage can be unavailable (private modes); this page keeps it in memory
  }
  if (params.has("token")) {
    params.delete("token");
    const rest = params.toString();
    const clean = window.location.pathname + (rest ? `?${rest}` : "") + window.location.hash;
    try {
      window.history.replaceState(window.history.state, "", clean);
    } catch {
      // an address that cannot be replaced keeps its query; the page works the same
    }
  }
  return token;
}

setTokenSource(() => serveToken() ?? "");

function webkitHandler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.tambrel;
}

/** True when the page runs in the desktop window rather than in a browser against serve mode. */
export function inWindow(): boolean {
  return webkitHandler() !== undefined;
}

function text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

async function viaWebKit(handler: ReplyHandler, cmd: string, args: Args): Promise<unknown> {
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch (e) {
    throw text(e);
  }
  // The window sends the envelope as JSON text (far quicker to carry than an object); accept an object too.
  if (typeof reply !== "string") return reply;
  try {
    return JSON.parse(reply);
  } catch {
    throw "invalid answer from the backend";
  }
}

/** One request to a serve-mode path with the token: a POST of `body` as JSON, or a GET without one. Answers
 * the parsed JSON answer; fails with a text when the backend cannot be reached or refuses. */
export async function serveRequest(path: string, body?: unknown): Promise<unknown> {
  let res: Response;
  const token = { "X-Tambrel-Token": serveToken() ?? "" };
  if (connectionState() !== "ok" && connectionState() !== "lost") throw REFUSED;
  try {
    res =
      body === undefined
        ? await fetch(path, { headers: token })
        : await fetch(path, {
            method: "POST",
            headers: { "Content-Type": "application/json", ...token },
            body: JSON.stringify(body),
          });
  } catch (e) {
    noteAnswer("unreachable");
    throw `backend unreachable: ${text(e)}`;
  }
  noteAnswer(res.status);
  if (res.status === 401) throw REFUSED;
  if (!res.ok) {
    // A request the backend could not take says why in the envelope (a field of the wrong kind, say).
    const reason = await res.json().then(
      (e: Envelope | null) => (e && e.ok === false && typeof e.error === "string" ? e.error : null),
      () => null,
    );
    throw reason ?? `backend refused the call (HTTP ${res.status})`;
  }
  try {
    return await res.json();
  } catch {
    throw "invalid answer from the backend";
  }
}

const REFUSED = "Tambrel refused this page's token: open the address that tambrel --serve printed";

function viaServe(cmd: string, args: Args): Promise<unknown> {
  return serveRequest("/ipc", { cmd, args });
}

/** Sends one command and answers its JSON result; fails with the command's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const handler = webkitHandler();
  const envelope = (handler ? await viaWebKit(handler, cmd, args) : await viaServe(cmd, args)) as Envelope;
  if (envelope && envelope.ok === true) return envelope.value as T;
  if (envelope && envelope.ok === false)
    throw typeof envelope.error === "string" ? envelope.error : text(envelope.error);
  throw "invalid answer from the backend";
}
