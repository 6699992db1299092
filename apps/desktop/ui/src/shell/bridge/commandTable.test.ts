// The interface's command list against the backend's: the same table of commands that the C++ command
// table is checked against (apps/desktop/app/tests/fixtures/command-table.tsv), and the same event names.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { APP_DIR, commandTableRows, OUTSIDE_API } from "../../test/commandTable";
import { COMMAND_GROUPS } from "./commands";
import { EVENTS } from "./eventNames";

describe("the interface's command list", () => {
  const rows = commandTableRows();
  const listed = Object.entries(COMMAND_GROUPS).flatMap(([owner, specs]) =>
    specs.map((s) => ({ name: s.name as string, owner, keys: [...s.keys] as string[] })),
  );

  it("reads every row of the table: a name once, its kind, an owner the interface has a group for", () => {
    expect(new Set(rows.map((r) => r.name)).size).toBe(rows.length);
    for (const r of rows) {
      expect(r.kind).toMatch(/^[SA]$/);
      expect(Object.keys(COMMAND_GROUPS)).toContain(r.owner);
    }
  });

  it("holds every command of the table but the two outside `api`, under its owner, with its keys in order", () => {
    const want = rows
      .filter((r) => !OUTSIDE_API.has(r.name))
      .map(({ name, owner, keys }) => ({ name, owner, keys }))
      .sort((a, b) => a.name.localeCompare(b.name));
    const have = [...listed].sort((a, b) => a.name.localeCompare(b.name));
    expect(have).toEqual(want);
  });
});

describe("the interface's event names", () => {
  it("are the backend's list, name for name", () => {
    const header = readFileSync(resolve(APP_DIR, "include/tb/app/events.hpp"), "utf8");
    const backend = Object.fromEntries(
      [...header.matchAll(/constexpr std::string_view k(\w+) = "([^"]+)";/g)].map(([, id, name]) => [
        id[0].toLowerCase() + id.slice(1),
        name,
      ]),
    );
    // Every declaration of the header was read.
    expect(Object.keys(backend)).toHaveLength(header.match(/constexpr std::string_view k/g)!.length);
    expect(EVENTS).toEqual(backend);
  });
});
