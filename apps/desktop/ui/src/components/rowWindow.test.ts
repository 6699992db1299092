import { describe, expect, it } from "vitest";
import { INITIAL_ROWS, spanFor } from "./rowWindow";

describe("spanFor", () => {
  // Rows of 53 px; the view given in pixels from the top of the list's body.
  it.each<[string, number, number, number, { from: number; to: number }]>([
    ["no rows draws nothing", 0, 800, 0, { from: 0, to: 0 }],
    ["at the top: the view and the margin below it", 0, 800, 1000, { from: 0, to: 32 }],
    ["a view inside the list: a margin on both sides, on the step", 5300, 6100, 1000, { from: 88, to: 128 }],
    ["a few pixels further keeps the same span", 5310, 6110, 1000, { from: 88, to: 128 }],
    ["near the end stops at the last row", 5300, 6100, 120, { from: 88, to: 120 }],
    ["a list still below the view: its first rows", -2000, -1100, 1000, { from: 0, to: 16 }],
    ["a list scrolled past: its last rows", 60000, 60800, 1000, { from: 1000 - INITIAL_ROWS, to: 1000 }],
    ["an empty view: the first rows", 0, 0, 1000, { from: 0, to: INITIAL_ROWS }],
    ["a short list in full", 0, 800, 5, { from: 0, to: 5 }],
  ])("%s", (_, top, bottom, count, want) => {
    expect(spanFor(top, bottom, 53, count)).toEqual(want);
  });
});
