// Text forms of times, durations, counts and sizes, the same on every page.

const numberFormat = new Intl.NumberFormat("en-US");

/** Seconds as 0:00, 3:07, 1:02:03; rounded to the nearest second (halves up) first, negatives as 0. */
export function formatTime(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds + 0.5)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** Milliseconds in the form of formatTime. */
export function formatMs(ms: number): string {
  return formatTime(ms / 1000);
}

/** Milliseconds as whole minutes: "0 min", "45 min", "2 hr", "1 hr 5 min". */
export function formatDuration(ms: number): string {
  const minutes = Math.round(ms / 60000);
  if (!(minutes > 0)) return "0 min";
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${formatNumber(h)} hr` : `${formatNumber(h)} hr ${m} min`;
}

/** Digits grouped in threes with commas (1,234,567). */
export function formatNumber(n: number): string {
  return numberFormat.format(n);
}

/** "1 track", "0 tracks", "1,200 albums"; `pluralForm` for nouns that do not just take an "s". */
export function plural(count: number, noun: string, pluralForm?: string): string {
  return `${formatNumber(count)} ${count === 1 ? noun : (pluralForm ?? `${noun}s`)}`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** Bytes in base 1024: "0 B", "512 B", "5.0 B", "1.5 KB", "150 MB", "1024 TB". */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const unit = Math.max(0, Math.min(4, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = bytes / 1024 ** unit;
  return `${value >= 100 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

/** The artist a credit names first: "A feat. B", "A ft. B", "A (feat. B)", "A featuring B" give "A"; as the
 * library keeps albums. */
export function mainArtist(artist: string): string {
  for (const m of artist.matchAll(/ [([]?(?:featuring|feat|ft)\.? /gi)) {
    const head = artist.slice(0, m.index).replace(/ +$/, "");
    if (head) return head;
  }
  return artist;
}

/** Who an album is by: its artist; without one "Various artists" when its tracks name several, else
 * "Unknown artist". */
export function albumArtistLabel(album: { artist: string | null; distinct_artists: number }): string {
  if (album.artist) return album.artist;
  return album.distinct_artists >= 2 ? "Various artists" : "Unknown artist";
}

/** One text of two values, for grouping rows by a pair of fields; an absent value counts as "". */
export function pairKey(first: string | null | undefined, second: string | null | undefined): string {
  return `${first ?? ""}\u0000${second ?? ""}`;
}

function leafOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** Display labels for remote files: the leaf name, and for files sharing a leaf name, " · " and the first
 * folder (counted from the leaf) at which their paths differ. */
export function fileLabels<F extends { filename: string }>(files: F[]): Map<F, string> {
  const byLeaf = new Map<string, F[]>();
  for (const f of files) {
    const leaf = leafOf(f.filename);
    byLeaf.set(leaf, [...(byLeaf.get(leaf) ?? []), f]);
  }
  const labels = new Map<F, string>();
  for (const [leaf, group] of byLeaf) {
    if (group.length === 1) {
      labels.set(group[0], leaf);
      continue;
    }
    const segments = group.map((f) => f.filename.split(/[/\\]/).filter((s) => s !== ""));
    const shortest = Math.min(...segments.map((s) => s.length));
    let at = -1;
    for (let pos = 1; pos <= shortest && at < 0; pos++) {
      const first = segments[0][segments[0].length - pos];
      if (segments.some((s) => s[s.length - pos] !== first)) at = pos;
    }
    group.forEach((f, i) => {
      const s = segments[i];
      labels.set(f, at < 0 ? leaf : `${leaf} · ${s[s.length - at]}`);
    });
  }
  return labels;
}
