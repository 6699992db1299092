import { pairKey } from "../../components/format";
import type { Track } from "../../shell/bridge";

/** One track per album, keyed by album artist (else artist) and album title, in result order. */
export function albumsOf(tracks: Track[]): Track[] {
  const seen = new Set<string>();
  const out: Track[] = [];
  for (const t of tracks) {
    if (!t.album) continue;
    const key = pairKey(t.album_artist ?? t.artist ?? "", t.album);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(t);
  }
  return out;
}

/** Each result's artist (else album artist), once, at its first place; empty names skipped. */
export function artistsOf(tracks: Track[]): string[] {
  const out: string[] = [];
  for (const t of tracks) {
    const name = t.artist || t.album_artist;
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}
