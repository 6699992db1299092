// Album art requests in a bounded queue: a grid of thousands of covers asks only for the ones on or
// near the screen, at most 32 at a time, so the first screen's covers are not stuck behind the rest.
import { readArtCached } from "../shell/bridge";

export const MAX_ART_IN_FLIGHT = 32;

let inFlight = 0;
const waiting: { path: string; done: (url: string | null) => void; fail: (e: unknown) => void }[] = [];

function pump(): void {
  while (inFlight < MAX_ART_IN_FLIGHT && waiting.length > 0) {
    const job = waiting.shift()!;
    inFlight++;
    readArtCached(job.path).then(job.done, job.fail).finally(() => {
      inFlight--;
      pump();
    });
  }
}

/** Asks for a picture through the queue; `cancel` drops the request while it still waits its turn. */
export function requestArt(path: string): { result: Promise<string | null>; cancel: () => void } {
  let job: (typeof waiting)[number] | null = null;
  const result = new Promise<string | null>((done, fail) => {
    job = { path, done, fail };
    waiting.push(job);
  });
  pump();
  return {
    result,
    cancel: () => {
      const at = job ? waiting.indexOf(job) : -1;
      if (at >= 0) waiting.splice(at, 1);
    },
  };
}
