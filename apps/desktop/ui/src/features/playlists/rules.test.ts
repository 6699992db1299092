import { describe, expect, it } from "vitest";
import { fieldEntry, keptRules, placeholderFor, readStoredRules, rulesText } from "./rules";

describe("smart-playlist rules text", () => {
  it("writes match first, then each rule's field, op and value, values untrimmed", () => {
    expect(rulesText("all", [{ field: "artist", op: "equals", value: " X " }])).toBe(
      '{"match":"all","rules":[{"field":"artist","op":"equals","value":" X "}]}',
    );
  });

  it("keeps only the rows with a value that is not blank", () => {
    const rows = [
      { field: "title", op: "contains", value: "" },
      { field: "year", op: "gt", value: "1990" },
      { field: "genre", op: "equals", value: "   " },
    ];
    expect(keptRules(rows)).toEqual([{ field: "year", op: "gt", value: "1990" }]);
  });

  it.each([
    ['[{"field":"year","op":"gt","value":"1990"}]', [{ field: "year", op: "gt", value: "1990" }], "all"],
    [
      '{"match":"any","rules":[{"field":"artist","op":"contains","value":"a"}]}',
      [{ field: "artist", op: "contains", value: "a" }],
      "any",
    ],
    ['{"match":"ANY","rules":[]}', [], "all"],
    ['{"rules":[{"field":"rating","op":"gt","value":3}]}', [{ field: "rating", op: "gt", value: "3" }], "all"],
    ["not json", [], "all"],
    ['"text"', [], "all"],
    [null, [], "all"],
  ])("reads %s", (stored, rules, match) => {
    expect(readStoredRules(stored)).toEqual({ rules, match });
  });

  it.each([
    ["title", "contains", "value"],
    ["year", "gt", "e.g. 1994"],
    ["loved", "equals", "true / false"],
    ["artist", "contains", "value"],
    ["last_played", "gt", "e.g. 30d (last 30 days) or a date"],
    ["format", "equals", "FLAC"],
    ["bogus", "contains", "value"],
  ])("field %s starts with %s and reads %s", (field, firstOp, placeholder) => {
    expect(fieldEntry(field).ops[0]).toBe(firstOp);
    expect(placeholderFor(field)).toBe(placeholder);
  });
});
