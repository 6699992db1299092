import { type DependencyList, useEffect, useRef, useState } from "react";

// What `load` answers, asked again whenever `deps` change; only the newest request's answer is kept (an
// older one arriving late is dropped), and a failed request keeps what is shown.
export function useLoaded<T>(load: () => Promise<T>, initial: T, deps: DependencyList): T {
  const [value, setValue] = useState<T>(initial);
  const request = useRef(0);
  useEffect(() => {
    const mine = ++request.current;
    load().then(
      (v) => {
        if (request.current === mine) setValue(v);
      },
      () => {},
    );
    return () => {
      request.current++;
    };
    // The caller names what the request depends on.
  }, deps);
  return value;
}
