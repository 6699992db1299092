import { describe, expect, it } from "vitest";
import { formatDb, presetName, storedGains } from "./eqPresets";

describe("equaliser presets", () => {
  it.each([
    [[5, 2.5, 0, 0, 0], "Bass Boost"],
    [[5, 2.5, 0, 0, 0.005], "Bass Boost"],
    [[5, 2.5, 0, 0, 0.5], "Custom"],
    [[5, 2.5, 0, 0, 0.01], "Custom"],
    [[0, -1, 1, 3, 1], "Vocal"],
    [[3, 1, -1, 1, 3], "Rock"],
    [[0, 0, 0, 0, 0], "Flat"],
    [[2.9999999, 1.0000001, -1, 1, 3], "Rock"],
  ])("%j reads as %s", (gains, name) => {
    expect(presetName(gains)).toBe(name);
  });

  it.each([
    [
      [1, 2, 3, 4],
      [0, 0, 0, 0, 0],
    ],
    [
      [1, 2, 3, 4, 5, 6],
      [0, 0, 0, 0, 0],
    ],
    [null, [0, 0, 0, 0, 0]],
    [
      [1, 2, 3, 4, 5],
      [1, 2, 3, 4, 5],
    ],
  ])("stored %j shows %j", (stored, shown) => {
    expect(storedGains(stored)).toEqual(shown);
    expect(presetName(storedGains(stored))).toBe(shown.every((g) => g === 0) ? "Flat" : "Custom");
  });

  it.each([
    [0, "0 dB"],
    [1.5, "+1.5 dB"],
    [-3, "-3 dB"],
    [0.5, "+0.5 dB"],
  ])("%d dB reads %s", (db, text) => {
    expect(formatDb(db)).toBe(text);
  });
});
