import { useEffect, useLayoutEffect, useRef } from "react";
import type { EventName, EventPayloads } from "./eventNames";
import { subscribe } from "./events";

/** Follows one backend event for the life of the component. The latest handler is the one called, so a
 * new handler on every render never re-subscribes; only a change of `event` does. */
export function useBackendEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const sub = subscribe(event, (payload) => latest.current(payload as EventPayloads[E]));
    return () => sub.end();
  }, [event]);
}
