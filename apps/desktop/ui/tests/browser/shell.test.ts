// The application shell against the real program in serve mode with a generated library: first run and
// the scripted folder dialog, the scan's events, the sidebar and top bar, routes, shortcuts, scroll memory,
// the player bar following the player, and the look of it all (screenshots under the build folder).
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  copyMany,
  makeLibrary,
  openPage,
  projectVersion,
  screenshotPath,
  startBackend,
  startBrowser,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let page: Page;
let errors: string[];
let music: string;

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
  music = join(backend.data, "music");
  await makeLibrary(music, { albums: 30, perAlbum: 2, seconds: 10, covers: 12 });
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1440, height: 900 });
}, 120000);
afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const title = () => page.locator(".tb-topbar-title").textContent();
const route = () => page.locator(".tb-shell").getAttribute("data-route");
const nav = (label: string) => page.locator(".tb-nav-item", { hasText: new RegExp(`^${label}`) }).first();

async function settleFonts() {
  await page.evaluate(() => document.fonts.ready);
}

// The tests share one page and run in order: the first adds the library the others use.
describe("the shell", () => {
  it("first run: the scripted folder dialog saves the folder, a scan runs, its events reach the page", async () => {
    await page.locator(".tb-onboarding-cta", { hasText: "Choose your music folder" }).waitFor();
    await settleFonts();
    await page.screenshot({ path: screenshotPath("empty-library.png") });

    // Toasts are noted from before the click, so a short-lived one is never missed on a slow machine.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __toasts: string[] }).__toasts = seen;
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".tb-toast")) {
          const t = `${el.className}: ${el.querySelector(".tb-toast-msg")?.textContent} [${el.querySelector(".tb-toast-action")?.textContent ?? ""}]`;
          if (!seen.includes(t)) seen.push(t);
        }
      }).observe(document.body, { subtree: true, childList: true });
    });
    await backend.scriptDialogs([[music]]);
    await page.locator(".tb-onboarding-cta").click();
    await page.waitForFunction(
      () =>
        (window as unknown as { __toasts: string[] }).__toasts.includes(
          "tb-toast tb-toast--success: Scan finished — 60 added, 0 updated, 0 removed [Library health]",
        ),
      null,
      { timeout: 30000 },
    );
    expect((await backend.ipc("get_config")).value).toMatchObject({ music_folders: [music] });
    await page.locator(".tb-shell .tb-sidebar").waitFor();

    // What the toast's action sends (its press is a unit test of the library state) opens library health.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tb:navigate", { detail: { name: "health" } })));
    await page.locator(".tb-topbar-title", { hasText: "Library health" }).waitFor();
    expect(await nav("Library health").getAttribute("class")).toContain("is-active");
  });

  it("shows the home page of the library in the design's colours and fonts", async () => {
    await page.locator(".tb-brand").click();
    expect(await title()).toBe("Home");
    await page.locator(".tb-stats-row", { hasText: "60 tracks·30 albums·" }).waitFor();
    await page.locator(".tb-home-section .tb-section-title", { hasText: "Recently added" }).waitFor();
    // Recently added tracks of a known album show as that album, once.
    await page.waitForFunction(
      () => document.querySelectorAll(".tb-home-section .tb-grid .tb-album-card").length >= 12,
    );
    const cards = await page.locator(".tb-home-section .tb-grid .tb-album-card-title").allTextContents();
    expect(new Set(cards).size).toBe(cards.length);
    await page.waitForFunction(() => document.querySelectorAll("img.tb-album-card-art").length >= 6);
    await settleFonts();
    await page.mouse.move(720, 860);
    // The entry's colour eases in over 130 ms after the click; read it once the transition is over.
    await page.waitForFunction(() =>
      document
        .querySelector(".tb-nav-item.is-active")!
        .getAnimations()
        .every((a) => a.playState === "finished"),
    );
    const look = await page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      sidebarWidth: document.querySelector(".tb-sidebar")!.getBoundingClientRect().width,
      active: getComputedStyle(document.querySelector(".tb-nav-item.is-active")!).color,
      title: getComputedStyle(document.querySelector(".tb-topbar-title")!).fontFamily,
      fonts: ['700 20px "Space Grotesk"', '400 13px "IBM Plex Sans"', '600 10.5px "IBM Plex Mono"'].map((f) =>
        document.fonts.check(f),
      ),
      loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`),
    }));
    expect(look.body).toBe("rgb(8, 13, 21)");
    expect(look.sidebarWidth).toBe(248);
    expect(look.active).toBe("rgb(197, 242, 75)");
    expect(look.title).toMatch(/^"Space Grotesk"/);
    expect(look.fonts).toEqual([true, true, true]);
    expect(look.loaded).toEqual(expect.arrayContaining(["Space Grotesk 700", "IBM Plex Sans 400"]));
    await page.screenshot({ path: screenshotPath("home.png") });
  });

  it("has the sidebar's entries, the version from the one source and the playlist field's rules", async () => {
    expect(await page.locator(".tb-nav > .tb-nav-item").allTextContents()).toEqual([
      "Home",
      "Albums",
      "Artists",
      "Songs",
      "Browse",
      "Folders",
      "Downloads",
      "Library health",
      "Duplicates",
    ]);
    expect(await page.locator(".tb-sidebar-bottom .tb-nav-item").allTextContents()).toEqual([
      "Settings",
      "Soulseek",
      "Chat",
    ]);
    expect(await page.locator(".tb-sidebar-version").textContent()).toBe(`v${projectVersion()}`);
    expect(await page.locator(".tb-nav-badge").count()).toBe(0);
    await page.locator(".tb-nav-hint", { hasText: "No playlists yet" }).waitFor();

    await page.locator(".tb-nav-add").click();
    const field = page.locator(".tb-nav-create input");
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator(".tb-nav-hint").count()).toBe(0);
    const playButton = page.locator(".tb-play-btn");
    const before = await playButton.getAttribute("aria-label");
    await field.press("Space");
    await field.press("Space");
    await field.press("Enter"); // only spaces: nothing happens
    expect(await field.inputValue()).toBe("  ");
    expect(await playButton.getAttribute("aria-label")).toBe(before);
    await field.press("Escape");
    expect(await field.count()).toBe(0);
    await page.locator(".tb-nav-add").click();
    expect(await page.locator(".tb-nav-create input").inputValue()).toBe("  ");
    await page.locator(".tb-nav-create input").fill("Road trip");
    await page.locator(".tb-nav-create input").press("Enter");
    // A backend with the playlist commands opens the new playlist's page and lists it; one without them
    // answers an error, which its toast reports while the field keeps the name.
    await page.waitForFunction(
      () =>
        document.querySelector(".tb-shell")?.getAttribute("data-route") === "playlist" ||
        document.querySelector(".tb-toast--error"),
    );
    if ((await route()) === "playlist") {
      await page.locator(".tb-nav-playlist-name", { hasText: "Road trip" }).waitFor();
      expect(await page.locator(".tb-nav-create").count()).toBe(0);
    } else {
      expect(await page.locator(".tb-toast--error .tb-toast-msg").first().textContent()).toContain("create_playlist");
      expect(await page.locator(".tb-nav-create input").inputValue()).toBe("Road trip");
      await page.locator(".tb-nav-create input").press("Escape");
    }
  });

  it("follows tb:navigate to every route, each showing its page", async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tb:navigate", { detail: { name: "duplicates" } })));
    await page.locator(".tb-topbar-title", { hasText: "Duplicates" }).waitFor();
    // An event without a route is ignored: a route sent after it is the next thing shown.
    await page.evaluate(() => {
      window.dispatchEvent(new CustomEvent("tb:navigate"));
      window.dispatchEvent(new CustomEvent("tb:navigate", { detail: null }));
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await title()).toBe("Duplicates");
    for (const [label, name, shown] of [
      ["Downloads", "downloads", "No downloads yet"],
      ["Chat", "chat", "Chat is offline"],
    ]) {
      await nav(label).click();
      expect(await route()).toBe(name);
      expect(await title()).toBe(label);
      await page.locator(".tb-content-scroll .tb-empty-title", { hasText: shown }).waitFor();
    }
    await page.locator(".tb-soulseek-jump").click();
    expect(await title()).toBe("Soulseek");
    expect(await page.locator(".tb-nav-item.is-active").allTextContents()).toEqual(["Soulseek"]);
  });

  it("keys: Ctrl+Shift+S goes to Soulseek, Ctrl+K/F open the search even in a field, Ctrl+F is the label", async () => {
    await nav("Home").click();
    await page.locator("body").press("Control+Shift+S");
    await page.locator(".tb-shell[data-route=soulseek]").waitFor();
    expect(await page.locator(".tb-shell").getAttribute("data-search-open")).toBe("false");
    await page.locator(".tb-nav-add").click();
    await page.locator(".tb-nav-create input").press("Control+k");
    await page.locator(".tb-shell[data-search-open=true]").waitFor();
    expect(await page.locator(".tb-topbar-search-kbd").textContent()).toBe("Ctrl+F");
    await page.locator(".tb-nav-create input").press("Escape");
  });

  it("remembers the scroll offset per route name", async () => {
    await nav("Albums").click();
    await page.locator(".tb-grid .tb-album-card").first().waitFor();
    const scroller = page.locator(".tb-content-scroll");
    const max = await scroller.evaluate((el) => el.scrollHeight - el.clientHeight);
    expect(max).toBeGreaterThan(200);
    await scroller.evaluate((el) => (el.scrollTop = 200));
    await nav("Home").click();
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(0);
    await nav("Albums").click();
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(200);
  });

  it(
    "the player bar follows the player; Space toggles on the page but not on a button; mute and unmute",
    { timeout: 90000 },
    async () => {
      expect(process.env.TB_PULSE, "needs the PulseAudio server of scripts/test-env").toBeTruthy();
      await nav("Home").click();
      await page.locator(".tb-playerbar-title-text", { hasText: "Nothing playing" }).waitFor();
      expect(await page.locator(".tb-playerbar-artist").textContent()).toBe("Pick something from your library");
      const added = (await backend.ipc<{ id: number; title: string }[]>("recently_added", { limit: 3 })).value!;
      // The queue is set from outside the page and stopped; the page's own toggle (Space) starts it and
      // takes the queue from its answer: events alone carry no queue.
      const played = await backend.ipc("set_queue_and_play", { trackIds: added.map((t) => t.id), startIndex: 0 });
      expect(played.ok, JSON.stringify(played)).toBe(true);
      await page.locator(".tb-play-btn[aria-label=Pause]").waitFor();
      expect((await backend.ipc("player_stop")).ok).toBe(true);
      await page.locator(".tb-play-btn[aria-label=Play]").waitFor();
      await page.locator(".tb-topbar-title").click();
      await page.keyboard.press("Space");
      await page.locator(".tb-play-btn[aria-label=Pause]").waitFor();
      await page.locator(".tb-playerbar-title-text", { hasText: added[0].title }).waitFor();
      await page.locator(".tb-playerbar-title .tb-eq").waitFor();
      expect(await page.locator(".tb-playerbar-format").textContent()).toBe("FLAC 16-bit / 44.1 kHz");
      expect(await page.locator(".tb-playerbar-next").textContent()).toMatch(
        new RegExp(`^Next: ${added[1].title} · The \\w+s$`),
      );

      // Position ticks move the time but render no card of the page again.
      const renders = () =>
        page.evaluate(() => ({ ...(window as unknown as { __tbRenders: Record<string, number> }).__tbRenders }));
      const cardsBefore = await renders();
      const time = page.locator(".tb-playerbar-time");
      const t0 = await time.textContent();
      await page.waitForFunction((t) => document.querySelector(".tb-playerbar-time")?.textContent !== t, t0, {
        timeout: 5000,
      });
      await page.waitForFunction(
        () => /^0:0[2-9]/.test(document.querySelector(".tb-playerbar-time")?.textContent ?? ""),
        null,
        { timeout: 10000 },
      );
      expect(await renders()).toEqual(cardsBefore);
      await page.screenshot({ path: screenshotPath("player-playing.png") });

      // Space on the page pauses and plays again; on a focused button it presses the button instead.
      await page.locator(".tb-topbar-title").click();
      await page.keyboard.press("Space");
      await page.locator(".tb-play-btn[aria-label=Play]").waitFor();
      await page.keyboard.press("Space");
      await page.locator(".tb-play-btn[aria-label=Pause]").waitFor();
      const mute = page.locator(".tb-playerbar-right .tb-icon-btn[aria-label=Mute]");
      await mute.focus();
      await page.keyboard.press("Space");
      await page.locator(".tb-vol-pct", { hasText: /^0%$/ }).waitFor();
      expect(await page.locator(".tb-playerbar-right .tb-icon-btn[aria-label=Unmute]").count()).toBe(1);
      expect(await page.locator(".tb-play-btn").getAttribute("aria-label")).toBe("Pause");
      expect(await page.locator("input.tb-range").inputValue()).toBe("0");
      await page.locator(".tb-playerbar-right .tb-icon-btn[aria-label=Unmute]").click();
      await page.locator(".tb-vol-pct", { hasText: /^100%$/ }).waitFor();

      // Ctrl+Right moves to the next track.
      await page.locator(".tb-topbar-title").click();
      await page.keyboard.press("Control+ArrowRight");
      await page.locator(".tb-playerbar-title-text", { hasText: added[1].title }).waitFor();
      await backend.ipc("player_stop");
      await page.locator(".tb-play-btn[aria-label=Play]").waitFor();
    },
  );

  it("shows a scan's progress events in the sidebar while it runs", { timeout: 60000 }, async () => {
    // Enough files that the scan's progress reports span several frames: copies of one short tone.
    await copyMany(join(music, "bulk"), 400);
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __seen: string[] }).__seen = seen;
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".tb-sidebar .tb-scan-label")) {
          const t = el.textContent ?? "";
          if (!seen.includes(t)) seen.push(t);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    expect((await backend.ipc("scan_library")).ok).toBe(true);
    await page.waitForFunction(
      () =>
        (window as unknown as { __toasts: string[] }).__toasts.some((t) =>
          t.includes("Scan finished — 400 added, 0 updated, 0 removed"),
        ),
      null,
      { timeout: 30000 },
    );
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    expect(
      seen.some((t) => /^Scanning: [\d,]+ \/ 460 files$/.test(t)),
      seen.join(" | "),
    ).toBe(true);
    expect(await page.locator(".tb-sidebar .tb-scan").count()).toBe(0);
  });

  it("logged no page errors", () => {
    expect(errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);
  });
});
