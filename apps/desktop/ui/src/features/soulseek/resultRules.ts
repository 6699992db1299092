// How the Search tab reads the files of a network search: extensions, titles and releases from remote
// paths, the format filters, sort values, release groups, full albums and the best copy. Plain functions.
import type { SearchResult } from "../../shell/bridge";

/** One offered file with the user who offers it, under the backend's keys. */
export interface ResultRow {
  username: string;
  upload_speed: number;
  has_free_slot: boolean;
  filename: string;
  size: number;
  bitrate: number | null;
  length: number | null;
}

export const rowKey = (r: { username: string; filename: string }) => `${r.username}|${r.filename}`;

export const audioExtensions = ["mp3", "flac", "m4a", "ogg", "wav", "aiff", "aif", "ape", "wv", "alac", "opus", "aac"];
export const losslessExtensions = ["flac", "wav", "aiff", "aif", "ape", "wv", "alac"];

export type FormatFilter = "any" | "flac" | "mp3" | "m4a" | "ogg" | "lossless" | "320";
export const formatFilters: [FormatFilter, string][] = [
  ["any", "Any"],
  ["flac", "FLAC"],
  ["mp3", "MP3"],
  ["m4a", "M4A"],
  ["ogg", "OGG"],
  ["lossless", "Lossless"],
  ["320", "≥ 320 kbps"],
];

export type SortKey = "filename" | "size" | "bitrate" | "length" | "username" | "speed";

export interface ReleaseGroup {
  key: string;
  title: string;
  artist: string | null;
  files: ResultRow[];
  best: ResultRow;
  totalSize: number;
}

export interface FullAlbum extends ReleaseGroup {
  username: string;
}

/** Every file of a reply as a row, in the reply's order. */
export function flattenResults(results: SearchResult[]): ResultRow[] {
  const rows: ResultRow[] = [];
  for (const r of results) {
    for (const f of r.files) {
      rows.push({
        username: r.username,
        upload_speed: r.upload_speed,
        has_free_slot: r.has_free_slot,
        filename: f.filename,
        size: f.size,
        bitrate: f.bitrate ?? null,
        length: f.length ?? null,
      });
    }
  }
  return rows;
}

export function fileExtension(name: string): string {
  const pieces = name.split(".");
  return pieces.length > 1 ? pieces[pieces.length - 1].toLowerCase() : "";
}

const leafOf = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
const withoutExtension = (name: string) => name.replace(/\.[^.]+$/, "");

// A leading number is the track's, not part of the name, when "-" or "." follows it ("1 - Song",
// "12. Song", "3.Song"), or when it is written as a track number: with a leading zero ("01 Song") or as
// disc and track ("1-02 Song"), where a blank may follow it too. Otherwise it belongs to the name:
// "3 Doors Down", "50 Cent" and "10 Years" are bands. "311 - Amber" reads as track 311: "-" follows.
// Digits with nothing after the separator ("01", "1-02", "01 - ") stay the name.
const leadingNumber = /^(\d+)(-\d+)?/;
function withoutTrackNumber(name: string): string {
  const number = leadingNumber.exec(name);
  if (!number) return name;
  const rest = name.slice(number[0].length);
  const writtenAsTrack = number[2] !== undefined || (number[1].length > 1 && number[1].startsWith("0"));
  const separator = /^\s*[-.]\s*/.exec(rest) ?? (writtenAsTrack ? /^\s+/.exec(rest) : null);
  if (!separator || separator[0].length === rest.length) return name;
  return rest.slice(separator[0].length);
}

export function titleArtistFromName(path: string): { title: string; artist: string | null } {
  const name = withoutTrackNumber(withoutExtension(leafOf(path)));
  const pieces = name.split(" - ");
  if (pieces.length >= 2 && pieces[0].trim() !== "") {
    return { artist: pieces[0].trim(), title: pieces.slice(1).join(" - ").trim() };
  }
  return { title: name, artist: null };
}

export function releaseFromPath(path: string): { artist: string | null; album: string } | null {
  const pieces = path.replace(/\\/g, "/").split("/");
  const parent = pieces.length >= 2 ? pieces[pieces.length - 2] : null;
  const p = parent?.trim() ?? "";
  if (parent !== null && p !== "" && !p.startsWith("@") && !p.startsWith("#")) {
    const parts = parent.split(" - ");
    if (parts.length >= 2) return { artist: parts[0].trim(), album: parts.slice(1).join(" - ").trim() };
    return { artist: null, album: p };
  }
  const parts = withoutTrackNumber(withoutExtension(pieces[pieces.length - 1])).split(" - ");
  if (parts.length >= 3) return { artist: parts[0].trim(), album: parts[1].trim() };
  return null;
}

export function matchesFormatFilter(row: ResultRow, filter: FormatFilter): boolean {
  if (filter === "any") return true;
  if (filter === "lossless") return losslessExtensions.includes(fileExtension(row.filename));
  if (filter === "320") return (row.bitrate ?? 0) >= 320;
  return fileExtension(row.filename) === filter;
}

export function searchSortValue(row: ResultRow, key: SortKey): number | string {
  switch (key) {
    case "size":
      return row.size;
    case "bitrate":
      return row.bitrate ?? -1;
    case "length":
      return row.length ?? -1;
    case "username":
      return row.username.toLowerCase();
    case "speed":
      return row.upload_speed;
    default:
      return row.filename.toLowerCase();
  }
}

/** A stable sort by the key's value; texts by character codes. */
export function sortRows(rows: ResultRow[], key: SortKey, dir: 1 | -1): ResultRow[] {
  const values = new Map(rows.map((r) => [r, searchSortValue(r, key)]));
  return [...rows].sort((a, b) => {
    const va = values.get(a)!;
    const vb = values.get(b)!;
    return va < vb ? -dir : va > vb ? dir : 0;
  });
}

const rate = (r: ResultRow) => r.bitrate || 0;

export function bestCopy(rows: ResultRow[]): ResultRow {
  return [...rows].sort((a, b) => rate(b) - rate(a) || b.size - a.size)[0];
}

const byQuality = <G extends { best: ResultRow; totalSize: number }>(groups: G[]) =>
  [...groups].sort((a, b) => rate(b.best) - rate(a.best) || b.totalSize - a.totalSize);

const sizeOf = (rows: ResultRow[]) => rows.reduce((sum, r) => sum + r.size, 0);

function collect(rows: ResultRow[], keyOf: (r: ResultRow) => string | null): Map<string, ResultRow[]> {
  const groups = new Map<string, ResultRow[]>();
  for (const r of rows) {
    const k = keyOf(r);
    if (k === null) continue;
    const list = groups.get(k);
    if (list) list.push(r);
    else groups.set(k, [r]);
  }
  return groups;
}

export function groupByRelease(rows: ResultRow[]): ReleaseGroup[] {
  const groups = collect(rows, (r) => {
    const { title, artist } = titleArtistFromName(r.filename);
    return `${title.toLowerCase()}|${(artist ?? "").toLowerCase()}`;
  });
  return byQuality(
    [...groups].map(([key, files]) => {
      const { title, artist } = titleArtistFromName(files[0].filename);
      return { key, title, artist, files, best: bestCopy(files), totalSize: sizeOf(files) };
    }),
  );
}

// The locale's string comparison, made once: a collator compares far faster than localeCompare calls.
const byLocale = new Intl.Collator();

export function groupFullAlbums(rows: ResultRow[]): FullAlbum[] {
  const groups = collect(rows, (r) => {
    if (!audioExtensions.includes(fileExtension(r.filename))) return null;
    const rel = releaseFromPath(r.filename);
    return rel ? `${rel.artist ?? ""}\0${rel.album}\0${r.username}` : null;
  });
  const albums: FullAlbum[] = [];
  for (const [key, files] of groups) {
    if (new Set(files.map((f) => f.filename.toLowerCase())).size < 2) continue;
    const rel = releaseFromPath(files[0].filename)!;
    albums.push({
      key,
      title: rel.album,
      artist: rel.artist,
      username: files[0].username,
      files: [...files].sort((a, b) => byLocale.compare(a.filename, b.filename)),
      best: bestCopy(files),
      totalSize: sizeOf(files),
    });
  }
  return byQuality(albums);
}
