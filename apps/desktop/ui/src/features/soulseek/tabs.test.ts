import { describe, expect, it } from "vitest";
import { sparklinePoints, speedText, transferStateLabel, percentOf } from "../../components/transfers";
import type { TransferRecord } from "../../shell/bridge";
import { albumLines, columnsFor } from "./AlbumGrid";
import { flattenShareItems, FOLDER_CAP } from "./BrowseUsersTab";
import { addSamples, uploadDotKind, uploadIsActive } from "./TransfersTab";
import { relativeTime, wishlistChips } from "./WishlistTab";

const MB = 1048576;
const NOW = 1_700_000_000_000;

describe("relativeTime", () => {
  it.each([
    [null, "never"],
    [0, "never"],
    [NOW / 1000 - 59, "just now"],
    [NOW / 1000 - 60, "1m ago"],
    [NOW / 1000 - 86399, "23h ago"],
    [NOW / 1000 - 86400, "1d ago"],
    [NOW / 1000 + 500, "just now"],
  ])("%s → %s", (t, text) => expect(relativeTime(t, NOW)).toBe(text));
});

describe("wishlistChips", () => {
  const none = { lossless_only: false, min_bitrate: null, min_size: null, max_size: null };
  it.each([
    ["no criteria", none, ["best available"]],
    ["a minimum bit rate of 0", { ...none, min_bitrate: 0 }, ["best available"]],
    ["a minimum of 320", { ...none, min_bitrate: 320 }, ["≥ 320 kbps"]],
    [
      "every criterion",
      { lossless_only: true, min_bitrate: 256, min_size: 700 * MB, max_size: 1.5 * MB },
      ["lossless only", "≥ 256 kbps", "≥ 700 MB", "≤ 2 MB"],
    ],
  ])("%s", (_, entry, chips) => expect(wishlistChips(entry)).toEqual(chips));
});

describe("flattenShareItems", () => {
  const folder = (name: string, files: number, directories: object[] = []) => ({
    name,
    directories,
    files: Array.from({ length: files }, (_, i) => ({ filename: `${String(i).padStart(3, "0")}.flac`, size: i })),
  });

  it("joins a browsed folder's full path and each file's name with a backslash", () => {
    const files = flattenShareItems([{ name: "@@u\\Music\\Album", files: [{ filename: "01 - A.flac", size: 5 }] }]);
    expect(files).toEqual([{ filename: "@@u\\Music\\Album\\01 - A.flac", size: 5 }]);
  });

  it("walks depth first: a folder's sub-folders before its own files", () => {
    const tree = folder("top", 1, [folder("top\\sub", 2)]);
    expect(flattenShareItems([tree]).map((f) => f.filename)).toEqual([
      "top\\sub\\000.flac",
      "top\\sub\\001.flac",
      "top\\000.flac",
    ]);
  });

  it("asks for a file without a size with size 0", () => {
    expect(flattenShareItems([{ name: "d", files: [{ filename: "x.mp3" }] }])).toEqual([
      { filename: "d\\x.mp3", size: 0 },
    ]);
  });

  it.each([
    [0, 0],
    [500, 500],
    [501, 501],
  ])("a folder of %i files gives %i entries (the cap is the caller's)", (n, len) => {
    expect(flattenShareItems([folder("f", n)])).toHaveLength(len);
    expect(FOLDER_CAP).toBe(500);
  });
});

describe("transferStateLabel", () => {
  it.each([
    ["Completed, Succeeded", "Done"],
    ["Completed, Errored", "Failed"],
    ["Completed, Cancelled", "Removed"],
    ["Completed, Rejected", "Failed"],
    ["Completed, TimedOut", "Failed"],
    ["Completed, Aborted", "Removed"],
    ["InProgress", "Downloading"],
    ["Queued, Remotely", "Waiting"],
    ["paused", "Paused"],
    ["failed", "Failed"],
    ["cancelled", "Removed"],
    ["downloading", "downloading"],
    ["queued", "Waiting"],
  ])("%s → %s", (state, label) => expect(transferStateLabel(state)).toBe(label));

  it.each([
    ["InProgress", "Uploading"],
    ["Queued, Remotely", "Waiting"],
    ["Completed, Succeeded", "Done"],
  ])("an upload %s → %s", (state, label) => expect(transferStateLabel(state, "upload")).toBe(label));
});

describe("progress and speed", () => {
  it.each([
    [0, 0, 0],
    [50, 200, 25],
    [1, 3, 33],
  ])("%i of %i bytes is %i %", (done, size, pct) => expect(percentOf(done, size)).toBe(pct));

  it.each([
    ["no estimate at speed 0", 100, 10, 0, { speed: "0 B/s", eta: null }],
    ["zero seconds when the size is below the bytes done", 100, 150, 10, { speed: "10.0 B/s", eta: "0:00" }],
    ["the seconds left rounded up", 1000, 0, 300, { speed: "300 B/s", eta: "0:04" }],
  ])("%s", (_, size, done, speed, text) => expect(speedText(size, done, speed)).toEqual(text));
});

describe("sparkline", () => {
  it("draws the lowest value at 13 and the highest at 3, across 84", () => {
    expect(sparklinePoints([5, 10, 15])).toBe("0.0,13.0 42.0,8.0 84.0,3.0");
    expect(sparklinePoints([7, 7])).toBe("0.0,13.0 84.0,13.0");
  });

  const rec = (id: number, bytes: number) => ({ id, bytes_transferred: bytes }) as TransferRecord;
  it("keeps the last 80 samples of each listed transfer and drops vanished ones", () => {
    let store = new Map<number, number[]>();
    for (let i = 1; i <= 81; i++) store = addSamples(store, [rec(1, i), ...(i < 3 ? [rec(2, i)] : [])]);
    expect(store.get(1)).toHaveLength(80);
    expect(store.get(1)![0]).toBe(2);
    expect(store.has(2)).toBe(false);
  });
});

describe("uploads", () => {
  it.each([
    ["Completed, Succeeded", false, "completed"],
    ["COMPLETED, SUCCEEDED", false, "completed"],
    ["Completed, Errored", false, "failed"],
    ["Completed, Cancelled", false, "cancelled"],
    ["Failed", false, "failed"],
    ["InProgress", true, "downloading"],
    ["Queued, Locally", true, "downloading"],
  ])("%s: active %s, dot %s", (state, active, dot) => {
    expect(uploadIsActive(state)).toBe(active);
    expect(uploadDotKind(state)).toBe(dot);
  });
});

describe("the full-albums lines", () => {
  const a = (...keys: string[]) => keys.map((key) => ({ key }));
  const keys = (lines: { key: string }[][]) => lines.map((l) => l.map((x) => x.key).join(""));
  it.each([
    ["none open", "abcde", 2, null, ["ab", "cd", "e"]],
    ["the open one alone, the line before it cut short", "abcde", 2, "b", ["a", "b", "cd", "e"]],
    ["the first open", "abcd", 3, "a", ["a", "bcd"]],
    ["the last open", "abcd", 3, "d", ["abc", "d"]],
    ["one column", "abc", 1, "b", ["a", "b", "c"]],
  ])("%s", (_, list, cols, open, want) => expect(keys(albumLines(a(...list), cols, open))).toEqual(want));

  it.each([
    [0, 1],
    [340, 1],
    [691, 1],
    [692, 2],
    [966, 2],
    [1043, 2],
    [1044, 3],
    [1172, 3],
  ])("%i px across hold %i cards", (width, cols) => expect(columnsFor(width)).toBe(cols));
});
