// The interface's command list against the backend's: the same table of commands that the C++ command
// table is checked against (apps/desktop/app/tests/fixtures/command-table.tsv), and the same event names.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { COMMAND_GROUPS } from "./commands";
import { EVENTS } from "./eventNames";

const APP = resolve(__dirname, "../../../../app");

// The two commands the page reaches without `api` (readArtCached) or never.
const OUTSIDE_API = new Set(["read_art", "smart_playlist_tracks"]);

interface Row {
  name: string;
  owner: string;
  keys: string[];
}

function tableRows(): Row[] {
  const text = readFileSync(resolve(APP, "tests/fixtures/command-table.tsv"), "utf8");
  return text
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.startsWith("#"))
    .map((line) => {
      const [name, , owner, params = ""] = line.split("\t");
      const keys = params
        .split(";")
        .filter((p) => p !== "" && p !== "-" && p !== "handle" && p !== "state")
        .map((p) => p.split(":")[0]);
      return { name, owner, keys };
    });
}

describe("the interface's command list", () => {
  const rows = tableRows();
  const listed = Object.entries(COMMAND_GROUPS).flatMap(([owner, specs]) =>
    specs.map((s) => ({ name: s.name as string, owner, keys: [...s.keys] as string[] })),
  );

  it("reads the whole table", () => {
    expect(rows).toHaveLength(173);
  });

  it("holds every command of the table but the two outside `api`, under its owner, with its keys in order", () => {
    const want = rows.filter((r) => !OUTSIDE_API.has(r.name)).sort((a, b) => a.name.localeCompare(b.name));
    const have = [...listed].sort((a, b) => a.name.localeCompare(b.name));
    expect(have).toEqual(want);
  });
});

describe("the interface's event names", () => {
  it("are the backend's list, name for name", () => {
    const header = readFileSync(resolve(APP, "include/tb/app/events.hpp"), "utf8");
    const backend = Object.fromEntries(
      [...header.matchAll(/constexpr std::string_view k(\w+) = "([^"]+)";/g)].map(([, id, name]) => [
        id[0].toLowerCase() + id.slice(1),
        name,
      ]),
    );
    expect(Object.keys(backend)).toHaveLength(11);
    expect(EVENTS).toEqual(backend);
  });
});
