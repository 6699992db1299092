// The smart-playlist rules text as the editor writes and reads it: `{"match": ..., "rules": [...]}`.

export type Match = "all" | "any";
export interface RuleRow {
  field: string;
  op: string;
  value: string;
}

export const RULE_FIELDS: readonly { field: string; label: string; ops: readonly string[] }[] = [
  { field: "title", label: "Title", ops: ["contains", "equals"] },
  { field: "artist", label: "Artist", ops: ["contains", "equals"] },
  { field: "album", label: "Album", ops: ["contains", "equals"] },
  { field: "genre", label: "Genre", ops: ["contains", "equals"] },
  { field: "path", label: "File path", ops: ["contains"] },
  { field: "format", label: "Format", ops: ["equals"] },
  { field: "year", label: "Year", ops: ["gt", "lt", "equals"] },
  { field: "play_count", label: "Play count", ops: ["gt", "lt", "equals"] },
  { field: "rating", label: "Rating", ops: ["gt", "lt", "equals"] },
  { field: "date_added", label: "Date added", ops: ["gt", "lt"] },
  { field: "last_played", label: "Last played", ops: ["gt", "lt"] },
  { field: "loved", label: "Loved", ops: ["equals"] },
];

export const defaultRule = (): RuleRow => ({ field: "title", op: "contains", value: "" });

/** The table entry of a field; an unknown field is shown as the first entry (Title). */
export function fieldEntry(field: string) {
  return RULE_FIELDS.find((f) => f.field === field) ?? RULE_FIELDS[0];
}

export function placeholderFor(field: string): string {
  switch (fieldEntry(field).field) {
    case "year":
      return "e.g. 1994";
    case "date_added":
    case "last_played":
      return "e.g. 30d (last 30 days) or a date";
    case "loved":
      return "true / false";
    case "format":
      return "FLAC";
    default:
      return "value";
  }
}

/** The rows whose trimmed value is not empty, with the value as typed. */
export function keptRules(rows: readonly RuleRow[]): RuleRow[] {
  return rows.filter((r) => r.value.trim() !== "");
}

/** The rules text: `match` first, then the rules, each with `field`, `op` and `value` in that order. */
export function rulesText(match: Match, rows: readonly RuleRow[]): string {
  return JSON.stringify({ match, rules: rows.map((r) => ({ field: r.field, op: r.op, value: r.value })) });
}

const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

function rowsOf(list: unknown[]): RuleRow[] {
  return list
    .filter((r): r is Record<string, unknown> => typeof r === "object" && r !== null && !Array.isArray(r))
    .map((r) => ({ field: text(r.field), op: text(r.op), value: text(r.value) }));
}

/** The stored rules of a playlist for the editor: a bare list is the rules (match all); an object gives
 * its rules and its match ("any" only when it says so); text that is not JSON gives none. */
export function readStoredRules(rulesJson: string | null | undefined): { rules: RuleRow[]; match: Match } {
  if (!rulesJson) return { rules: [], match: "all" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(rulesJson);
  } catch {
    return { rules: [], match: "all" };
  }
  if (Array.isArray(parsed)) return { rules: rowsOf(parsed), match: "all" };
  if (typeof parsed === "object" && parsed !== null) {
    const o = parsed as Record<string, unknown>;
    return { rules: Array.isArray(o.rules) ? rowsOf(o.rules) : [], match: o.match === "any" ? "any" : "all" };
  }
  return { rules: [], match: "all" };
}
