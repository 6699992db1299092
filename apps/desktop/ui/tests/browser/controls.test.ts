// The controls a person reaches for with the mouse, in Chromium at 1280 × 800 (and the window's own
// 1440 × 900 for the track menu), against the real program in serve mode with a library that has grown:
// the sidebar with eight playlists, the track menu of the bottom row, and the equaliser's sliders dragged.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  makeLibrary,
  openShell,
  recordCalls,
  scanLibrary,
  screenshotPath,
  startBackend,
  startBrowser,
  toastShown,
  waitFor,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;

const SONGS = 24;
const PLAYLISTS = Array.from({ length: 8 }, (_, n) => `Mix ${n + 1} for the road`);
const BANDS = ["60 Hz", "250 Hz", "1 kHz", "4 kHz", "12 kHz"];
const THUMB = 11; // the slider knob's length along its track (the style sheet's)

const config = async () => (await backend.ipc<Record<string, any>>("get_config")).value!;

async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath(name) });
}

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
  const music = join(backend.data, "music");
  await makeLibrary(music, { albums: 4, perAlbum: 6, seconds: 1 });
  await scanLibrary(backend, SONGS, music);
  for (const name of PLAYLISTS) expect((await backend.ipc("create_playlist", { name })).ok).toBe(true);
  ({ page, errors, calls } = await openShell(browser, backend));
  await page.setViewportSize({ width: 1280, height: 800 });
}, 120000);
afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("the controls at the window's sizes", () => {
  it.each([
    [1280, 800],
    [1440, 900],
  ])(
    "opens every sidebar entry with a click at %i × %i when eight playlists make the list scroll",
    async (width, height) => {
      await page.setViewportSize({ width, height });
      const entries = page.locator(".tb-sidebar .tb-nav-item");
      await page
        .locator(".tb-nav-playlist")
        .nth(PLAYLISTS.length - 1)
        .waitFor();
      expect(await entries.count()).toBe(9 + PLAYLISTS.length + 3);
      // The playlists scroll in their own list, or on a short window with the part above the bottom block.
      const list = page.locator(".tb-nav-playlists");
      const top = page.locator(".tb-sidebar-top");
      const scrolls = (el: Element) => el.scrollHeight > el.clientHeight;
      expect((await list.evaluate(scrolls)) || (await top.evaluate(scrolls))).toBe(true);
      const bottomAt = () =>
        page.locator(".tb-sidebar-bottom").evaluate((el) => JSON.stringify(el.getBoundingClientRect()));
      const before = await bottomAt();
      for (let i = 0; i < (await entries.count()); i++) {
        // A real click, which fails when another element would take it at the entry's centre.
        await entries.nth(i).click({ timeout: 5000 });
        await expect.poll(() => entries.nth(i).evaluate((el) => el.classList.contains("is-active"))).toBe(true);
      }
      expect(await bottomAt()).toBe(before);
      const overlap = await page.evaluate(
        () =>
          document.querySelector(".tb-sidebar-top")!.getBoundingClientRect().bottom -
          document.querySelector(".tb-sidebar-bottom")!.getBoundingClientRect().top,
      );
      expect(overlap).toBeLessThanOrEqual(0);
      for (const el of [list, top]) await el.evaluate((e) => (e.scrollTop = 0));
      await page.locator(".tb-nav-playlist", { hasText: PLAYLISTS[0] }).click();
      await shot(`controls-sidebar-eight-playlists-${width}.png`);
      await page.setViewportSize({ width: 1280, height: 800 });
    },
  );

  it.each([
    [1280, 800],
    [1440, 900],
  ])("keeps the bottom row's track menu inside the page at %i × %i", async (width, height) => {
    await page.setViewportSize({ width, height });
    await page.locator(".tb-nav-item", { hasText: "Songs" }).click();
    await page
      .locator(".tb-track-row")
      .nth(SONGS - 1)
      .waitFor();
    await page.locator(".tb-content-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    // The lowest row shown whole: the bottom right of the page.
    const index = await page.evaluate(() => {
      const s = document.querySelector(".tb-content-scroll")!.getBoundingClientRect();
      const rows = [...document.querySelectorAll(".tb-track-row")];
      return rows.map((r) => r.getBoundingClientRect().bottom <= s.bottom).lastIndexOf(true);
    });
    const row = page.locator(".tb-track-row").nth(index);
    const menu = page.locator(".tb-track-menu");
    const inside = async () => {
      const r = await menu.evaluate((el) => {
        const b = el.getBoundingClientRect();
        return [b.left, b.top, b.right, b.bottom];
      });
      expect(r[0]).toBeGreaterThanOrEqual(0);
      expect(r[1]).toBeGreaterThanOrEqual(0);
      expect(r[2]).toBeLessThanOrEqual(width);
      expect(r[3]).toBeLessThanOrEqual(height);
    };
    const box = (await row.boundingBox())!;
    const openers: [string, () => Promise<void>][] = [
      [
        "button",
        async () => {
          await row.hover();
          await row.getByLabel("Track menu").click();
        },
      ],
      ["right click", () => page.mouse.click(box.x + box.width - 6, box.y + box.height / 2, { button: "right" })],
    ];
    for (const [how, open] of openers) {
      await open();
      await menu.waitFor();
      await inside();
      await menu.locator(".tb-menu-item", { hasText: "Add to playlist" }).click();
      await menu
        .locator(".tb-track-menu-playlists .tb-menu-item")
        .nth(PLAYLISTS.length - 1)
        .waitFor();
      await inside();
      if (width === 1280 && how === "button") await shot("controls-row-menu-bottom-1280.png");
      await menu.locator(".tb-track-menu-playlists .tb-menu-item", { hasText: PLAYLISTS.at(-1) }).click();
      await toastShown(page, `Added to ${PLAYLISTS.at(-1)}`);
      await menu.waitFor({ state: "detached" });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("ends each equaliser band where the mouse let it go and sends that to the player", async () => {
    await page.locator(".tb-nav-item", { hasText: /^Settings/ }).click();
    await page.locator(".tb-eq-bands").evaluate((el) => el.scrollIntoView({ block: "center" }));
    const targets = [6, -4.5, 3, -9.5, 10.5];
    for (const [i, label] of BANDS.entries()) {
      const slider = page.getByLabel(`${label} gain`);
      const b = (await slider.boundingBox())!;
      const span = b.height - THUMB;
      expect(span).toBeGreaterThan(80);
      const at = (v: number) => Math.round(b.y + b.height - THUMB / 2 - ((v + 12) / 24) * span);
      const x = b.x + b.width / 2;
      await page.mouse.move(x, at(Number(await slider.inputValue())));
      await page.mouse.down();
      await page.mouse.move(x, at(targets[i]), { steps: 4 });
      await page.mouse.up();
      expect(Number(await slider.inputValue())).toBe(targets[i]);
    }
    await waitFor(
      "the stored gains",
      async () => (await config()).playback.eq_bands,
      (g) => g.join() === targets.join(),
    );
    expect(calls.filter((c) => c.cmd === "player_set_eq").at(-1)!.args.bands).toEqual(targets);
    expect(await page.locator(".tb-eq-value").allTextContents()).toEqual([
      "+6 dB",
      "-4.5 dB",
      "+3 dB",
      "-9.5 dB",
      "+10.5 dB",
    ]);
    await page.locator(".tb-toast").first().waitFor({ state: "detached", timeout: 15000 });
    await shot("controls-sound-settings-1280.png");
    expect(errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);
  });
});
