import { invoke } from "./invoke";

// Album art by path: the data URL, or null when the backend has no picture. Kept for the life of the page,
// null answers included, so a path without art is asked for once. Failures are not stored.
const cache = new Map<string, string | null>();

export async function readArtCached(path?: string | null): Promise<string | null> {
  if (!path) return null;
  if (cache.has(path)) return cache.get(path)!;
  const answer = await invoke<string | null>("read_art", { path });
  cache.set(path, answer);
  return answer;
}
