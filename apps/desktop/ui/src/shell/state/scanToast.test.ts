import { beforeEach, describe, expect, it } from "vitest";
import { toastLifetime } from "../bridge/toast";
import { ScanToasts, scanDoneMessage } from "./scanToast";

const scan = (over: Partial<Record<"added" | "updated" | "removed" | "errors", number>> = {}) => ({
  added: 0,
  updated: 0,
  unchanged: 10,
  removed: 0,
  errors: 0,
  total: 10,
  ...over,
});

beforeEach(() => sessionStorage.clear());

describe("which finished scans toast", () => {
  it.each([
    ["an asked scan that changed nothing", scan(), true, "Scan finished — 0 added, 0 updated, 0 removed", "success"],
    ["an unasked scan that changed nothing", scan(), false, null, null],
    [
      "an unasked scan that added a file",
      scan({ added: 1 }),
      false,
      "Scan finished — 1 added, 0 updated, 0 removed",
      "success",
    ],
    [
      "an unasked scan that removed one",
      scan({ removed: 2 }),
      false,
      "Scan finished — 0 added, 0 updated, 2 removed",
      "success",
    ],
    [
      "an unasked scan with a new failure",
      scan({ errors: 1 }),
      false,
      "Scan finished — 0 added, 0 updated, 0 removed, 1 error",
      "error",
    ],
  ])("%s", (_, s, asked, message, kind) => {
    const told = new ScanToasts().next(s, asked);
    expect(told?.message ?? null).toBe(message);
    expect(told?.kind ?? null).toBe(kind);
  });

  it("tells a failure once, not again at every unasked scan, and again once it came back", () => {
    const toasts = new ScanToasts();
    expect(toasts.next(scan({ errors: 1 }), false)?.kind).toBe("error");
    expect(toasts.next(scan({ errors: 1 }), false)).toBeNull();
    // Something changed beside the old failure: the change is told, the failure is not.
    expect(toasts.next(scan({ errors: 1, added: 1 }), false)).toEqual({
      message: "Scan finished — 1 added, 0 updated, 0 removed",
      kind: "success",
    });
    // A second damaged file is news.
    expect(toasts.next(scan({ errors: 2 }), false)?.message).toMatch(/2 errors$/);
    // Mended, then broken again: told again.
    expect(toasts.next(scan(), false)).toBeNull();
    expect(toasts.next(scan({ errors: 1 }), false)?.kind).toBe("error");
  });

  it("answers a scan the person asked for even when its failure was told before", () => {
    const toasts = new ScanToasts();
    toasts.next(scan({ errors: 1 }), false);
    expect(toasts.next(scan({ errors: 1 }), true)?.kind).toBe("error");
  });

  it("takes the asked mark up with the scan that finishes, and a failed start gives it back", () => {
    const toasts = new ScanToasts();
    toasts.ask();
    expect(toasts.done(scan())).not.toBeNull();
    expect(toasts.done(scan())).toBeNull();
    toasts.ask();
    toasts.unask();
    expect(toasts.done(scan())).toBeNull();
  });
});

describe("scan and toast texts", () => {
  it.each([
    [0, "Scan finished — 0 added, 0 updated, 0 removed"],
    [1, "Scan finished — 0 added, 0 updated, 0 removed, 1 error"],
    [3, "Scan finished — 0 added, 0 updated, 0 removed, 3 errors"],
    [1200, "Scan finished — 0 added, 0 updated, 0 removed, 1,200 errors"],
  ])("%i failures read as a count that agrees", (errors, text) => {
    expect(scanDoneMessage(scan({ errors }))).toBe(text);
  });

  it("says the cause of the failures when the backend knows one", () => {
    const cause = "the disk that holds /data/Tambrel is full";
    expect(scanDoneMessage({ ...scan({ errors: 40 }), cause })).toBe(
      "Scan finished — 0 added, 0 updated, 0 removed, 40 errors: the disk that holds /data/Tambrel is full",
    );
    expect(scanDoneMessage({ ...scan(), cause })).toBe("Scan finished — 0 added, 0 updated, 0 removed");
  });

  it("keeps an error as long as a toast with an action, an info or success toast shorter", () => {
    const action = { label: "Undo", onClick: () => {} };
    expect(toastLifetime({ kind: "error" })).toBe(toastLifetime({ kind: "info", action }));
    expect(toastLifetime({ kind: "success" })).toBeLessThan(toastLifetime({ kind: "error" }));
  });
});

describe("failures told, across a reload of the page", () => {
  it("are not told again by the next page of the same tab", () => {
    sessionStorage.clear();
    expect(new ScanToasts().next(scan({ errors: 1 }), false)?.kind).toBe("error");
    expect(new ScanToasts().next(scan({ errors: 1 }), false)).toBeNull();
    sessionStorage.clear();
  });
});
