import { describe, expect, it } from "vitest";
import { lookupFailureText } from "../../components/errorText";
import type { HealthIssue } from "../../shell/bridge";
import { tipAlign } from "../../components/tipEdges";
import { shownLyrics } from "../player/LyricsPanel";
import { groupHint, healthGroups } from "./LibraryHealthView";
import { playAllLabel } from "./SearchPopup";

describe("counts", () => {
  it.each([
    [1, "Play all 1 match"],
    [10, "Play all 10 matches"],
    [117, "Play all 117 matches"],
    [7323, "Play all 7,323 matches"],
  ])("the play-all action for %i matches reads %s", (n, label) => {
    expect(playAllLabel(n)).toBe(label);
  });

  const issue = (kind: string, id: number): HealthIssue => ({
    kind,
    label: kind,
    track_id: id,
    title: `t${id}`,
    artist: null,
    detail: "",
    duration_ms: 0,
    rating: 0,
    loved: false,
    track_no: null,
  });

  it("gives a health group its true count past the listed 500 and orders by it", () => {
    const issues = [
      ...Array.from({ length: 500 }, (_, i) => issue("missing_year", i)),
      ...Array.from({ length: 300 }, (_, i) => issue("missing_genre", 1000 + i)),
    ];
    const counts = [
      { kind: "missing_year", label: "Missing year", detail: "", count: 934 },
      { kind: "missing_genre", label: "Missing genre", detail: "", count: 300 },
    ];
    const groups = healthGroups(issues, counts);
    expect(groups.map((g) => [g.kind, g.total, g.issues.length])).toEqual([
      ["missing_year", 934, 500],
      ["missing_genre", 300, 300],
    ]);
    expect(groupHint(groups[0])).toBe("934 tracks · showing the first 500");
    expect(groupHint(groups[1])).toBe("300 tracks");
    // Counts that cap ahead of the list (or none at all) never read fewer than the list shows.
    expect(healthGroups(issues)[0].total).toBe(500);
    expect(groupHint(healthGroups([issue("zero_duration", 1)])[0])).toBe("1 track");
  });
});

describe("lookup failures in plain words", () => {
  it.each([
    [
      "MusicBrainz",
      "musicbrainz returned HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/ws/2/release?query=x)",
      "MusicBrainz did not answer; try again later.",
    ],
    ["MusicBrainz", "no matching release on MusicBrainz", "No release on MusicBrainz matches this album."],
    [
      "MusicBrainz",
      "musicbrainz request failed: error sending request for url (http://127.0.0.1:9/ws/2/release?query=x)",
      "MusicBrainz did not answer; try again later.",
    ],
    [
      "MusicBrainz",
      "invalid musicbrainz response: error decoding response body",
      "MusicBrainz sent an answer that could not be read; try again later.",
    ],
    [
      "the Cover Art Archive",
      "musicbrainz returned HTTP status client error (429 Too Many Requests) for url (http://x)",
      "MusicBrainz is busy; try again in a minute.",
    ],
    [
      "the Cover Art Archive",
      "no cover art on the Cover Art Archive (status 404 Not Found)",
      "The Cover Art Archive has no front cover for this release.",
    ],
    [
      "the Cover Art Archive",
      "no cover art on the Cover Art Archive (status 503 Service Unavailable)",
      "The Cover Art Archive did not answer; try again later.",
    ],
    ["LRCLIB", "LRCLIB returned 503 Service Unavailable", "LRCLIB did not answer; try again later."],
    [
      "LRCLIB",
      "lyrics request failed: error sending request for url (http://x)",
      "LRCLIB did not answer; try again later.",
    ],
    ["MusicBrainz", "album not found", "album not found"],
  ] as const)("%s: %s", (service, raw, plain) => {
    expect(lookupFailureText(service, raw)).toBe(plain);
    expect(lookupFailureText(service, raw)).not.toMatch(/http:|url \(/);
  });
});

describe("synced lyrics", () => {
  it("are shown without their time tags and header lines", () => {
    const synced =
      "[ar:Someone]\n[offset:+0]\n[00:03.00] Fold the paper\n[00:05.50][01:05.50]Twice <00:06.10>over\n[00:08.00]";
    expect(shownLyrics(synced)).toBe("Fold the paper\nTwice over");
  });

  it("leave plain lyrics, brackets and all, as they are", () => {
    const plain = "[Chorus]\nFold the paper\n  twice";
    expect(shownLyrics(plain)).toBe(plain);
  });
});

describe("tips near the window's edges", () => {
  it.each([
    ["a button in the middle", 600, 640, null],
    ["a button at the right edge", 1240, 1270, "end"],
    ["a button at the left edge", 4, 40, "start"],
  ] as const)("%s", (_, left, right, side) => {
    expect(tipAlign(left, right, "Download, then play next automatically", 1280)).toBe(side);
  });
});
