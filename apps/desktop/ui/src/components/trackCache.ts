import type { Id, Track } from "../shell/bridge";

// The last record seen of every track, for the life of the page: the player bar and the queue look up
// what a queue entry lacks (format, bit depth, sample rate, the library path).
const cache = new Map<Id, Track>();

export function rememberTracks(tracks: readonly Track[]): void {
  // A list handed over again after a page was appended holds mostly records already kept.
  for (const t of tracks) if (cache.get(t.id) !== t) cache.set(t.id, t);
}

export function cachedTrack(id: Id | null | undefined): Track | null {
  if (id === null || id === undefined) return null;
  return cache.get(id) ?? null;
}
