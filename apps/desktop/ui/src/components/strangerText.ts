// Texts that other users chose (file and folder names, user names) can carry the characters that turn
// the direction of what follows: "Invoice \u202Ecalf.exe" would read as "Invoice exe.flac". They are
// shown as visible marks instead, so the name reads as what it is.

const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** The text with each direction control written as a visible mark, e.g. "⟨U+202E⟩". */
export function visibleControls(text: string): string {
  return text.replace(BIDI_CONTROLS, (c) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}⟩`);
}

/** Whether a stranger's text holds a direction control. */
export const hasDirectionControls = (text: string): boolean => new RegExp(BIDI_CONTROLS.source).test(text);
