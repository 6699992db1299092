// What a person meets on the lists of the library and the player bar, against the real program in serve
// mode with no scripted dialogs (the page answers them itself, as a person's browser does): the history
// in the order it was played, long lists' row numbers, the player bar once nothing is current, the
// search popup's Play all for a field query, and a playlist's export under a name no file name can hold.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  generate,
  metadata,
  noteToasts,
  openShell,
  recordCalls,
  scanLibrary,
  screenshots,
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
let home: string;
let music: string;

interface Row {
  id: number;
  title: string;
  format: string;
  last_played: number | null;
}
interface Snap {
  state: string;
  index: number | null;
  queue: { id: number; title: string }[];
}

const COPIES = 106;
// Four FLAC tracks between the copies in title order; Amber Road carries a five-digit track number.
const FLAC = [
  { title: "Amber Road", track: "99999" },
  { title: "Mango Street" },
  { title: "Quiet Field" },
  { title: "Zephyr Line" },
];

async function ipcOk<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const r = await backend.ipc<T>(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value as T;
}
const allTracks = () => ipcOk<Row[]>("all_tracks");
const byTitle = async (title: string) => (await allTracks()).find((t) => t.title === title)!;
const playerState = () => ipcOk<Snap>("get_player_state");
const go = (route: Record<string, unknown>) =>
  page.evaluate((detail) => window.dispatchEvent(new CustomEvent("tb:navigate", { detail })), route);
const shownTitles = () => page.locator(".tb-track-row .tb-track-title").allTextContents();

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), "tb-ui-home-"));
  music = join(home, "Music");
  mkdirSync(music, { recursive: true });
  for (const [i, t] of FLAC.entries()) {
    const tags: Record<string, string> = { title: t.title, artist: "Field Notes", album: "Walks", date: "2005" };
    if (t.track) tags.track = t.track;
    await generate(
      `sine=f=${300 + 40 * i}:r=44100:d=20`,
      [...metadata(tags), "-c:a", "flac"],
      join(music, `f${i}.flac`),
    );
  }
  // The copies have no track number: their rows show their place in the list.
  const copy = join(music, "copy-0.mp3");
  await generate(
    "sine=f=500:r=22050:d=0.3",
    [...metadata({ title: "Copy", artist: "The Copies", album: "Copies" }), "-c:a", "libmp3lame", "-b:a", "64k"],
    copy,
  );
  for (let i = 1; i < COPIES; i++) copyFileSync(copy, join(music, `copy-${i}.mp3`));
  backend = await startBackend({ hooks: false, env: { HOME: home } });
  await scanLibrary(backend, FLAC.length + COPIES, music);
  browser = await startBrowser();
  ({ page, errors, calls } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("lists in their own order", () => {
  const played = ["Quiet Field", "Amber Road", "Zephyr Line"];
  const newestFirst = [...played].reverse();

  it("the play history and Recently played open newest first; a header still sorts", { timeout: 60000 }, async () => {
    expect(process.env.TB_PULSE, "needs the PulseAudio server of scripts/test-env").toBeTruthy();
    // Each play in a second of its own: the history orders by the second of the last play.
    let last = 0;
    for (const title of played) {
      await waitFor(
        "a new second",
        async () => Math.floor(Date.now() / 1000),
        (s) => s > last,
      );
      await ipcOk("set_queue_and_play", { trackIds: [(await byTitle(title)).id], startIndex: 0 });
      const t = await waitFor(
        `${title} played`,
        () => byTitle(title),
        (t) => t.last_played !== null && t.last_played > last,
      );
      last = t.last_played!;
    }
    await ipcOk("player_stop");
    expect((await ipcOk<Row[]>("recently_played", { limit: 200 })).map((t) => t.title)).toEqual(newestFirst);

    await go({ name: "history" });
    await page.locator(".tb-section-title", { hasText: "Play history" }).waitFor();
    await expect.poll(shownTitles).toEqual(newestFirst);
    expect(await page.locator(".tb-sort-arrow.is-active").count()).toBe(0);
    await screenshots(page, "history-newest-first");
    const titleHeader = page.locator("th .tb-sort-label", { hasText: "Title" });
    await titleHeader.click();
    await expect.poll(shownTitles).toEqual(["Amber Road", "Quiet Field", "Zephyr Line"]);
    await titleHeader.click();
    await expect.poll(shownTitles).toEqual(["Zephyr Line", "Quiet Field", "Amber Road"]);

    // The songs page's tab: All opens by title, Recently played newest first, and All by title again.
    await go({ name: "songs" });
    await page.locator(".tb-track-row").first().waitFor();
    await expect.poll(async () => (await shownTitles())[0]).toBe("Amber Road");
    await page.locator(".tb-tab", { hasText: "Recently played" }).click();
    await expect.poll(shownTitles).toEqual(newestFirst);
    await screenshots(page, "songs-recently-played");
    await page.locator(".tb-tab", { hasText: "All" }).click();
    await expect.poll(async () => (await shownTitles())[0]).toBe("Amber Road");
  });

  it("a long list's numbers show whole: row 105 reads 105, a five-digit track number all five", async () => {
    // On the All tab, by title: Amber Road (track 99999) first, then the copies at their places.
    const num = (position: number) =>
      page.locator(`.tb-track-row[aria-rowindex="${position + 2}"] .tb-col-num .tb-track-num-text`);
    // The cell shows its whole text: nothing of it runs past the cell's edge.
    const whole = (position: number) =>
      page.locator(`.tb-track-row[aria-rowindex="${position + 2}"] .tb-col-num`).evaluate((td) => {
        const text = td.querySelector(".tb-track-num-text")!.getBoundingClientRect();
        const cell = td.getBoundingClientRect();
        return td.scrollWidth <= td.clientWidth && text.right <= cell.right;
      });
    await page.mouse.move(5, 5);
    expect(await num(0).textContent()).toBe("99999");
    expect(await whole(0)).toBe(true);
    // Rows far down are drawn once they come into view.
    await page.locator(".tb-track-table").hover({ position: { x: 600, y: 10 } });
    await waitFor(
      "row 105 drawn",
      async () => {
        if ((await num(104).count()) === 0) await page.mouse.wheel(0, 900);
        return num(104).count();
      },
      (n) => n === 1,
    );
    await num(104).scrollIntoViewIfNeeded();
    await page.mouse.move(5, 5);
    expect(await num(104).textContent()).toBe("105");
    expect(await whole(104)).toBe(true);
    expect(await num(98).textContent()).toBe("99");
    await screenshots(page, "songs-row-105");
  });
});

describe("the player bar once nothing is current", () => {
  const time = () => page.locator(".tb-playerbar-time").textContent();
  const seekTrack = () => page.locator(".tb-playerbar-seek .tb-progress-track");

  it("after Stop reads 0:00 / 0:00, and a click on the seek line does nothing", async () => {
    expect(process.env.TB_PULSE, "needs the PulseAudio server of scripts/test-env").toBeTruthy();
    await ipcOk("set_queue_and_play", { trackIds: [(await byTitle("Mango Street")).id], startIndex: 0 });
    await page.locator(".tb-playerbar-title-text", { hasText: "Mango Street" }).waitFor();
    await page.locator(".tb-playerbar-time", { hasText: / \/ 0:20$/ }).waitFor();
    await page.locator(".tb-icon-btn[aria-label='Stop playback']").click();
    await page.locator(".tb-playerbar-title-text", { hasText: "Nothing playing" }).waitFor();
    await page.locator(".tb-playerbar-time", { hasText: "0:00 / 0:00" }).waitFor();
    expect((await playerState()).queue).toEqual([]);

    const since = calls.length;
    const box = (await seekTrack().boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    // A call sent after the click: had the click sent a seek, it would stand before this one.
    await page.locator(".tb-icon-btn[aria-label='Mute']").click();
    await waitFor(
      "the mute sent",
      async () => calls.slice(since).map((c) => c.cmd),
      (cmds) => cmds.includes("player_set_volume"),
    );
    expect(calls.slice(since).map((c) => c.cmd)).not.toContain("player_seek");
    await page.locator(".tb-icon-btn[aria-label='Unmute']").click();
    const toasts = await page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
    expect(toasts.filter((t) => t.includes("seek"))).toEqual([]);
    expect(await time()).toBe("0:00 / 0:00");
    await page.mouse.move(5, 5);
    await screenshots(page, "playerbar-after-stop");
  });

  it("when the queue has ended reads 0:00 / 0:00 too", async () => {
    const copy = (await allTracks()).find((t) => t.title === "Copy")!;
    await ipcOk("set_queue_and_play", { trackIds: [copy.id], startIndex: 0 });
    await waitFor("the queue's end", playerState, (s) => s.index === null && s.state === "stopped");
    await page.locator(".tb-playerbar-title-text", { hasText: "Nothing playing" }).waitFor();
    await page.locator(".tb-playerbar-time", { hasText: "0:00 / 0:00" }).waitFor();
    await ipcOk("player_queue_clear");
  });
});

describe("the search popup's Play all", () => {
  it.each([
    ["format:flac", 4],
    ["year:2000..2010", 4],
  ])("for %s plays the %i matches it counts", async (query, n) => {
    const want = (await ipcOk<Row[]>("search_advanced", { query, limit: 40 })).map((t) => t.id);
    expect(want).toHaveLength(n);
    const before = calls.length;
    await page.locator("body").press("Control+k");
    await page.locator(".tb-search-popup-input").fill(query);
    const playAll = page.locator(".tb-search-popup-action", { hasText: `Play all ${n} matches` });
    await playAll.waitFor();
    if (query === "format:flac") await screenshots(page, "search-popup-format-flac");
    await playAll.click();
    await page.locator(".tb-search-popup-root").waitFor({ state: "detached" });
    await expect.poll(async () => (await playerState()).queue.map((t) => t.id)).toEqual(want);
    expect(
      calls
        .slice(before)
        .filter((c) => c.cmd === "set_queue_and_play")
        .map((c) => c.args),
    ).toEqual([{ trackIds: want, startIndex: null }]);
    await ipcOk("player_stop");
    await ipcOk("player_queue_clear");
  });
});

describe("a playlist's export", () => {
  it("proposes a name a file can have, and writes the file where it proposed", async () => {
    const id = await ipcOk<number>("create_playlist", { name: "AC/DC" });
    for (const title of ["Amber Road", "Zephyr Line"])
      await ipcOk("append_to_playlist", { playlistId: id, trackId: (await byTitle(title)).id });
    // The page reads the playlists anew, as it does at every start.
    await page.reload();
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    await noteToasts(page);
    await page.locator(".tb-nav-playlist-name", { hasText: "AC/DC" }).click();
    await page.locator(".tb-hero-title", { hasText: "AC/DC" }).waitFor();
    await page.locator(".tb-hero-actions .tb-btn", { hasText: "Export" }).click();
    const dialog = page.getByRole("dialog", { name: "Export playlist" });
    await dialog.waitFor();
    const proposed = join(home, "AC_DC.m3u8");
    expect(await page.locator(".tb-page-dialog-path").inputValue()).toBe(proposed);
    await screenshots(page, "playlist-export-proposed");
    await dialog.locator(".tb-dialog-actions .tb-btn-primary").click();
    await dialog.waitFor({ state: "detached" });
    await toastShown(page, `Exported 2 tracks to ${proposed}`);
    expect(existsSync(proposed)).toBe(true);
    const lines = readFileSync(proposed, "utf8").split("\n");
    expect(lines.filter((l) => l.startsWith("#EXTINF:"))).toEqual([
      "#EXTINF:20,Field Notes - Amber Road",
      "#EXTINF:20,Field Notes - Zephyr Line",
    ]);
    expect(calls.filter((c) => c.cmd === "safe_file_name").map((c) => c.args)).toEqual([
      { name: "AC/DC", suffix: ".m3u8" },
    ]);
  });

  it("left no page errors", () => {
    expect(errors).toEqual([]);
  });
});
