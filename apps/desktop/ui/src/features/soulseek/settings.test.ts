import { describe, expect, it } from "vitest";
import { formatLimit } from "./SettingsCards";

describe("formatLimit", () => {
  it.each([
    [10, "10 KB/s"],
    [990, "990 KB/s"],
    [1000, "1 MB/s"],
    [1250, "1.3 MB/s"],
    [1340, "1.3 MB/s"],
    [10000, "10 MB/s"],
  ])("%i → %s", (kbps, text) => expect(formatLimit(kbps)).toBe(text));
});
