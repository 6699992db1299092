import { describe, expect, it } from "vitest";
import type { QueueTrack, RepeatMode } from "../../shell/bridge";
import { nextTrack } from "./PlayerBar";

const entry = (id: number, title: string): QueueTrack => ({
  id,
  path: `/m/${title}.flac`,
  title,
  artist: "Band",
  album: "Album",
  rg_track_gain: null,
  rg_album_gain: null,
  duration: 60,
});

describe("the player bar's next track", () => {
  const [a, b, c] = [entry(1, "A"), entry(2, "B"), entry(3, "C")];
  const queue = [a, b, c];
  const cases: [string, QueueTrack | null, QueueTrack[], RepeatMode, QueueTrack | null][] = [
    ["the entry after the current one", a, queue, "off", b],
    ["none after the last with repeat off", c, queue, "off", null],
    ["round to the first after the last with repeat all", c, queue, "all", a],
    ["the next one with repeat all", b, queue, "all", c],
    ["the current one again with repeat one", b, queue, "one", b],
    ["the only one again with repeat one", a, [a], "one", a],
    ["none for a lone entry with repeat all (it is the current one)", a, [a], "all", null],
    ["the first when the current one is not in the queue", entry(9, "X"), queue, "off", a],
    ["nothing without a current track", null, queue, "one", null],
    ["nothing with an empty queue", a, [], "one", null],
  ];
  it.each(cases)("%s", (_, current, q, repeat, want) => {
    expect(nextTrack(current, q, repeat)).toBe(want);
  });

  it("takes the current entry by its place when the same track stands twice", () => {
    const again = entry(1, "A");
    expect(nextTrack(again, [a, b, again, c], "off")).toBe(c);
  });
});
