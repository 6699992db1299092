// The Soulseek page against the real program in serve mode, with the daemon stand-in installed as the
// daemon: connecting (the status pill and the connecting hint), the legal notice across a reload and a
// restart, a network search in its three views with filters, library marks, Load more, Stop and
// downloads that land on disk, the user menu, full albums taller than the window, browsing a user's
// shares, and the wishlist.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  daemonControl,
  installDaemonStandin,
  openShell,
  recordCalls,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  toastShown,
  waitFor,
  type Backend,
  type Browser,
  type DaemonControl,
} from "./harness";

const MB = 1048576;
const ALBUM = "@@alice\\Music\\Night Band - Glass Album";
const DOORS_ALBUM = "@@erin\\Albums\\3 Doors Down - Away from the Sun";
const TOAST_LIFE_MS = 3000;

let backend: Backend;
let browser: Browser;
let daemon: DaemonControl;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;
let local: string;
let peerFiles: string;

const bigFolder = Array.from({ length: 501 }, (_, i) => ({
  filename: `@@carol\\Archive\\Big Folder\\track ${String(i).padStart(3, "0")} night.mp3`,
  size: 1000 + i,
}));

// Sixty albums of two tracks from one user, for a full-albums view taller than the window; the first
// album is the largest (first in the view), the last the smallest.
const LANTERN_ALBUMS = 60;
const lanterns = Array.from({ length: LANTERN_ALBUMS }, (_, a) =>
  [1, 2].map((t) => ({
    filename: `@@dave\\Lanterns\\Lantern Band - Lantern Album ${String(a).padStart(2, "0")}\\0${t} - Lantern Song.mp3`,
    size: (100 - a) * MB,
    bitRate: 320,
    length: 180,
  })),
).flat();

function scenario(tone: string) {
  return {
    tick_ms: 50,
    // The server accepts the login only when the test says so (after the 15 s hint has been seen).
    login: { never: true },
    search: { duration_ms: 300 },
    peers: {
      alice: {
        upload_speed: 1400000,
        free_slot: true,
        transfer: "complete",
        speed: 400000,
        files: [
          { filename: `${ALBUM}\\01 - Night Song.flac`, size: 3 * MB, length: 201, local: tone },
          { filename: `${ALBUM}\\02 - River Night.flac`, size: 4 * MB, length: 188, local: tone },
          { filename: `${ALBUM}\\03 - Ember Night.flac`, size: 5 * MB, length: 240, local: tone },
          { filename: `${ALBUM}\\cover night.jpg`, size: 90000 },
          { filename: "@@alice\\Singles\\Night Band - Night Song.mp3", size: 9 * MB, bitRate: 320, length: 201 },
        ],
      },
      bob: {
        upload_speed: 300000,
        free_slot: false,
        files: [
          { filename: "@@bob\\share\\Night Band - Night Song.mp3", size: 7 * MB, bitRate: 192, length: 201 },
          { filename: "@@bob\\share\\Other - Night Drive.ogg", size: 6 * MB, bitRate: 256, length: 300 },
        ],
      },
      carol: { upload_speed: 50000, free_slot: true, transfer: "hold", files: bigFolder },
      dave: { upload_speed: 80000, free_slot: true, transfer: "hold", files: lanterns },
      // A band whose name begins with a number, and its album with numbered tracks.
      erin: {
        upload_speed: 90000,
        free_slot: true,
        transfer: "hold",
        files: [
          { filename: "@@erin\\Singles\\3 Doors Down - Kryptonite.mp3", size: 8 * MB, bitRate: 320, length: 233 },
          { filename: `${DOORS_ALBUM}\\01 - Intro.flac`, size: 2 * MB, length: 60 },
          { filename: `${DOORS_ALBUM}\\02 - Kryptonite.flac`, size: 30 * MB, length: 233 },
        ],
      },
    },
  };
}

async function open() {
  ({ page, errors, calls } = await openShell(browser, backend));
}

async function toSoulseek(tab?: string) {
  await page.locator(".tb-nav-item", { hasText: /^Soulseek/ }).click();
  await page.locator(".tb-slsk-head").waitFor();
  if (tab) await page.locator(".tb-slsk-tab", { hasText: tab }).click();
}

const pill = () => page.locator(".tb-slsk-status .tb-slsk-pill");
/** Waits for the status pill to read `text`; a wait that ends without it says what the pill read and
 * what the program logged last. */
async function pillReads(text: string, timeout = 25000) {
  try {
    await pill().filter({ hasText: text }).waitFor({ timeout });
  } catch (e) {
    const shown = await pill()
      .allTextContents()
      .catch(() => []);
    throw new Error(
      `the pill did not read "${text}" (it read ${JSON.stringify(shown)}): ${String(e)}\n` +
        `the program's log, last lines:\n${backend.log().split("\n").slice(-40).join("\n")}`,
    );
  }
}
const rows = () => page.locator(".tb-slsk-table tbody .tb-track-row:not(.tb-group-row)");
// The table draws only the rows in view; it names how many it holds.
const rowCount = async () => Number((await page.locator(".tb-slsk-table").first().getAttribute("data-row-count")) ?? 0);

// The stand-in daemon's server lets the login through.
async function acceptLogin() {
  daemon = await daemonControl(backend.data);
  await daemon.scenario({ login: {} });
}

// Toasts of earlier steps run out (the page's clock jumps past their life), so a picture shows the page.
async function quietShots(name: string) {
  await page.clock.fastForward(TOAST_LIFE_MS + 100);
  await page.locator(".tb-toast").first().waitFor({ state: "detached" });
  await screenshots(page, name);
}

async function search(text: string) {
  const box = page.getByRole("textbox", { name: "Search Soulseek" });
  await box.fill(text);
  await box.press("Enter");
  await page.locator(".tb-slsk-count").waitFor();
  await page.locator(".tb-btn", { hasText: /^Search$/ }).waitFor();
}

beforeAll(async () => {
  peerFiles = mkdtempSync(join(tmpdir(), "tb-ui-peer-"));
  local = join(peerFiles, "night.flac");
  await taggedTone(local, { title: "Night Song", artist: "Night Band", album: "Glass Album" });
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: { TB_SLSKD_SCENARIO: JSON.stringify(scenario(local)) },
  });
  browser = await startBrowser();
  // The library owns one of the songs the network offers, so its copies are marked.
  const music = join(backend.data, "music");
  await taggedTone(join(music, "night.flac"), { title: "Night Song", artist: "Night Band", album: "Glass Album" });
  await taggedTone(join(music, "kryptonite.flac"), {
    title: "Kryptonite",
    artist: "3 Doors Down",
    album: "The Better Life",
  });
  await scanLibrary(backend, 2, music);
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  await open();
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (peerFiles) rmSync(peerFiles, { recursive: true, force: true });
});

describe("connecting", () => {
  it("shows Offline, then Connecting… with its hints, then Connected as the user", { timeout: 90000 }, async () => {
    await toSoulseek();
    await pillReads("Offline");
    await page.locator(".tb-empty-title", { hasText: "Soulseek is offline" }).waitFor();
    await screenshots(page, "soulseek-offline");
    // The page's clock runs on as the real one does, but the test can jump it past the 15 s.
    await page.clock.install();
    await page.locator(".tb-slsk-status .tb-btn", { hasText: "Connect" }).click();
    await pillReads("Connecting…");
    await page
      .locator(".tb-connect-hint", { hasText: "Connecting to the Soulseek server… this can take a few seconds." })
      .waitFor();
    await page.locator(".tb-empty-title", { hasText: "Still connecting" }).waitFor();
    await screenshots(page, "soulseek-connecting");
    // From 15 s on, both the hint and the empty state's line point at the credentials.
    const late = "The Soulseek server isn't accepting these credentials.";
    await page.clock.fastForward(15500);
    await page.locator(".tb-connect-hint", { hasText: late }).waitFor();
    await page.locator(".tb-empty-subtitle", { hasText: late }).waitFor();
    await screenshots(page, "soulseek-connecting-hint");
    await acceptLogin();
    await pillReads("Connected as me", 30000);
    expect(await page.locator(".tb-connect-hint").count()).toBe(0);
    await toastShown(page, "Soulseek connected");
    // The settings page's About reads the same status.
    await page.locator(".tb-nav-item", { hasText: /^Settings/ }).click();
    await page.locator(".tb-about dd", { hasText: /^me$/ }).waitFor();
    await toSoulseek();
  });
});

describe("the legal notice", () => {
  it("stays dismissed after a reload and after a restart of the program", { timeout: 90000 }, async () => {
    const notice = page.locator(".tb-slsk-notice");
    await notice.waitFor();
    await quietShots("soulseek-legal-notice");
    await notice.getByRole("button", { name: "Dismiss" }).click();
    expect(await notice.count()).toBe(0);
    await page.reload();
    await page.locator(".tb-shell").waitFor();
    await toSoulseek();
    await page.getByRole("textbox", { name: "Search Soulseek" }).waitFor();
    expect(await page.locator(".tb-slsk-notice").count()).toBe(0);
    await page.close();
    await backend.restart({ samePort: true });
    await open();
    await toSoulseek();
    await page.locator(".tb-slsk-status .tb-btn", { hasText: "Connect" }).click();
    // The daemon started again with the scenario it was first given: the login waits for the test.
    await pillReads("Connecting…", 60000);
    await acceptLogin();
    await pillReads("Connected as me", 60000);
    await page.getByRole("textbox", { name: "Search Soulseek" }).waitFor();
    expect(await page.locator(".tb-slsk-notice").count()).toBe(0);
  });
});

describe("the search tab", () => {
  it("ignores a one-character query", async () => {
    await page.getByRole("textbox", { name: "Search Soulseek" }).fill("n");
    expect(await page.locator(".tb-btn", { hasText: /^Search$/ }).isDisabled()).toBe(true);
    await page.getByRole("textbox", { name: "Search Soulseek" }).press("Enter");
    expect(calls.filter((c) => c.cmd === "slsk_search")).toEqual([]);
  });

  it("lists every file, marks the one in the library and filters by format", { timeout: 60000 }, async () => {
    await search("night");
    await waitFor("the rows", rowCount, (n) => n === 7 + 501);
    const searchCall = calls.find((c) => c.cmd === "slsk_search")!;
    expect(searchCall.args).toEqual({ query: "night", limit: 200, searchKey: expect.stringMatching(/^ui-\d+$/) });
    expect(await page.locator(".tb-slsk-count").textContent()).toBe("508 results");
    // "Night Band - Night Song" is in the library: alice's and bob's copies carry the mark, and so does
    // the album's "01 - Night Song" (its 01 is the track number, not an artist).
    await page.locator(".tb-slsk-inlib").first().waitFor();
    const marked = await page
      .locator(".tb-track-row", { has: page.locator(".tb-slsk-inlib") })
      .locator(".tb-slsk-filename")
      .allTextContents();
    expect(marked.sort()).toEqual([
      `${ALBUM}\\01 - Night Song.flac`,
      "@@alice\\Singles\\Night Band - Night Song.mp3",
      "@@bob\\share\\Night Band - Night Song.mp3",
    ]);
    // Watching the numbered file prefills its title and no artist.
    await rows()
      .filter({ has: page.locator(".tb-slsk-filename", { hasText: "01 - Night Song.flac" }) })
      .getByRole("button", { name: "Watch for this release" })
      .click();
    const watch = page.getByRole("dialog", { name: "Add to wishlist" });
    expect(await watch.getByPlaceholder("Album or song title").inputValue()).toBe("Night Song");
    expect(await watch.getByPlaceholder("Optional").inputValue()).toBe("");
    await screenshots(page, "soulseek-search-watch-numbered");
    await watch.locator(".tb-btn", { hasText: "Cancel" }).click();
    await watch.waitFor({ state: "detached" });
    // bob has no free upload slot: his rows' Download buttons say so; alice's do not.
    const downloadTitle = (file: string) =>
      rows()
        .filter({ has: page.locator(".tb-slsk-filename", { hasText: file }) })
        .locator(".tb-btn", { hasText: "Download" })
        .getAttribute("title");
    expect(await downloadTitle("@@bob\\share\\Night Band - Night Song.mp3")).toBe("User has no free slot");
    expect(await downloadTitle("@@alice\\Singles\\Night Band - Night Song.mp3")).toBe("Download");
    await page.locator(".tb-filter-chip", { hasText: "FLAC" }).click();
    await waitFor("the FLAC rows", rowCount, (n) => n === 3);
    expect(await page.locator(".tb-slsk-count").textContent()).toBe("3 results (508 total)");
    await page.locator(".tb-filter-chip", { hasText: "≥ 320 kbps" }).click();
    expect(await rows().locator(".tb-slsk-filename").allTextContents()).toEqual([
      "@@alice\\Singles\\Night Band - Night Song.mp3",
    ]);
    await page.locator(".tb-filter-chip", { hasText: "Any" }).click();
    // Sorting by speed twice puts the fastest user first.
    await page.locator(".tb-slsk-table th", { hasText: "Speed" }).click();
    await page.locator(".tb-slsk-table th", { hasText: "Speed" }).click();
    expect(await rows().first().locator(".tb-slsk-user").textContent()).toMatch(/^alice/);
    await page.locator(".tb-slsk-table th", { hasText: "File" }).click();
    await screenshots(page, "soulseek-search-list");
  });

  it("groups releases with their best copy and shows full albums as cards", async () => {
    await page.locator(".tb-filter-chip", { hasText: "Releases" }).click();
    const group = page.locator(".tb-group-row", { hasText: "Night Song — Night Band" });
    await group.waitFor();
    expect(await group.locator(".tb-group-meta").textContent()).toBe("2 files · best 320 kbps · 16.0 MB");
    await group.locator(".tb-group-toggle").click();
    expect(await page.locator(".tb-group-member").count()).toBe(2);
    // Both copies of the song the library holds carry the mark inside their group.
    expect(await page.locator(".tb-group-member .tb-slsk-inlib").count()).toBe(2);
    // The numbered album files are titled by their name alone: no track number stands as their artist.
    expect(await page.locator(".tb-group-row .tb-group-title", { hasText: /— 0\d$/ }).count()).toBe(0);
    expect(
      await page
        .locator(".tb-group-row .tb-group-title")
        .filter({ hasText: /^River Night$/ })
        .count(),
    ).toBe(1);
    await screenshots(page, "soulseek-search-releases");
    await page.locator(".tb-filter-chip", { hasText: "Full albums" }).click();
    const card = page.locator(".tb-search-album", { hasText: "Glass Album" });
    await card.waitFor();
    expect(await page.locator(".tb-slsk-count").textContent()).toMatch(/^\d+ full albums?$/);
    expect(await card.locator(".tb-search-album-artist").textContent()).toBe("Night Band · alice");
    expect(await card.locator(".tb-search-album-meta").textContent()).toBe("3 tracks · best ? · 12.0 MB");
    await screenshots(page, "soulseek-search-albums");
    // The format filter applies to the albums too: alice's album is FLAC, bob's share holds an MP3.
    await page.locator(".tb-filter-chip", { hasText: "MP3" }).click();
    await page.locator(".tb-slsk-count", { hasText: /^\d+ full albums? \(filtered\)$/ }).waitFor();
    expect(await card.count()).toBe(0);
    await page.locator(".tb-filter-chip", { hasText: "Any" }).click();
    await card.locator(".tb-btn", { hasText: "Contents" }).click();
    expect(await card.locator(".tb-search-album-contents tbody tr").count()).toBe(3);
    expect(await page.locator(".tb-track-empty", { hasText: "No results" }).count()).toBe(0);
    await screenshots(page, "soulseek-search-album-open");
    await page.locator(".tb-filter-chip", { hasText: "List" }).click();
  });

  it("loads more with a limit of 400, keeping the listed rows in place", async () => {
    const before = await rows().locator(".tb-slsk-filename").allTextContents();
    await page.locator(".tb-load-more .tb-btn", { hasText: "Load more results (200 shown)" }).click();
    await page.locator(".tb-load-more .tb-btn", { hasText: "Load more results (400 shown)" }).waitFor();
    await page.locator(".tb-btn", { hasText: /^Search$/ }).waitFor();
    const searches = calls.filter((c) => c.cmd === "slsk_search");
    expect(searches.at(-1)!.args.limit).toBe(400);
    expect(searches.at(-1)!.args.searchKey).not.toBe(searches.at(-2)!.args.searchKey);
    const after = await rows().locator(".tb-slsk-filename").allTextContents();
    expect(after.slice(0, before.length)).toEqual(before);
  });

  it("downloads a file to disk, and reports the files it skipped", { timeout: 60000 }, async () => {
    const first = rows().filter({ hasText: "01 - Night Song.flac" });
    await first.locator(".tb-btn", { hasText: "Download" }).click();
    await toastShown(page, "Downloading 1 file from alice");
    const downloadDir = (await backend.ipc<{ download_dir: string }>("get_config")).value!.download_dir;
    const landed = join(downloadDir, "Night Band - Glass Album", "01 - Night Song.flac");
    await waitFor(
      "the downloaded file",
      async () => existsSync(landed) && statSync(landed).size,
      (size) => size === 3 * MB,
    );
    // The peer's bytes, padded to the size the peer listed.
    const tone = readFileSync(local);
    expect(readFileSync(landed).subarray(0, tone.length).equals(tone)).toBe(true);
    // Three files of alice, one of them already fetched: two go, one is skipped.
    for (const name of ["01 - Night Song.flac", "02 - River Night.flac", "03 - Ember Night.flac"])
      await rows().filter({ hasText: name }).getByRole("checkbox").check();
    await page.locator(".tb-slsk-bulkbar", { hasText: "3 files selected" }).waitFor();
    await screenshots(page, "soulseek-search-selection");
    await page.locator(".tb-btn", { hasText: "Download selected" }).click();
    await toastShown(page, "Downloading 2 files from alice — 1 skipped (already queued or downloading)");
    expect(await page.locator(".tb-slsk-bulkbar").count()).toBe(0);
    await page.locator(".tb-slsk-tab", { hasText: "Downloads" }).click();
    const done = page.locator(".tb-slsk-table tbody tr", { hasText: "01 - Night Song.flac" });
    await done.locator(".tb-transfer-state", { hasText: "Done" }).waitFor({ timeout: 30000 });
    // "Find on Soulseek" from the Downloads tab leaves the tab in place; the Search tab then searches the name.
    await done.locator('td[title="Right-click for actions"]').click({ button: "right" });
    await page.getByRole("menu").locator(".tb-menu-item", { hasText: "Find on Soulseek" }).click();
    expect(await page.locator(".tb-slsk-tab.is-active").textContent()).toMatch(/^Downloads/);
    const searchesBefore = calls.filter((c) => c.cmd === "slsk_search").length;
    await page.locator(".tb-slsk-tab", { hasText: "Search" }).click();
    await waitFor(
      "the search for the user's name",
      async () => calls.filter((c) => c.cmd === "slsk_search").slice(searchesBefore),
      (s) => s.some((c) => c.args.query === "alice"),
    );
    // The search is sent before the box's new text is drawn: the box is read once it is.
    const box = page.getByRole("textbox", { name: "Search Soulseek" });
    await waitFor(
      "the search box",
      () => box.inputValue(),
      (v) => v === "alice",
    );
    await page.locator(".tb-slsk-count").waitFor();
    await page.locator(".tb-btn", { hasText: /^Search$/ }).waitFor();
  });

  it("stops a running search: the error shows and no rows are listed", { timeout: 60000 }, async () => {
    await daemon.scenario({ search: { never_end: true } });
    const box = page.getByRole("textbox", { name: "Search Soulseek" });
    await box.fill("river");
    await box.press("Enter");
    await page.locator(".tb-btn", { hasText: "Searching…" }).waitFor();
    await screenshots(page, "soulseek-search-running");
    await page.locator(".tb-btn", { hasText: "Stop" }).click();
    await page.locator(".tb-btn", { hasText: /^Search$/ }).waitFor({ timeout: 30000 });
    await page.locator(".tb-track-empty", { hasText: "No results — try a different search." }).waitFor();
    expect(await page.locator(".tb-slsk-count").textContent()).toBe("0 results");
    expect(await page.locator(".tb-slsk-table").count()).toBe(0);
    const stopped = calls.filter((c) => c.cmd === "slsk_search_cancel");
    expect(stopped.at(-1)!.args.searchKey).toBe(calls.filter((c) => c.cmd === "slsk_search").at(-1)!.args.searchKey);
    const seen = await page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
    expect(seen.some((t) => t.includes("tb-toast--error") && /cancel/i.test(t))).toBe(true);
    await quietShots("soulseek-search-no-results");
    await daemon.scenario({ search: { duration_ms: 300 } });
  });
});

describe("a band whose name begins with a number", () => {
  it("is the artist of its files, while an album's track numbers are no artist", { timeout: 60000 }, async () => {
    await toSoulseek();
    await search("doors");
    await waitFor("the rows", rowCount, (n) => n === 3);
    // The library holds "Kryptonite" by "3 Doors Down": the single carries the mark.
    const single = rows().filter({
      has: page.locator(".tb-slsk-filename", { hasText: "3 Doors Down - Kryptonite.mp3" }),
    });
    await single.locator(".tb-slsk-inlib").waitFor();
    await single.getByRole("button", { name: "Watch for this release" }).click();
    const watch = page.getByRole("dialog", { name: "Add to wishlist" });
    expect(await watch.getByPlaceholder("Album or song title").inputValue()).toBe("Kryptonite");
    expect(await watch.getByPlaceholder("Optional").inputValue()).toBe("3 Doors Down");
    await quietShots("soulseek-search-number-band-watch");
    await watch.locator(".tb-btn", { hasText: "Cancel" }).click();
    await watch.waitFor({ state: "detached" });
    await page.locator(".tb-filter-chip", { hasText: "Releases" }).click();
    const titles = page.locator(".tb-group-row .tb-group-title");
    await titles.first().waitFor();
    expect((await titles.allTextContents()).sort()).toEqual(["Intro", "Kryptonite", "Kryptonite — 3 Doors Down"]);
    await quietShots("soulseek-search-number-band-releases");
    await page.locator(".tb-filter-chip", { hasText: "Full albums" }).click();
    const card = page.locator(".tb-search-album", { hasText: "Away from the Sun" });
    await card.waitFor();
    expect(await card.locator(".tb-search-album-artist").textContent()).toBe("3 Doors Down · erin");
    await card.locator(".tb-btn", { hasText: "Contents" }).click();
    expect(await card.locator(".tb-search-album-head-title").textContent()).toBe("Away from the Sun — 3 Doors Down");
    const tracks = card.locator(".tb-search-album-contents tbody td:first-child");
    expect(await tracks.count()).toBe(2);
    expect(await tracks.nth(0).textContent()).toBe("01 - Intro.flac");
    // The track reads as "Kryptonite" with no artist "02": the library's song marks it.
    expect(await tracks.nth(1).textContent()).toMatch(/^02 - Kryptonite\.flac/);
    await tracks.nth(1).locator(".tb-slsk-inlib").waitFor();
    // No track number stands as an artist anywhere on the card.
    expect(await card.textContent()).not.toMatch(/— 0\d|0\d ·/);
    await quietShots("soulseek-search-number-band-album");
    await page.locator(".tb-filter-chip", { hasText: "List" }).click();
  });
});

describe("full albums taller than the window", () => {
  const album = (n: number) =>
    page.locator(".tb-search-album", { hasText: `Lantern Album ${String(n).padStart(2, "0")}` });
  // Whether the card lies inside the scrolling region's visible part.
  const inView = (n: number) =>
    album(n).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const s = el.closest(".tb-content-scroll")!.getBoundingClientRect();
      return r.height > 0 && r.top >= s.top - 1 && r.bottom <= s.bottom + 1;
    });
  const scrollTo = (where: "top" | "bottom") =>
    page.locator(".tb-content-scroll").evaluate((el, w) => (el.scrollTop = w === "top" ? 0 : el.scrollHeight), where);

  it("draws the cards in view and reaches the last album by scrolling", { timeout: 60000 }, async () => {
    await toSoulseek();
    await search("lantern");
    await waitFor("the rows", rowCount, (n) => n === 2 * LANTERN_ALBUMS);
    await page.locator(".tb-filter-chip", { hasText: "Full albums" }).click();
    await page.locator(".tb-slsk-count", { hasText: `${LANTERN_ALBUMS} full albums` }).waitFor();
    await album(0).waitFor();
    // Only what is in view and a margin is drawn.
    expect(await page.locator(".tb-search-album").count()).toBeLessThan(LANTERN_ALBUMS);
    expect(await album(LANTERN_ALBUMS - 1).count()).toBe(0);
    await scrollTo("bottom");
    await album(LANTERN_ALBUMS - 1).waitFor();
    await waitFor(
      "the last album in view",
      () => inView(LANTERN_ALBUMS - 1),
      (v) => v,
    );
    // An album near the end opens on a line of its own, its tracks listed, the last album still reachable.
    await album(LANTERN_ALBUMS - 2)
      .locator(".tb-btn", { hasText: "Contents" })
      .click();
    expect(
      await album(LANTERN_ALBUMS - 2)
        .locator(".tb-search-album-contents tbody tr")
        .count(),
    ).toBe(2);
    await scrollTo("bottom");
    await waitFor(
      "the last album in view",
      () => inView(LANTERN_ALBUMS - 1),
      (v) => v,
    );
    await quietShots("soulseek-search-albums-scrolled");
    await scrollTo("top");
    await album(0).waitFor();
    await waitFor(
      "the first album in view",
      () => inView(0),
      (v) => v,
    );
    await page.locator(".tb-filter-chip", { hasText: "List" }).click();
  });
});

describe("browsing users", () => {
  it(
    "shows a user's folders and downloads a folder's first 500 files by their full paths",
    { timeout: 60000 },
    async () => {
      // A user's name opens the user menu; "Browse files" switches tabs and browses that user.
      await rows().first().locator(".tb-slsk-user").click({ button: "right" });
      const menu = page.getByRole("menu");
      expect((await menu.locator(".tb-menu-item").allTextContents()).map((t) => t.trim())).toEqual([
        "Chat with dave",
        "Browse files",
        "Find on Soulseek",
      ]);
      await screenshots(page, "soulseek-user-menu");
      await menu.locator(".tb-menu-item", { hasText: "Browse files" }).click();
      await page.locator(".tb-slsk-tab.is-active", { hasText: "Browse users" }).waitFor();
      await page.locator(".tb-browse-head", { hasText: "Shared by dave" }).waitFor();
      expect(await page.getByRole("menu").count()).toBe(0);
      const input = page.getByRole("textbox", { name: "Username to browse" });
      await input.fill("carol");
      await input.press("Enter");
      await page.locator(".tb-browse-head", { hasText: "Shared by carol" }).waitFor();
      const dir = page.locator(".tb-browse-row", { has: page.locator(".tb-browse-dir", { hasText: "Big Folder" }) });
      await dir.locator(".tb-browse-dir").click();
      await page.locator(".tb-browse-file").first().waitFor();
      await quietShots("soulseek-browse");
      await dir.locator(".tb-btn", { hasText: "Folder" }).click();
      await toastShown(page, "Folder has more than 500 files — downloading the first 500", "info");
      const sent = calls.filter((c) => c.cmd === "slsk_download").at(-1)!;
      const files = sent.args.files as { filename: string; size: number }[];
      expect(files).toHaveLength(500);
      expect(files[0]).toEqual(bigFolder[0]);
      expect(files[499]).toEqual(bigFolder[499]);
      await toastShown(page, "Downloading 500 files from carol");
    },
  );
});

describe("the wishlist", () => {
  const entries = async () =>
    (
      await backend.ipc<{ id: number; title: string; min_bitrate: number; min_size: number; enabled: boolean }[]>(
        "wishlist_list",
      )
    ).value!;

  it("adds, edits, pauses and removes a watch", { timeout: 60000 }, async () => {
    await toSoulseek("Wishlist");
    await page.locator(".tb-empty-title", { hasText: "Nothing on your wishlist" }).waitFor();
    await quietShots("soulseek-wishlist-empty");
    await page.locator(".tb-empty-action", { hasText: "Add a release" }).click();
    const dialog = page.getByRole("dialog", { name: "Add to wishlist" });
    await dialog.getByPlaceholder("Album or song title").fill("G");
    expect(await dialog.locator(".tb-btn", { hasText: "Start watching" }).isDisabled()).toBe(true);
    await dialog.getByPlaceholder("Album or song title").fill("Glass Album");
    await dialog.getByPlaceholder("Optional").fill("Night Band");
    const nums = dialog.locator(".tb-wishlist-num input");
    await nums.nth(0).fill("320");
    await nums.nth(1).fill("700");
    await screenshots(page, "soulseek-wishlist-dialog");
    await dialog.locator(".tb-btn", { hasText: "Start watching" }).click();
    await toastShown(page, "Watching for “Glass Album” on the network");
    const row = page.locator(".tb-wishlist-row", { hasText: "Glass Album — Night Band" });
    await row.waitFor();
    expect(await row.locator(".tb-wishlist-chip").allTextContents()).toEqual(["≥ 320 kbps", "≥ 700 MB"]);
    expect((await entries())[0]).toMatchObject({ title: "Glass Album", min_bitrate: 320, min_size: 700 * MB });
    await page
      .locator(".tb-slsk-tab", { hasText: "Wishlist" })
      .locator(".tb-slsk-tab-badge", { hasText: "1" })
      .waitFor();
    await screenshots(page, "soulseek-wishlist");

    await row.getByRole("button", { name: "Edit watch" }).click();
    const edit = page.getByRole("dialog", { name: "Add to wishlist" });
    expect(await edit.locator(".tb-wishlist-num input").nth(1).inputValue()).toBe("700");
    await edit.getByPlaceholder("Album or song title").fill("Glass Album (Deluxe)");
    await edit.locator(".tb-btn", { hasText: "Save changes" }).click();
    await toastShown(page, "Updated “Glass Album (Deluxe)”");

    const edited = page.locator(".tb-wishlist-row", { hasText: "Glass Album (Deluxe)" });
    await edited.getByRole("switch").click();
    await page.locator(".tb-wishlist-row.is-paused").waitFor();
    expect((await entries())[0].enabled).toBe(false);
    await page.locator(".tb-slsk-count", { hasText: "0 active watches · 1 paused" }).waitFor();
    await quietShots("soulseek-wishlist-paused");

    await edited.getByRole("button", { name: "Remove from wishlist" }).click();
    await page.locator(".tb-empty-title", { hasText: "Nothing on your wishlist" }).waitFor();
    expect(await entries()).toEqual([]);
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
