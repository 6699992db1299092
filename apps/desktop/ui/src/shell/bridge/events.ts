// Backend events. The shell forwards every event to the page, which filters by name here: inside the window
// through window.__TAMBREL__.dispatch (called by the shell), in serve mode through the /events stream.
// plugin:event|listen / unlisten keep the shell's book of subscriptions in step with the local listeners.
import { suspectLost } from "./connection";
import { inWindow, invoke, serveToken } from "./invoke";

export type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    __TAMBREL__?: { dispatch(name: string, payload: unknown): void };
  }
}

const listeners = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 1;
let stream: EventSource | null = null;
let streamOpen: Promise<void> = Promise.resolve();
const streamNames = new Set<string>();

/** Hands one event to the local listeners of its name. A throwing listener never stops the others. */
export function dispatch(name: string, payload: unknown): void {
  const byId = listeners.get(name);
  if (!byId) return;
  for (const handler of [...byId.values()]) {
    try {
      handler(payload);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
}

function followOnStream(name: string): void {
  if (!stream || streamNames.has(name)) return;
  streamNames.add(name);
  stream.addEventListener(name, (e) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse((e as MessageEvent<string>).data);
    } catch {
      return;
    }
    dispatch(name, payload);
  });
}

/** Installs the page's event entry point; in serve mode also opens the event stream. Call once at start. */
export function installEventReceiver(): void {
  window.__TAMBREL__ = { dispatch };
  if (inWindow() || stream || typeof EventSource === "undefined") return;
  const t = serveToken();
  stream = new EventSource(`/events?token=${encodeURIComponent(t ?? "")}`);
  const s = stream;
  streamOpen = new Promise((resolve) => s.addEventListener("open", () => resolve(), { once: true }));
  // A broken stream is the first sign that the program stopped or restarted.
  s.addEventListener("error", () => suspectLost());
  for (const name of listeners.keys()) followOnStream(name);
}

/** Resolves once events can arrive (at once inside the window; when the stream has opened in serve mode). */
export function eventsReady(): Promise<void> {
  return streamOpen;
}

function addLocal(name: string, id: number, handler: EventHandler): void {
  let byId = listeners.get(name);
  if (!byId) listeners.set(name, (byId = new Map()));
  byId.set(id, handler);
  followOnStream(name);
}

function removeLocal(name: string, id: number): void {
  const byId = listeners.get(name);
  if (!byId) return;
  byId.delete(id);
  if (byId.size === 0) listeners.delete(name);
}

export interface Subscription {
  /** Resolves true once the shell has taken the subscription, false when it refused it. */
  readonly ready: Promise<boolean>;
  /** Ends the subscription; safe to call more than once and before the shell has answered. */
  end(): void;
}

function unlisten(event: string, eventId: number): void {
  invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
}

/** Subscribes `handler` to the named event. A refused subscription is not reported: no events arrive. */
export function subscribe(event: string, handler: EventHandler): Subscription {
  const id = nextHandlerId++;
  let ended = false;
  let eventId: number | null = null;
  addLocal(event, id, handler);
  const ready = invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: id }).then(
    (answer) => {
      eventId = answer;
      // The owner went away while the shell was answering: end the subscription now that it has an id.
      if (ended) unlisten(event, answer);
      return !ended;
    },
    () => {
      removeLocal(event, id);
      return false;
    },
  );
  return {
    ready,
    end() {
      if (ended) return;
      ended = true;
      removeLocal(event, id);
      if (eventId !== null) unlisten(event, eventId);
    },
  };
}

/** Number of live local listeners of an event (diagnostics and tests). */
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}
