import { describe, expect, it } from "vitest";
import { fileExtension } from "../features/soulseek/resultRules";
import { hasDirectionControls, visibleControls } from "./strangerText";

describe("a stranger's text", () => {
  it.each([
    ["a right-to-left override", "Invoice \u202Ecalf.exe", "Invoice ⟨U+202E⟩calf.exe"],
    ["isolates and marks", "a\u2066b\u2069c\u200Fd\u061C", "a⟨U+2066⟩b⟨U+2069⟩c⟨U+200F⟩d⟨U+061C⟩"],
    ["embeddings and a pop", "\u202Ax\u202By\u202C", "⟨U+202A⟩x⟨U+202B⟩y⟨U+202C⟩"],
    ["plain text and other scripts", "Ünïcödé — שלום", "Ünïcödé — שלום"],
  ])("shows %s visibly", (_, text, shown) => {
    expect(visibleControls(text)).toBe(shown);
    expect(hasDirectionControls(text)).toBe(text !== shown);
  });

  it("is judged by its real extension, not by what it shows", () => {
    expect(fileExtension("Invoice \u202Ecalf.exe")).toBe("exe");
  });
});
