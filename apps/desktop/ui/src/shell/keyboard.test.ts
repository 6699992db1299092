import { describe, expect, it } from "vitest";
import { handleShortcut } from "./keyboard";

function press(key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean }, target: Element) {
  const e = new KeyboardEvent("keydown", {
    key,
    ctrlKey: mods.ctrl,
    metaKey: mods.meta,
    shiftKey: mods.shift,
    cancelable: true,
  });
  Object.defineProperty(e, "target", { value: target });
  const acted: string[] = [];
  const handled = handleShortcut(e, {
    openSoulseek: () => acted.push("soulseek"),
    openSearch: () => acted.push("search"),
    toggle: () => acted.push("toggle"),
    next: () => acted.push("next"),
    previous: () => acted.push("previous"),
  });
  return { handled, prevented: e.defaultPrevented, acted };
}

const el = (html: string) => {
  const d = document.createElement("div");
  d.innerHTML = html;
  return d.firstElementChild!;
};

describe("keyboard shortcuts", () => {
  const body = document.body;
  const text = el('<input type="text">');
  const area = el("<textarea></textarea>");
  const editable = el('<div contenteditable="true"></div>');
  const button = el("<button>x</button>");
  const link = el('<a href="#">x</a>');
  const range = el('<input type="range">');

  it.each<[string, string, { ctrl?: boolean; meta?: boolean; shift?: boolean }, Element, string[]]>([
    ["Ctrl+Shift+S anywhere", "S", { ctrl: true, shift: true }, text, ["soulseek"]],
    ["Cmd+Shift+S", "s", { meta: true, shift: true }, body, ["soulseek"]],
    ["Ctrl+K in a text field", "k", { ctrl: true }, text, ["search"]],
    ["Ctrl+F", "f", { ctrl: true }, body, ["search"]],
    ["Ctrl+Shift+F", "F", { ctrl: true, shift: true }, body, ["search"]],
    ["Cmd+K in a text area", "K", { meta: true }, area, ["search"]],
    ["Space on the page", " ", {}, body, ["toggle"]],
    ["Space on a range input", " ", {}, range, ["toggle"]],
    ["Space in a text field", " ", {}, text, []],
    ["Space in editable content", " ", {}, editable, []],
    ["Space on a button", " ", {}, button, []],
    ["Space on a link", " ", {}, link, []],
    ["Ctrl+Right", "ArrowRight", { ctrl: true }, body, ["next"]],
    ["Cmd+Left", "ArrowLeft", { meta: true }, body, ["previous"]],
    ["Ctrl+Right in a text field", "ArrowRight", { ctrl: true }, text, []],
    ["a plain letter", "k", {}, body, []],
  ])("%s", (_, key, mods, target, want) => {
    const r = press(key, mods, target);
    expect(r.acted).toEqual(want);
    expect(r.prevented).toBe(want.length > 0);
  });
});
