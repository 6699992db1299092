import { describe, expect, it } from "vitest";
import {
  albumArtistLabel,
  fileLabels,
  formatBytes,
  formatDuration,
  formatMs,
  formatNumber,
  formatTime,
  mainArtist,
  pairKey,
  plural,
} from "./format";

describe("formatters", () => {
  it.each<[string, string, string]>([
    ["formatTime", "0", "0:00"],
    ["formatTime", "187", "3:07"],
    ["formatTime", "3599", "59:59"],
    ["formatTime", "3599.4", "59:59"],
    ["formatTime", "59.5", "1:00"],
    ["formatTime", "3600", "1:00:00"],
    ["formatTime", "3723", "1:02:03"],
    ["formatTime", "-3", "0:00"],
    ["formatTime", "NaN", "0:00"],
    ["formatMs", "187000", "3:07"],
    ["formatMs", "999", "0:01"],
    ["formatDuration", "0", "0 min"],
    ["formatDuration", "-5", "0 min"],
    ["formatDuration", "29999", "0 min"],
    ["formatDuration", "30000", "1 min"],
    ["formatDuration", String(7831 * 3600000), "7,831 hr"],
    ["formatDuration", String(7831 * 3600000 + 5 * 60000), "7,831 hr 5 min"],
    ["formatDuration", "2700000", "45 min"],
    ["formatDuration", "3600000", "1 hr"],
    ["formatDuration", "7200000", "2 hr"],
    ["formatDuration", "3900000", "1 hr 5 min"],
    ["formatNumber", "1234567", "1,234,567"],
    ["formatNumber", "999", "999"],
    ["formatBytes", "0", "0 B"],
    ["formatBytes", "-1", "0 B"],
    ["formatBytes", "5", "5.0 B"],
    ["formatBytes", "512", "512 B"],
    ["formatBytes", "1023", "1023 B"],
    ["formatBytes", "1024", "1.0 KB"],
    ["formatBytes", "1536", "1.5 KB"],
    ["formatBytes", "102400", "100 KB"],
    ["formatBytes", "157286400", "150 MB"],
    ["formatBytes", "1125899906842624", "1024 TB"],
  ])("%s(%s) is %s", (name, input, want) => {
    const fns: Record<string, (n: number) => string> = {
      formatTime,
      formatMs,
      formatDuration,
      formatNumber,
      formatBytes,
    };
    expect(fns[name](Number(input))).toBe(want);
  });

  it.each<[number, string, string | undefined, string]>([
    [1, "track", undefined, "1 track"],
    [0, "track", undefined, "0 tracks"],
    [2, "album", undefined, "2 albums"],
    [1234, "track", undefined, "1,234 tracks"],
    [1200, "album", undefined, "1,200 albums"],
    [2, "extra copy", "extra copies", "2 extra copies"],
    [1, "extra copy", "extra copies", "1 extra copy"],
  ])("plural(%d, %s, %s) is %s", (n, noun, pluralForm, want) => {
    expect(plural(n, noun, pluralForm)).toBe(want);
  });
});

describe("pairKey", () => {
  it("joins two values with a NUL, an absent one as empty, so no two pairs share a key", () => {
    expect(pairKey("a", "b")).toBe("a\u0000b");
    expect(pairKey(null, undefined)).toBe("\u0000");
    expect(pairKey("ab", "c")).not.toBe(pairKey("a", "bc"));
  });
});

describe("fileLabels", () => {
  it("labels files sharing a leaf name by the folder where their paths part", () => {
    const files = [
      { filename: "@@u\\Music\\A\\CD1\\01.flac" },
      { filename: "@@u\\Music\\A\\CD2\\01.flac" },
      { filename: "@@u\\Music\\A\\CD1\\02.flac" },
      { filename: "x/y/solo.mp3" },
      { filename: "same/path.ogg" },
      { filename: "same/path.ogg" },
    ];
    const labels = fileLabels(files);
    expect(files.map((f) => labels.get(f))).toEqual([
      "01.flac · CD1",
      "01.flac · CD2",
      "02.flac",
      "solo.mp3",
      "path.ogg",
      "path.ogg",
    ]);
  });
});

describe("album credits", () => {
  it.each([
    ["A feat. B", "A"],
    ["A ft. B", "A"],
    ["A FT B", "A"],
    ["A (feat. B)", "A"],
    ["A [ft. B]", "A"],
    ["A featuring B & C", "A"],
    ["The Feathers", "The Feathers"],
    ["Leftfield", "Leftfield"],
    [" feat. B", " feat. B"],
    ["A feat.", "A feat."],
  ])("the main artist of %j is %j", (credit, main) => {
    expect(mainArtist(credit)).toBe(main);
  });

  it.each([
    [{ artist: "A", distinct_artists: 3 }, "A"],
    [{ artist: null, distinct_artists: 2 }, "Various artists"],
    [{ artist: null, distinct_artists: 1 }, "Unknown artist"],
    [{ artist: "", distinct_artists: 0 }, "Unknown artist"],
  ])("an album %j is by %j", (album, label) => {
    expect(albumArtistLabel(album)).toBe(label);
  });
});
