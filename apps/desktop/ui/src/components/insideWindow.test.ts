import { describe, expect, it } from "vitest";
import { EDGE_PX, placeInside } from "./insideWindow";

const view = { width: 1280, height: 800 };
const menu = { width: 200, height: 300 };

describe("placeInside", () => {
  it.each([
    ["room at the point", { x: 100, y: 120 }, menu, { left: 100, top: 120 }],
    ["near the right edge: moved left", { x: 1200, y: 120 }, menu, { left: 1280 - 200 - EDGE_PX, top: 120 }],
    ["near the bottom: moved up", { x: 100, y: 700 }, menu, { left: 100, top: 800 - 300 - EDGE_PX }],
    ["bottom-right corner: both", { x: 1279, y: 799 }, menu, { left: 1072, top: 492 }],
    [
      "taller than the window: from the top",
      { x: 100, y: 500 },
      { width: 200, height: 1200 },
      { left: 100, top: EDGE_PX },
    ],
    [
      "wider than the window: from the left",
      { x: 300, y: 10 },
      { width: 1400, height: 100 },
      { left: EDGE_PX, top: 10 },
    ],
  ])("%s", (_, at, size, want) => {
    const p = placeInside(at, size, view);
    expect({ left: p.left, top: p.top }).toEqual(want);
    expect(p.maxHeight).toBe(800 - 2 * EDGE_PX);
  });
});
