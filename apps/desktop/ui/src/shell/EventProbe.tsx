import { useEffect, useState } from "react";
import { eventsReady, subscribe, toast } from "./bridge";

// Diagnostics: opened with `?probe-event=<name>`, the page toasts every backend event of that name. The
// browser tests use it to watch an event travel from the backend to a subscriber; a normal start never
// mounts it.
export function probedEvent(): string | null {
  return new URLSearchParams(window.location.search).get("probe-event");
}

export function EventProbe({ event }: { event: string }) {
  const [ready, setReady] = useState(false);
  useBackendEventWithReady(event, (payload) => toast(`${event}: ${JSON.stringify(payload)}`), setReady);
  return <div className="tb-event-probe" hidden data-event={event} data-ready={ready ? "true" : "false"} />;
}

// useBackendEvent, plus a flag once the subscription is live end to end (the shell answered listen and,
// in serve mode, the event stream is open), so a test knows when to make the backend emit.
function useBackendEventWithReady(event: string, handler: (payload: unknown) => void, onReady: (r: boolean) => void) {
  useEffect(() => {
    let live = true;
    const sub = subscribe(event, handler);
    Promise.all([sub.ready, eventsReady()]).then(([ok]) => live && onReady(ok));
    return () => {
      live = false;
      sub.end();
    };
    // The probe's handler and callback never change for one event name.
  }, [event]);
}
