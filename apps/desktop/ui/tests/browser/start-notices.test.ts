// The page as it opens after a start that could not finish an earlier rename (its run file damaged):
// it says so once, with the reason, and the library stays as it was.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  makeLibrary,
  noteToastsFromTheStart,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  toastShown,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let page: Page;
let errors: string[];

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
  const music = join(backend.data, "music");
  await makeLibrary(music, { albums: 1, perAlbum: 2, seconds: 5 });
  await scanLibrary(backend, 2, music);
  // A run file cut short in its header, as a crash on a failing disk can leave it.
  await backend.restart({
    between: async () => writeFileSync(join(backend.data, "Tambrel", "organize-journal"), '{"kind":"rename","jour'),
  });
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("an earlier rename the start could not finish", () => {
  it("is told once as the page opens, with the reason", { timeout: 60000 }, async () => {
    // The tab notes toasts from its first moment: the notice comes as the page starts.
    page = await browser.context.newPage();
    page.setDefaultTimeout(25000);
    errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await noteToastsFromTheStart(page);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${backend.base}/?token=${backend.token}`);
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    const runFile = join(backend.data, "Tambrel", "organize-journal");
    await toastShown(
      page,
      `An earlier rename or organiser run could not be finished: reading organiser journal ${runFile}: the header ` +
        "is cut short. Nothing is moved or renamed until it is; it is tried again at each start and before each scan.",
      "error",
    );
    await page.locator(".tb-toast--error", { hasText: "could not be finished" }).waitFor();
    await screenshots(page, "start-notice-unfinished-rename");
    // Told once: nothing is left to tell another tab.
    expect(await backend.ipc("take_start_notices")).toEqual({ ok: true, value: [] });
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
