import { describe, expect, it } from "vitest";
import type { DuplicateGroup, HealthIssue, Track } from "../../shell/bridge";
import { bestCopy, duplicateScore, keeperOf } from "./DuplicatesView";
import { healthGroups, issueTrack } from "./LibraryHealthView";

const copy = (id: number, format: string, bitrate: number | null, size: number): Track => ({
  ...issueTrack({
    kind: "",
    label: "",
    track_id: id,
    title: "T",
    artist: "A",
    detail: "",
    duration_ms: 1000,
    rating: 0,
    loved: false,
    track_no: null,
  }),
  format,
  bitrate_kbps: bitrate,
  file_size: size,
});

describe("duplicate copies", () => {
  it.each([
    ["FLAC at 900 over MP3 at 320", [copy(1, "MP3", 320, 9e6), copy(2, "FLAC", 900, 3e7)], 2],
    ["the larger of two 320 kbps MP3s", [copy(1, "MP3", 320, 8e6), copy(2, "MP3", 320, 9e6)], 2],
    ["the first of equal scores", [copy(1, "MP3", 320, 8e6), copy(2, "mp3", 320, 8e6)], 1],
    ["lossless by any case of the format", [copy(1, "MP3", 999, 1e6), copy(2, "wv", null, 1e6)], 2],
    ["no bit rate counts 0", [copy(1, "OGG", null, 9e6), copy(2, "OGG", 5, 1e6)], 1],
  ])("prefers %s", (_, tracks, id) => {
    expect(bestCopy(tracks)?.id).toBe(id);
  });

  it("caps the size share at 500 and does not round it", () => {
    expect(duplicateScore(copy(1, "MP3", 0, 7e8))).toBe(500);
    expect(duplicateScore(copy(1, "MP3", 320, 8_500_000))).toBe(328.5);
    expect(duplicateScore(copy(1, "FLAC", 900, 0))).toBe(1900);
  });

  it("keeps the chosen copy by id when a reload puts a new copy before it", () => {
    const before: DuplicateGroup = {
      title: "T",
      artist: "A",
      tracks: [copy(1, "FLAC", 900, 3e7), copy(3, "MP3", 128, 1e6)],
    };
    const chosen = new Set([3]);
    expect(keeperOf(before, chosen)).toBe(3);
    const after: DuplicateGroup = { ...before, tracks: [before.tracks[0], copy(2, "MP3", 128, 1e6), before.tracks[1]] };
    expect(keeperOf(after, chosen)).toBe(3);
    // A chosen copy that has left the group gives way to the best one.
    expect(keeperOf({ ...before, tracks: [before.tracks[0], copy(2, "MP3", 128, 1e6)] }, chosen)).toBe(1);
  });
});

describe("health groups", () => {
  const issue = (kind: string, id: number): HealthIssue => ({
    kind,
    label: kind.toUpperCase(),
    track_id: id,
    title: `t${id}`,
    artist: null,
    detail: `d-${kind}`,
    duration_ms: 0,
    rating: 0,
    loved: false,
    track_no: null,
  });

  it("orders by count, largest first, equal counts by first appearance", () => {
    const issues = [
      issue("missing_year", 1),
      issue("missing_genre", 2),
      issue("missing_genre", 3),
      issue("missing_year", 4),
      issue("missing_genre", 5),
      issue("zero_duration", 6),
      issue("missing_year", 7),
      issue("missing_year", 8),
      issue("missing_year", 9),
      issue("missing_art", 10),
    ];
    const groups = healthGroups(issues);
    expect(groups.map((g) => [g.kind, g.issues.length])).toEqual([
      ["missing_year", 5],
      ["missing_genre", 3],
      ["zero_duration", 1],
      ["missing_art", 1],
    ]);
    expect(groups[1].issues.map((i) => i.track_id)).toEqual([2, 3, 5]);
    expect(groups[0].detail).toBe("d-missing_year");
  });
});
