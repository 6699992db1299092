import { type DependencyList, useEffect, useRef, useState } from "react";

/** A check made when a request starts: true while no newer request has started, `deps` (when given) have
 * not changed and the component is still shown. */
export type Fresh = () => boolean;

export interface Newest {
  /** Starts a request: every request started before it is stale from now on. */
  begin(): Fresh;
  /** A check for the newest request started so far, without starting one (a follow-up of it). */
  still(): Fresh;
}

// The one guard behind every page's "newest answer wins": a counter raised by each new request, by each
// change of `deps` and when the component goes away.
export function useNewest(deps: DependencyList = []): Newest {
  const generation = useRef(0);
  const guard = useRef<Newest | null>(null);
  if (guard.current === null) {
    const check =
      (mine: number): Fresh =>
      () =>
        generation.current === mine;
    guard.current = {
      begin: () => check(++generation.current),
      still: () => check(generation.current),
    };
  }
  useEffect(
    () => () => {
      generation.current++;
    },
    // The caller names what makes an answer stale.
    deps,
  );
  return guard.current;
}

export interface LoadedOptions<T> {
  /** The value shown after a failed request; without it a failure keeps what is shown. */
  fallback?: T;
  /** Told of a failure of the newest request (a stale one is dropped silently). */
  onError?: (e: unknown) => void;
}

// What `load` answers, asked again whenever `deps` change; only the newest request's answer is kept (an
// older one arriving late is dropped).
export function useLoaded<T>(
  load: () => Promise<T>,
  initial: T,
  deps: DependencyList,
  options: LoadedOptions<T> = {},
): T {
  const [value, setValue] = useState<T>(initial);
  const newest = useNewest();
  const opts = useRef(options);
  opts.current = options;
  useEffect(() => {
    const fresh = newest.begin();
    load().then(
      (v) => {
        if (fresh()) setValue(v);
      },
      (e: unknown) => {
        if (!fresh()) return;
        const { fallback, onError } = opts.current;
        if ("fallback" in opts.current) setValue(fallback as T);
        onError?.(e);
      },
    );
    return () => {
      newest.begin();
    };
    // The caller names what the request depends on.
  }, deps);
  return value;
}
