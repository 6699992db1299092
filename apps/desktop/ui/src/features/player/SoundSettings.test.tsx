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

// The card inside the providers it reads, once its first settings read has landed.
async function mount(): Promise<HTMLDivElement> {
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
  return div;
}

// A slider moved as the browser moves it: its value set, then its input event.
function slide(el: HTMLInputElement, value: number): void {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, String(value));
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("SoundSettings", () => {
  it("keeps a band moved while the request for the one before is answered, and sends it with the next", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let stored = [0, 0, 0, 0, 0];
    const shell = installFakeShell((c) => {
      if (c.cmd === "player_set_eq") return "hold";
      if (c.cmd === "get_config") return { ok: true, value: { music_folders: [], playback: { eq_bands: stored } } };
      return { ok: true, value: null };
    });
    const div = await mount();
    const band = (label: string) => div.querySelector<HTMLInputElement>(`input[aria-label="${label} gain"]`)!;
    const move = (label: string, value: number) =>
      act(() => {
        slide(band(label), value);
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

  // Two changes of one band, each read back: the read-backs may be answered in either order, the one
  // read before the second change holding the first value. Neither order shows that value again.
  it.each([
    ["in order", [0, 1]],
    ["crossed", [1, 0]],
  ])("shows the last value dragged when the read-backs are answered %s", async (_name, order) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const config = (bands: number[]) => ({
      ok: true as const,
      value: { music_folders: [], playback: { eq_bands: bands } },
    });
    let holdReads = false;
    const shell = installFakeShell((c) => {
      if (c.cmd === "player_set_eq") return { ok: true, value: null };
      if (c.cmd === "get_config") return holdReads ? "hold" : config([0, 0, 0, 0, 0]);
      return { ok: true, value: null };
    });
    const div = await mount();
    holdReads = true;
    const band = div.querySelector<HTMLInputElement>('input[aria-label="12 kHz gain"]')!;
    const shown = () => [band.value, div.querySelectorAll(".tb-eq-value")[4].textContent];
    const move = (value: number) =>
      act(() => {
        slide(band, value);
        vi.advanceTimersByTime(150);
      });
    move(8);
    await settle();
    move(10.5);
    await settle();
    const reads = shell.held.splice(0);
    expect(reads.map((r) => r.call.cmd)).toEqual(["get_config", "get_config"]);
    const answers = [config([0, 0, 0, 0, 8]), config([0, 0, 0, 0, 10.5])];
    for (const i of order) {
      reads[i].release(answers[i]);
      await settle();
      expect(shown()).toEqual(["10.5", "+10.5 dB"]);
    }
  });
});

const BANDS = ["60 Hz", "250 Hz", "1 kHz", "4 kHz", "12 kHz"];
