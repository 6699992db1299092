import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastHost } from "../../shell/bridge";
import { LibraryProvider } from "../../shell/state/library";
import { installFakeShell, removeFakeShell, settle } from "../../test/fakeShell";
import { SoundSettings } from "./SoundSettings";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  removeFakeShell();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("SoundSettings", () => {
  it("keeps a band moved while the request for the one before is answered, and sends it with the next", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let stored = [0, 0, 0, 0, 0];
    const shell = installFakeShell((c) => {
      if (c.cmd === "player_set_eq") return "hold";
      if (c.cmd === "get_config") return { ok: true, value: { music_folders: [], playback: { eq_bands: stored } } };
      return { ok: true, value: null };
    });
    const div = document.createElement("div");
    document.body.append(div);
    root = createRoot(div);
    act(() =>
      root!.render(
        <ToastHost>
          <LibraryProvider>
            <SoundSettings />
          </LibraryProvider>
        </ToastHost>,
      ),
    );
    await settle();
    const band = (label: string) => div.querySelector<HTMLInputElement>(`input[aria-label="${label} gain"]`)!;
    const move = (label: string, value: number) =>
      act(() => {
        const el = band(label);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, String(value));
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const answer = async () => {
      const held = shell.held.shift()!;
      stored = held.call.args.bands as number[];
      held.release({ ok: true, value: null });
      await settle();
    };

    move("60 Hz", 6);
    act(() => vi.advanceTimersByTime(150));
    expect(shell.held.map((h) => h.call.args.bands)).toEqual([[6, 0, 0, 0, 0]]);
    // The next band moves while the first request is on its way; its answer and the settings read
    // back after it must not put that band back.
    move("250 Hz", -4.5);
    await answer();
    expect(band("250 Hz").value).toBe("-4.5");
    move("1 kHz", 3);
    act(() => vi.advanceTimersByTime(150));
    expect(shell.held.map((h) => h.call.args.bands)).toEqual([[6, -4.5, 3, 0, 0]]);
    await answer();
    expect(BANDS.map((l) => Number(band(l).value))).toEqual([6, -4.5, 3, 0, 0]);
  });
});

const BANDS = ["60 Hz", "250 Hz", "1 kHz", "4 kHz", "12 kHz"];
