// The backend's table of commands (apps/desktop/app/tests/fixtures/command-table.tsv), which the C++
// command table is checked against too: the interface's tests compare their lists with it instead of
// counting, so a new command is one row there.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export const APP_DIR = resolve(__dirname, "../../../app");

// The two commands the page reaches without `api` (readArtCached) or never.
export const OUTSIDE_API = new Set(["read_art", "smart_playlist_tracks"]);

export interface CommandRow {
  name: string;
  kind: string;
  owner: string;
  keys: string[];
}

export function commandTableRows(): CommandRow[] {
  const text = readFileSync(resolve(APP_DIR, "tests/fixtures/command-table.tsv"), "utf8");
  return text
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.startsWith("#"))
    .map((line) => {
      const [name, kind, owner, params = ""] = line.split("\t");
      const keys = params
        .split(";")
        .filter((p) => p !== "" && p !== "-" && p !== "handle" && p !== "state")
        .map((p) => p.split(":")[0]);
      return { name, kind, owner, keys };
    });
}
