// Serve mode's page as a person meets it beside other pages and tabs: a page of another port that frames
// it, a tab opened without the token, the program stopping and restarting under an open page, an outside
// link, two tabs of one program, the organiser's Undo after its toast, and a title holding a right-to-left
// override.
import { createServer, type Server } from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  makeLibrary,
  noteToasts,
  noteToastsFromTheStart,
  openShell,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  toastShown,
  waitFor,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let music: string;
const RLO_TITLE = "\u202Eenoreno tsrif";

beforeAll(async () => {
  music = mkdtempSync(join(tmpdir(), "tb-ui-serve-page-"));
  await makeLibrary(music, { albums: 1, perAlbum: 3, seconds: 30 });
  await taggedTone(join(music, "bidi.flac"), { title: RLO_TITLE, artist: "Plain Artist", album: "Bidi" });
  backend = await startBackend();
  browser = await startBrowser();
  await scanLibrary(backend, 4, music);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

const goSettings = async (page: Page) => {
  await page.locator(".tb-sidebar-bottom .tb-nav-item", { hasText: "Settings" }).click();
  await page.locator(".tb-settings-card").first().waitFor();
};

describe("serve mode's page among other pages", () => {
  it("is not shown inside a frame of a page on another port, even in the tab that held it", async () => {
    const { page } = await openShell(browser, backend);
    // A hostile page on another loopback port: the program under an invisible frame, over a decoy.
    const hostile: Server = createServer((_, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end(
        `<!doctype html><title>decoy</title><button style="position:absolute;top:120px;left:200px">Win a prize</button>` +
          `<iframe id="f" src="${backend.base}/" style="width:1000px;height:700px;border:2px solid red"></iframe>`,
      );
    });
    await new Promise<void>((r) => hostile.listen(0, "127.0.0.1", r));
    const port = (hostile.address() as AddressInfo).port;
    try {
      await page.goto(`http://127.0.0.1:${port}/`);
      await page.locator("#f").waitFor();
      await waitFor(
        "the frame",
        async () => page.frames().length,
        (n) => n === 2,
      );
      const frame = page.frames().find((f) => f !== page.mainFrame())!;
      // Nothing of the program is drawn in it, whatever it holds.
      const drawn = await frame
        .waitForLoadState("load")
        .then(() => frame.evaluate(() => document.querySelectorAll("#root *").length))
        .catch(() => 0);
      expect(drawn).toBe(0);
      expect(frame.url().startsWith(backend.base) && drawn > 0).toBe(false);
      await screenshots(page, "serve-framed-refused");
    } finally {
      hostile.close();
      await page.close();
    }
  });

  it("without a token, or with a wrong one, says so in plain words and offers nothing else", async () => {
    for (const [query, state, title] of [
      ["", "no-token", "This page has no key to Tambrel"],
      ["?token=not-the-token", "refused", "Tambrel refused this page's key"],
    ] as const) {
      const page = await browser.context.newPage(); // a new tab: its session storage holds no token
      await noteToastsFromTheStart(page);
      await page.goto(`${backend.base}/${query}`);
      const gate = page.locator(`.tb-connection[data-state="${state}"]`);
      await gate.waitFor();
      expect(await gate.locator(".tb-connection-title").textContent()).toBe(title);
      expect(await gate.textContent()).toContain("tambrel --serve");
      expect(await gate.textContent()).toContain("?token=");
      expect(await page.locator(".tb-sidebar, .tb-onboarding-cta, button").count()).toBe(0);
      const toasts = await page.evaluate(() => (window as unknown as { __toasts?: string[] }).__toasts ?? []);
      expect(toasts).toEqual([]);
      // The token leaves the address once read, wrong or right.
      expect(new URL(page.url()).search).toBe("");
      await screenshots(page, `serve-page-${state}`);
      await page.close();
    }
  });

  it("takes the token out of the address, and keeps working on a reload", async () => {
    const { page, calls } = await openShell(browser, backend);
    expect(page.url()).toBe(`${backend.base}/`);
    await page.reload();
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    expect(calls.some((c) => c.cmd === "get_config")).toBe(true);
    await page.close();
  });

  it("opens the Settings page's outside link in a new tab of the browser", async () => {
    const { page } = await openShell(browser, backend);
    await browser.context.route("https://www.last.fm/**", (route) =>
      route.fulfill({ contentType: "text/html", body: "<title>Last.fm API</title><h1>API account (stand-in)</h1>" }),
    );
    try {
      await goSettings(page);
      const opened = browser.context.waitForEvent("page");
      await page.locator(".tb-link", { hasText: "register at" }).click();
      const tab = await opened;
      await tab.waitForLoadState();
      expect(tab.url()).toBe("https://www.last.fm/api/account/create");
      // Opened without a way back to the program's page.
      expect(await tab.evaluate(() => window.opener)).toBe(null);
      await screenshots(tab, "serve-outside-link-tab");
      await tab.close();
    } finally {
      await browser.context.unroute("https://www.last.fm/**");
      await page.close();
    }
  });

  it("keeps two tabs in step: a playlist made in one is listed in the other, an EQ change reaches the other", async () => {
    const a = await openShell(browser, backend);
    const b = await openShell(browser, backend);
    await a.page.locator(".tb-nav-add").click();
    await a.page.getByPlaceholder("Playlist name").fill("Made in tab A");
    const madeAt = Date.now();
    await a.page.getByPlaceholder("Playlist name").press("Enter");
    await b.page.locator(".tb-nav-playlist-name", { hasText: "Made in tab A" }).waitFor({ timeout: 5000 });
    console.log(`the other tab listed the new playlist after ${Date.now() - madeAt} ms (target: within 1000 ms)`);
    await screenshots(b.page, "serve-two-tabs-playlist");

    await goSettings(a.page);
    await goSettings(b.page);
    const gain = (p: Page, band: string) => p.getByLabel(`${band} gain`);
    expect(await gain(b.page, "60 Hz").inputValue()).toBe("0");
    await a.page.getByLabel("EQ preset").selectOption("Bass Boost");
    await waitFor(
      "the stored preset",
      async () => (await backend.ipc<{ playback: { eq_bands: number[] } }>("get_config")).value!.playback.eq_bands,
      (bands) => bands.join(",") === "5,2.5,0,0,0",
    );
    // The other tab shows the new bands...
    await b.page.waitForFunction(
      () => (document.querySelector('input[aria-label="60 Hz gain"]') as HTMLInputElement)?.value === "5",
    );
    expect(await gain(b.page, "250 Hz").inputValue()).toBe("2.5");
    await b.page.locator(".tb-eq-bands").scrollIntoViewIfNeeded();
    await screenshots(b.page, "serve-two-tabs-eq");
    // ...and its nudge of one band keeps the others as the first tab stored them.
    await gain(b.page, "12 kHz").focus();
    await b.page.keyboard.press("ArrowRight");
    await waitFor(
      "the nudged band",
      async () => (await backend.ipc<{ playback: { eq_bands: number[] } }>("get_config")).value!.playback.eq_bands,
      (bands) => bands[4] === 0.5,
    );
    const stored = (await backend.ipc<{ playback: { eq_bands: number[] } }>("get_config")).value!.playback.eq_bands;
    expect(stored).toEqual([5, 2.5, 0, 0, 0.5]);
    await a.page.waitForFunction(
      () => (document.querySelector('input[aria-label="12 kHz gain"]') as HTMLInputElement)?.value === "0.5",
    );
    // An organise pattern saved in one shows in the other's field.
    await a.page.getByLabel("Organize pattern").fill("%artist%/%album%/%title%");
    await a.page.locator(".tb-btn", { hasText: "Save pattern" }).click();
    await b.page.waitForFunction(
      () =>
        (document.querySelector('input[aria-label="Organize pattern"]') as HTMLInputElement)?.value ===
        "%artist%/%album%/%title%",
    );
    await a.page.close();
    await b.page.close();
  });

  it("offers the organiser's Undo in its dialog after the toast has gone", async () => {
    const { page } = await openShell(browser, backend);
    await goSettings(page);
    const tracks = async () => (await backend.ipc<{ path: string }[]>("all_tracks")).value!;
    const before = (await tracks()).map((t) => t.path).sort();
    await page.locator(".tb-btn", { hasText: "Organize files…" }).click();
    const dialog = page.getByRole("dialog", { name: "Organize files" });
    await dialog.waitFor();
    expect(await dialog.locator(".tb-organize-undo").count()).toBe(0);
    await dialog.getByLabel("Organize pattern").fill("%artist%/%title%");
    await dialog.locator(".tb-btn", { hasText: "Preview" }).click();
    await dialog.locator(".tb-organize-count", { hasText: "4 files will move" }).waitFor();
    await dialog.locator(".tb-btn", { hasText: "Apply 4 moves" }).click();
    await toastShown(page, "Moved 4 files — library updated");
    for (const p of before) expect(existsSync(p), p).toBe(false);
    // The toast goes by itself.
    await page.locator(".tb-toast", { hasText: "Moved 4 files" }).waitFor({ state: "detached" });
    await page.locator(".tb-btn", { hasText: "Organize files…" }).click();
    await dialog.waitFor();
    const undo = dialog.locator(".tb-organize-undo .tb-btn");
    await undo.filter({ hasText: "Undo the last organise (4 files)" }).waitFor();
    await screenshots(page, "serve-organize-undo-later");
    await noteToasts(page);
    await undo.click();
    await toastShown(page, "Undone — 4 files moved back");
    await dialog.locator(".tb-organize-undo").waitFor({ state: "detached" });
    expect((await tracks()).map((t) => t.path).sort()).toEqual(before);
    for (const p of before) expect(existsSync(p), p).toBe(true);
    await page.keyboard.press("Escape");
    await page.close();
  });

  it("keeps a title with a right-to-left override from reordering the rest of its line", async () => {
    const { page } = await openShell(browser, backend);
    const all = (await backend.ipc<{ id: number; title: string }[]>("all_tracks")).value!;
    const bidi = all.find((t) => t.title === RLO_TITLE)!;
    const other = all.find((t) => t.id !== bidi.id)!;
    expect((await backend.ipc("set_queue_and_play", { trackIds: [other.id, bidi.id], startIndex: 0 })).ok).toBe(true);
    const next = page.locator(".tb-playerbar-next");
    await next.filter({ hasText: "Plain Artist" }).waitFor();
    // Laid out left to right as written: "Next:", then the title, then " · ", then the artist.
    const boxes = await next.evaluate((el) => {
      const [title, artist] = [...el.querySelectorAll("bdi")].map((b) => b.getBoundingClientRect());
      const range = document.createRange();
      range.setStart(el.firstChild!, 0);
      range.setEnd(el.firstChild!, 5);
      const label = range.getBoundingClientRect();
      return {
        label: [label.left, label.right],
        title: [title.left, title.right],
        artist: [artist.left, artist.right],
      };
    });
    expect(boxes.label[1]).toBeLessThanOrEqual(boxes.title[0] + 0.5);
    expect(boxes.title[1]).toBeLessThanOrEqual(boxes.artist[0] + 0.5);
    await screenshots(page, "serve-bidi-next");
    await backend.ipc("player_stop");
    await page.close();
  });

  it("shows that it lost the program while it is down, comes back when it runs again, and says when it restarted with a new token", async () => {
    const { page } = await openShell(browser, backend);
    await backend.restart({
      samePort: true,
      between: async () => {
        await page.locator('.tb-connection[data-state="lost"]').waitFor();
        expect(await page.locator(".tb-connection-title").textContent()).toBe("Lost the connection to Tambrel");
        expect(await page.locator(".tb-sidebar").count()).toBe(0);
        await screenshots(page, "serve-page-lost");
      },
    });
    // Back on the same address with the same token: the page starts afresh by itself.
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    await backend.restart({ samePort: true, token: "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5" });
    const gate = page.locator('.tb-connection[data-state="restarted"]');
    await gate.waitFor();
    expect(await gate.locator(".tb-connection-title").textContent()).toBe("Tambrel restarted");
    expect(await gate.textContent()).toContain("tambrel --serve");
    expect(await page.locator(".tb-sidebar, button").count()).toBe(0);
    await screenshots(page, "serve-page-restarted");
    await page.close();
  });
});
