// The folder rules of the page: a feature imports from shell/ and components/, never from another
// feature; components/ imports no feature.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(__dirname);

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : /\.(ts|tsx)$/.test(name) ? [p] : [];
  });
}

function imports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+"([^"]+)"/gms)]
    .map((m) => m[1])
    .filter((s) => s.startsWith("."));
}

// The top folders under src/ (and the feature) an import lands in.
function place(file: string): { top: string; feature?: string } {
  const parts = relative(SRC, file).split(sep);
  return { top: parts[0], feature: parts[0] === "features" ? parts[1] : undefined };
}

describe("the page's folders", () => {
  const all = files(SRC).filter((f) => !f.endsWith(".test.ts") && !f.endsWith(".test.tsx"));

  it("keep each feature to itself and the shared folders", () => {
    const crossings: string[] = [];
    for (const file of all) {
      const from = place(file);
      for (const spec of imports(file)) {
        const to = place(resolve(file, "..", spec));
        if (from.feature && to.feature && to.feature !== from.feature)
          crossings.push(`${relative(SRC, file)} -> ${spec}`);
        if (from.top === "components" && to.top === "features") crossings.push(`${relative(SRC, file)} -> ${spec}`);
      }
    }
    expect(crossings).toEqual([]);
  });
});
