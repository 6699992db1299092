import { describe, expect, it } from "vitest";
import type { PartyState } from "../../shell/bridge";
import { listenersOf, livePosition, progressPercent, takesPart } from "./PartyPanel";

const party = (over: Partial<PartyState> = {}): PartyState => ({
  id: "p",
  host: "host",
  members: [],
  queue: [],
  index: null,
  position: 0,
  playing: false,
  is_host: false,
  ...over,
});

describe("the party panel's rules", () => {
  it("lists the host once, first", () => {
    expect(listenersOf(party({ members: ["a", "host", "b"] }))).toEqual(["host", "a", "b"]);
  });

  it.each([
    [30, 0, 0],
    [30, 120, 25],
    [500, 120, 100],
  ])("position %i of %i fills %i %", (p, d, pct) => expect(progressPercent(p, d)).toBe(pct));

  it.each([
    ["a paused party stays where it paused", 30, false, 5000, 60, 30],
    ["a playing one moves on with the time since its report", 30, true, 5000, 60, 35],
    ["never past the track's end", 58, true, 5000, 60, 60],
    ["a clock set back counts no time", 30, true, -2000, 60, 30],
  ])("%s", (_, p, playing, since, d, at) => expect(livePosition(p, playing, since, d)).toBe(at));

  it.each([
    ["the host", party({ is_host: true }), true],
    ["a follower the backend names", party({ following: true }), true],
    ["a user the backend says does not follow", party({ following: false, members: ["me"] }), false],
    ["a member without the backend's word", party({ members: ["me"] }), true],
    ["a stranger", party({ members: ["x"] }), false],
  ])("%s takes part: %s", (_, state, part) => expect(takesPart(state, "me")).toBe(part));
});
