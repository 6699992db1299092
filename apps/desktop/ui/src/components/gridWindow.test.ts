import { describe, expect, it } from "vitest";
import { GRID_OVERSCAN, gridSpanFor } from "./gridWindow";

describe("gridSpanFor", () => {
  // Rows of cards 244 px apart, 6 columns, the view given in pixels from the grid's top. The padding
  // stands for whole rows, so the grid keeps the height of every card drawn: rows × step.
  const step = 244;
  it.each<[string, number, number, number, { from: number; to: number; padTop: number; padBottom: number }]>([
    [
      "at the top: the rows in view and a margin below",
      0,
      800,
      9912,
      { from: 0, to: 48, padTop: 0, padBottom: 1644 * step },
    ],
    [
      "deep in the grid: a margin on both sides, whole rows",
      100 * step + 10,
      100 * step + 810,
      9912,
      { from: 97 * 6, to: 108 * 6, padTop: 97 * step, padBottom: (1652 - 108) * step },
    ],
    [
      "at the end: the last row, however short",
      1651 * step,
      1652 * step,
      9912,
      { from: 1648 * 6, to: 9912, padTop: 1648 * step, padBottom: 0 },
    ],
    [
      "a grid below the view: its first rows",
      -5000,
      -4200,
      9912,
      { from: 0, to: (GRID_OVERSCAN + 1) * 6, padTop: 0, padBottom: 1648 * step },
    ],
    ["a short grid in full", 0, 800, 5, { from: 0, to: 5, padTop: 0, padBottom: 0 }],
  ])("%s", (_, top, bottom, count, want) => {
    const got = gridSpanFor(top, bottom, step, 6, count);
    expect(got).toEqual(want);
    // What is drawn and what stands for the rest add up to the whole grid.
    const rows = Math.ceil(count / 6);
    expect(got.padTop / step + Math.ceil((got.to - got.from) / 6) + got.padBottom / step).toBe(rows);
  });
});
