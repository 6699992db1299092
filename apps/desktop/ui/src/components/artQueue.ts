// Album art requests in a bounded queue: a grid of thousands of covers asks only for the ones on or
// near the screen, at most 32 at a time, those on the screen before those only near it, so the first
// screen's covers are not stuck behind the rest.
import { readArtCached } from "../shell/bridge";

export const MAX_ART_IN_FLIGHT = 32;

interface Job {
  path: string;
  done: (url: string | null) => void;
  fail: (e: unknown) => void;
}

let inFlight = 0;
// Two lines: what is on the screen goes first.
const shown: Job[] = [];
const near: Job[] = [];

function pump(): void {
  while (inFlight < MAX_ART_IN_FLIGHT && (shown.length > 0 || near.length > 0)) {
    const job = (shown.length > 0 ? shown : near).shift()!;
    inFlight++;
    readArtCached(job.path)
      .then(job.done, job.fail)
      .finally(() => {
        inFlight--;
        pump();
      });
  }
}

/** Asks for a picture through the queue, ahead of the pictures only near the screen when `onScreen`;
 * `cancel` drops the request while it still waits its turn. */
export function requestArt(path: string, onScreen = false): { result: Promise<string | null>; cancel: () => void } {
  let job: Job | null = null;
  const line = onScreen ? shown : near;
  const result = new Promise<string | null>((done, fail) => {
    job = { path, done, fail };
    line.push(job);
  });
  pump();
  return {
    result,
    cancel: () => {
      const at = job ? line.indexOf(job) : -1;
      if (at >= 0) line.splice(at, 1);
    },
  };
}
