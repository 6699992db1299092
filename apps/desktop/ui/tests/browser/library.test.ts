// The library pages, the track list, its dialogs, the player bar, the queue and lyrics panels and the
// searches, against the real program in serve mode with a generated library and the web-service
// stand-ins. Each page is photographed under the build folder's ui-screenshots/.
import { execFile } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  copyMany,
  generate,
  makeLibrary,
  noteToasts,
  openPage,
  screenshotPath,
  startBackend,
  startBrowser,
  startWebStandins,
  toastShown,
  type Backend,
  type Browser,
  type WebStandins,
} from "./harness";

const run = promisify(execFile);

let backend: Backend;
let browser: Browser;
let web: WebStandins;
let page: Page;
let errors: string[];
let music: string;
let loose: string;
let fruit: string;

const RELEASE = "9e2d5b1c-0b1a-4c47-9a0e-3f0c6a7d8e11";
const GROUP = "5a8e7c3d-2f14-4b9a-8d61-0e4b2c9f7a30";
const COVER_RELEASE = "1f3c5e7a-9b2d-4f60-8a1c-3e5d7f9b0c24";
const COVER_GROUP = "7b9d1f3a-5c7e-4a20-9b4d-6f8a0c2e4d68";

interface Ipc {
  ok: boolean;
  value?: unknown;
  error?: string;
}
async function ipc<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const r = (await backend.ipc(cmd, args)) as Ipc;
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value as T;
}

// A scan started by a test: the watcher may still be rescanning a file an earlier step wrote, and
// the backend then refuses a second scan until that one ends.
async function scanAgain(): Promise<void> {
  await expect
    .poll(
      async () => {
        const r = (await backend.ipc("scan_library")) as Ipc;
        if (!r.ok && !/already running/.test(r.error ?? "")) throw new Error(`scan_library: ${r.error}`);
        return r.ok;
      },
      { timeout: 30000, interval: 100 },
    )
    .toBe(true);
}

interface Snap {
  state: string;
  index: number | null;
  position_secs: number;
  repeat: string;
  queue: { id: number; title: string | null; path: string }[];
}
const playerState = () => ipc<Snap>("get_player_state");

async function tone(file: string, seconds: number, tags: string[]): Promise<void> {
  mkdirSync(join(file, ".."), { recursive: true });
  await generate(`sine=f=440:r=44100:d=${seconds}`, ["-c:a", "flac"], file);
  await run("metaflac", ["--remove-all-tags", ...tags.map((t) => `--set-tag=${t}`), file]);
}

async function tags(file: string): Promise<string[]> {
  const { stdout } = await run("metaflac", ["--export-tags-to=-", file]);
  return stdout.trim().split("\n");
}

async function go(route: Record<string, unknown>): Promise<void> {
  await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("tb:navigate", { detail })), route);
  await page.locator(`.tb-shell[data-route=${String(route.name)}]`).waitFor();
}

async function reload(): Promise<void> {
  await page.reload();
  await page.locator(".tb-playerbar").waitFor();
  await noteToasts(page);
}

async function shoot(name: string): Promise<void> {
  await page.mouse.move(5, 890);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath(name) });
}

// The rows the songs list holds, drawn or not.
const listed = async () => Number(await page.locator(".tb-track-table").getAttribute("data-row-count"));
// The drawn rows of the track list in the scrolling region's view: their titles in order, the display
// position of the first, and whether they cover the list's part of the view with no gap.
const inView = () =>
  page.evaluate(() => {
    const view = document.querySelector(".tb-content-scroll")!.getBoundingClientRect();
    const body = document.querySelector(".tb-track-table tbody")!;
    const b = body.getBoundingClientRect();
    const top = Math.max(view.top, b.top);
    const bottom = Math.min(view.bottom, b.bottom);
    const rows = [...body.querySelectorAll<HTMLElement>(".tb-track-row")];
    const shown = rows.filter((r) => {
      const box = r.getBoundingClientRect();
      return box.bottom > top && box.top < bottom;
    });
    const first = rows[0].getBoundingClientRect();
    const last = rows[rows.length - 1].getBoundingClientRect();
    return {
      covered: first.top <= top + 0.5 && last.bottom >= bottom - 0.5,
      first: Number(shown[0].getAttribute("aria-rowindex")) - 2,
      titles: shown.map((r) => r.querySelector(".tb-track-title")!.textContent),
    };
  });
const rowTitles = (scope = page.locator(".tb-view")) =>
  scope.locator(".tb-track-row .tb-track-title").allTextContents();
const row = (title: string) =>
  page
    .locator(".tb-track-row", { has: page.locator(".tb-track-title", { hasText: new RegExp(`^${title}$`) }) })
    .first();

async function albumId(title: string): Promise<number> {
  const albums = await ipc<{ id: number; title: string }[]>("list_albums");
  const a = albums.find((x) => x.title === title);
  if (!a) throw new Error(`no album ${title}`);
  return a.id;
}

async function trackId(title: string): Promise<number> {
  const found = await ipc<{ id: number; title: string }[]>("search_tracks", { query: title, limit: 5 });
  const t = found.find((x) => x.title === title);
  if (!t) throw new Error(`no track ${title}`);
  return t.id;
}

beforeAll(async () => {
  web = await startWebStandins();
  await web.send({
    op: "add_release",
    release: {
      id: RELEASE,
      title: "Night Sessions",
      date: "2001-04-02",
      "artist-credit": [{ name: "The Embers", joinphrase: "" }],
      "release-group": { id: GROUP },
      media: [
        {
          position: 1,
          tracks: [
            { position: 1, title: "Night Drive" },
            { position: 2, title: "Signal Song (Live)" },
          ],
        },
      ],
    },
  });
  await web.send({
    op: "add_release",
    release: {
      id: COVER_RELEASE,
      title: "Signal Lines",
      date: "2008",
      "artist-credit": [{ name: "The Glasss", joinphrase: "" }],
      "release-group": { id: COVER_GROUP },
      media: [{ position: 1, tracks: [{ position: 1, title: "Signal Drive" }] }],
    },
  });
  backend = await startBackend({ env: web.env });
  const cover = join(backend.data, "cover.jpg");
  await generate("gradients=s=500x500:c0=#f2564c:c1=#c5f24b:d=1", ["-frames:v", "1"], cover);
  await web.send({ op: "add_cover", group: COVER_GROUP, file: cover });
  await web.send({
    op: "add_lyrics",
    record: {
      trackName: "Night Drive",
      artistName: "The Embers",
      plainLyrics: "Headlights on the water\nand the radio low",
    },
  });

  browser = await startBrowser();
  music = join(backend.data, "music");
  await makeLibrary(join(music, "albums"), { albums: 30, perAlbum: 2, seconds: 30, covers: 6 });
  fruit = join(music, "fruit");
  const fruitTags = (title: string, n: string) => [
    `TITLE=${title}`,
    "ARTIST=Orchard",
    "ALBUMARTIST=Orchard",
    "ALBUM=Fruit Salad",
    `TRACKNUMBER=${n}`,
    "GENRE=Pop",
  ];
  await tone(join(fruit, "1.flac"), 5, [...fruitTags("banana", "3/12"), "ARTIST=Grove", "DATE=1999-05-01"]);
  await tone(join(fruit, "2.flac"), 9, [...fruitTags("Apple", "1"), "DATE=1999"]);
  await tone(join(fruit, "3.flac"), 7, [...fruitTags("cherry", "2"), "DATE=1999"]);
  const split = (n: string) => [
    "TITLE=Half " + n,
    "ARTIST=Split Artist",
    "ALBUMARTIST=Split Artist",
    "ALBUM=Split Album",
    `TRACKNUMBER=${n}`,
  ];
  await tone(join(music, "split", "a", "1.flac"), 3, split("1"));
  await tone(join(music, "split", "b", "2.flac"), 3, split("2"));
  await copyMany(join(music, "copies", "sub"), 448);
  loose = join(backend.data, "loose", "loose.flac");
  await tone(loose, 20, ["TITLE=Loose Tone", "ARTIST=Nobody"]);
  copyFileSync(loose, join(backend.data, "loose", "spare.flac"));

  await ipc("create_playlist", { name: "Fruit order" });
  await ipc("set_music_folders", { folders: [music] });
  await ipc("scan_library");
  // The scan runs on; the library is ready once every file is a row.
  for (;;) {
    const stats = await ipc<{ track_count: number }>("get_stats");
    if (stats.track_count >= 513) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator(".tb-stats-row", { hasText: "513 tracks" }).waitFor({ timeout: 30000 });
  await noteToasts(page);
}, 240000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await web?.stop();
});

describe("the album page", () => {
  it("shows the hero and the tracks, plays, shuffles, queues next and last", async () => {
    await go({ name: "album", albumId: await albumId("Night Sessions") });
    await page.locator(".tb-hero-title", { hasText: "Night Sessions" }).waitFor();
    // The scan gives albums no year of their own: the meta line then leaves the year out.
    const year = (await ipc<{ title: string; year: number | null }[]>("list_albums")).find(
      (a) => a.title === "Night Sessions",
    )!.year;
    expect(await page.locator(".tb-hero-meta").textContent()).toBe(
      `The Embers — 2 tracks · ${year ? `${year} · ` : ""}1 min`,
    );
    expect(await rowTitles()).toEqual(["Night Drive", "Signal Song"]);
    expect(await page.locator(".tb-hero-actions button", { hasText: "Lookup cover art" }).count()).toBe(0);
    await page.waitForFunction(() => document.querySelector("img.tb-hero-art"));
    await shoot("album.png");

    await page.locator(".tb-hero-play").click();
    await page.locator(".tb-play-btn[aria-label=Pause]").waitFor();
    let s = await playerState();
    expect(s.queue.map((t) => t.title)).toEqual(["Night Drive", "Signal Song"]);

    // Play next inserts the album after the current entry in its order; Add to queue appends it.
    await page.locator(".tb-hero-actions button", { hasText: "Play next" }).click();
    await expect.poll(async () => (await playerState()).queue.length).toBe(4);
    s = await playerState();
    expect(s.queue.map((t) => t.title)).toEqual(["Night Drive", "Night Drive", "Signal Song", "Signal Song"]);
    await page.locator(".tb-hero-actions button", { hasText: "Add to queue" }).click();
    await expect.poll(async () => (await playerState()).queue.length).toBe(6);
    expect((await playerState()).queue.slice(4).map((t) => t.title)).toEqual(["Night Drive", "Signal Song"]);

    // Shuffle turns shuffle on first, then plays the album from its first track.
    expect(await page.locator(".tb-transport-btn[aria-label='Toggle shuffle']").getAttribute("class")).not.toContain(
      "is-on",
    );
    await page.locator(".tb-hero-actions button", { hasText: "Shuffle" }).click();
    await page.locator(".tb-transport-btn.is-on[aria-label='Toggle shuffle']").waitFor();
    await expect.poll(async () => (await playerState()).queue.length).toBe(2);
    await page.locator(".tb-transport-btn[aria-label='Toggle shuffle']").click();
    await page.locator(".tb-transport-btn.is-on[aria-label='Toggle shuffle']").waitFor({ state: "detached" });
  });

  it("auto-tags against the MusicBrainz stand-in: the fix ticked, applied, the row renamed", async () => {
    await page.locator(".tb-hero-actions button", { hasText: "Auto-tag" }).click();
    const dialog = page.locator(".tb-mb-dialog");
    await dialog.locator(".tb-mb-table-wrap").waitFor();
    expect(await dialog.locator(".tb-settings-hint").textContent()).toBe(
      "Best match: “Night Sessions” by The Embers (2001) — 2/2 tracks matched. Check the fixes to apply:",
    );
    expect(await dialog.locator(".tb-mb-suggested").allTextContents()).toEqual(["Signal Song (Live)"]);
    const apply = dialog.locator(".tb-btn-primary");
    expect(await apply.textContent()).toBe("Apply 1 fix");
    await dialog.locator("input[type=checkbox]").uncheck();
    expect(await apply.textContent()).toBe("Apply 0 fixes");
    expect(await apply.isDisabled()).toBe(true);
    await dialog.locator("input[type=checkbox]").check();
    await shoot("autotag-dialog.png");
    await apply.click();
    await toastShown(page, "Applied 1 tag fix — library refreshed");
    await dialog.waitFor({ state: "detached" });
    await row("Signal Song \\(Live\\)").waitFor();
  });

  it("looks cover art up on the Cover Art Archive stand-in and shows it", async () => {
    await go({ name: "album", albumId: await albumId("Signal Lines") });
    const lookup = page.locator(".tb-hero-actions button", { hasText: "Lookup cover art" });
    await lookup.click();
    await toastShown(page, "Cover art found and applied");
    await lookup.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector("img.tb-hero-art"));
    expect(
      (await web.send<string[]>({ op: "requests", service: "coverart", prefix: "/release-group/" })).length,
    ).toBeGreaterThan(0);
  });

  it("renames: the multiple-folders refusal inline, the folder-name wording, the album renamed", async () => {
    await go({ name: "album", albumId: await albumId("Split Album") });
    await page.locator(".tb-hero-actions button", { hasText: "Rename album…" }).click();
    const dialog = page.locator(".tb-rename-dialog");
    expect(await dialog.locator(".tb-dialog-title").textContent()).toBe("Rename album");
    expect(await dialog.locator(".tb-rename-mode-label").allTextContents()).toEqual([
      "Metadata",
      "Folder name",
      "Both",
    ]);
    expect(await dialog.locator(".tb-rename-mode.is-on .tb-rename-mode-label").textContent()).toBe("Both");
    const box = dialog.locator("input.tb-input");
    expect(await box.inputValue()).toBe("Split Album");
    expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
    await box.fill("   ");
    expect(await dialog.locator("button[type=submit]").isDisabled()).toBe(true);
    await box.fill("Joined Album");
    await dialog.locator(".tb-rename-mode", { hasText: "Folder name" }).click();
    await box.press("Enter");
    await dialog.locator(".tb-wishlist-error").waitFor();
    const refusal = await dialog.locator(".tb-wishlist-error").textContent();
    expect(refusal).toMatch(/folder/i);
    expect(await page.locator(".tb-toast--error").count()).toBe(0);
    await shoot("rename-dialog.png");
    // The refusal changed nothing; metadata only renames.
    await dialog.locator(".tb-rename-mode", { hasText: "Metadata" }).click();
    await dialog.locator("button[type=submit]").click();
    await toastShown(page, "Renamed album — 2 tracks updated");
    await dialog.waitFor({ state: "detached" });
    expect((await ipc<{ title: string }[]>("list_albums")).some((a) => a.title === "Joined Album")).toBe(true);
  });
});

describe("the track list", () => {
  it("rates with stars: Rated 3/5, then Rating cleared on the same star", async () => {
    await go({ name: "album", albumId: await albumId("Fruit Salad") });
    await row("Apple").waitFor();
    const star3 = row("Apple").locator(".tb-star[aria-label='Rate 3']");
    await row("Apple").hover();
    await star3.click();
    await toastShown(page, "Rated 3/5");
    expect(await row("Apple").locator(".tb-star.is-on").count()).toBe(3);
    await star3.click();
    await toastShown(page, "Rating cleared");
    expect(await row("Apple").locator(".tb-star.is-on").count()).toBe(0);
    const apple = (
      await ipc<{ title: string; rating: number }[]>("album_tracks", { albumId: await albumId("Fruit Salad") })
    ).find((t) => t.title === "Apple");
    expect(apple?.rating).toBe(0);
  });

  it("selects by checkbox: Shift ranges only add, bulk actions go in selection order", async () => {
    // The album page keeps the album's order: Apple (1), cherry (2), banana (3/12).
    expect(await rowTitles()).toEqual(["Apple", "cherry", "banana"]);
    const box = (i: number) => page.locator(".tb-track-row .tb-row-select").nth(i);
    // Shift before any anchor only toggles that row.
    await box(2).click({ modifiers: ["Shift"] });
    expect(await page.locator(".tb-bulkbar-count").textContent()).toBe("1 selected");
    await box(0).click(); // banana, Apple
    await box(1).click(); // banana, Apple, cherry
    await box(1).click(); // cherry leaves; the anchor is row 1
    await box(2).click({ modifiers: ["Shift"] }); // rows 1 and 2: cherry joins again, banana stays
    expect(await page.locator(".tb-row-select:checked").count()).toBe(3);
    expect(await page.locator(".tb-bulkbar-count").textContent()).toBe("3 selected");
    await shoot("tracklist-selection.png");

    // The selection order is banana, Apple, cherry: the playlist gets them so.
    const playlist = (await ipc<{ id: number; name: string }[]>("list_playlists")).find(
      (p) => p.name === "Fruit order",
    )!.id;
    await page.locator(".tb-bulkbar button", { hasText: "Add to playlist" }).click();
    await page.locator(".tb-bulkbar-menu .tb-menu-item", { hasText: "Fruit order" }).click();
    await toastShown(page, "3 tracks added to playlist");
    expect(await page.locator(".tb-bulkbar").count()).toBe(0);
    const listed = await ipc<{ title: string }[]>("playlist_tracks", { playlistId: playlist });
    expect(listed.map((t) => t.title)).toEqual(["banana", "Apple", "cherry"]);

    // A bulk rating of two answers the count with the star's number.
    await box(1).click();
    await box(0).click();
    await page.locator(".tb-bulkbar-rating .tb-star[aria-label='Rate 4']").click();
    await toastShown(page, "2 tracks rated 4/5");
    const rated = await ipc<{ title: string; rating: number }[]>("album_tracks", {
      albumId: await albumId("Fruit Salad"),
    });
    expect(
      rated
        .filter((t) => t.rating === 4)
        .map((t) => t.title)
        .sort(),
    ).toEqual(["Apple", "cherry"]);
  });

  it("opens the track menu with Unlove for a loved track and No playlists handled", async () => {
    await row("cherry").hover();
    await row("cherry").locator(".tb-loved").click();
    await row("cherry").locator(".tb-loved.is-on").waitFor();
    await row("cherry").click({ button: "right", position: { x: 300, y: 20 } });
    const menu = page.locator(".tb-track-menu");
    await menu.waitFor();
    expect(await menu.locator(".tb-track-menu-title").textContent()).toBe("cherry");
    expect(await menu.locator(".tb-menu-item").allTextContents()).toEqual([
      " Play next",
      " Add to queue",
      " Unlove",
      " Add to playlist",
      " Show in file manager",
      " Rename…",
    ]);
    await menu.locator(".tb-menu-item", { hasText: "Add to playlist" }).click();
    await menu.locator(".tb-track-menu-playlists .tb-menu-item", { hasText: "Fruit order" }).waitFor();
    await shoot("track-menu.png");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
  });

  it("saves only the changed tag: the other items stay as they were, the row shows a new title", async () => {
    await row("banana").hover();
    await row("banana").locator("button[aria-label='Edit tags for banana']").click();
    const dialog = page.locator(".tb-tag-dialog");
    await dialog.locator(".tb-tag-grid").waitFor();
    expect(await dialog.locator(".tb-dialog-title").textContent()).toBe("Edit tags — banana");
    expect(await dialog.locator(".tb-tag-format").textContent()).toBe("Format: FLAC");
    const field = (label: string) =>
      dialog.locator(".tb-tag-field", { hasText: new RegExp(`^${label}`) }).locator("input");
    expect(await field("Track #").inputValue()).toBe("3");
    await field("Genre").fill("Fruit Pop");
    await shoot("tag-editor.png");
    await dialog.locator(".tb-btn-primary", { hasText: "Save tags" }).click();
    await toastShown(page, "Tags saved — library refreshed");
    await dialog.waitFor({ state: "detached" });
    const after = await tags(join(fruit, "1.flac"));
    expect(after).toEqual(
      expect.arrayContaining([
        "TRACKNUMBER=3/12",
        "DATE=1999-05-01",
        "ARTIST=Orchard",
        "ARTIST=Grove",
        "GENRE=Fruit Pop",
      ]),
    );
    expect(after.filter((t) => t.startsWith("GENRE="))).toEqual(["GENRE=Fruit Pop"]);

    await row("banana").hover();
    await row("banana").locator("button[aria-label='Edit tags for banana']").click();
    await dialog.locator(".tb-tag-grid").waitFor();
    await field("Title").fill("Banana Split");
    await dialog.locator(".tb-btn-primary").click();
    await row("Banana Split").waitFor();
    expect(await tags(join(fruit, "1.flac"))).toEqual(
      expect.arrayContaining(["TITLE=Banana Split", "TRACKNUMBER=3/12", "ARTIST=Grove"]),
    );
  });

  it("removes in bulk after asking: a refusal keeps the rows, consent removes them", async () => {
    const box = (i: number) => page.locator(".tb-track-row .tb-row-select").nth(i);
    await box(0).click();
    const asked: string[] = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.locator(".tb-bulkbar .tb-btn-danger").click();
    await expect.poll(() => asked.length).toBe(1);
    expect(asked[0]).toBe("Remove 1 track from the library? Files stay on disk.");
    expect(await page.locator(".tb-track-row").count()).toBe(3);
    await box(1).click();
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await page.locator(".tb-bulkbar .tb-btn-danger").click();
    await toastShown(page, "2 tracks removed from library");
    expect(asked[1]).toBe("Remove 2 tracks from the library? Files stay on disk.");
    await expect.poll(() => page.locator(".tb-track-row").count()).toBe(1);
    // The files stayed: a scan brings the rows back for the pages that follow.
    await scanAgain();
    await expect
      .poll(async () => (await ipc<{ track_count: number }>("get_stats")).track_count, { timeout: 30000 })
      .toBe(513);
    await expect.poll(() => page.locator(".tb-track-row").count(), { timeout: 15000 }).toBe(3);
  });
});

describe("the songs page", () => {
  it("pages by 500 in the whole library's order, sorts through the backend, and plays the clicked row from the loaded order", async () => {
    await go({ name: "songs" });
    await page.locator(".tb-load-more", { hasText: "Load more (500 shown)" }).waitFor({ timeout: 20000 });
    // The list holds all 500; only the rows in view and a margin are drawn.
    expect(await listed()).toBe(500);
    expect(await page.locator(".tb-track-row").count()).toBeLessThan(100);
    const firstTitles = (await rowTitles()).slice(0, 3);
    expect(firstTitles.map((t) => t.toLowerCase())).toEqual([...firstTitles].map((t) => t.toLowerCase()).sort());
    await page.locator(".tb-tabs").waitFor();
    await shoot("songs.png");
    await page.locator(".tb-load-more button").click();
    await expect.poll(listed).toBeGreaterThan(500);
    expect(await page.locator(".tb-load-more").count()).toBe(0);
    const total = await listed();

    // Scrolled anywhere, the rows in view are drawn, in the library's title order (case ignored), which
    // the pages loaded follow one after the other.
    const sorted = (
      await ipc<{ title: string }[]>("all_tracks_paged", { offset: 0, limit: 1000, sort: "title", descending: false })
    ).map((t) => t.title);
    expect(sorted).toHaveLength(total);
    const folded = sorted.map((t) => t.replace(/[A-Z]/g, (c) => c.toLowerCase()));
    expect(folded).toEqual([...folded].sort());
    for (const [name, at] of [
      ["songs-scrolled.png", 0.4],
      [null, 0.75],
      [null, 0.2],
      ["songs-end.png", 1],
    ] as const) {
      await page.evaluate((f) => {
        const el = document.querySelector(".tb-content-scroll")!;
        el.scrollTop = f * (el.scrollHeight - el.clientHeight);
      }, at);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const drawn = await inView();
      expect(drawn.covered, `rows cover the view at ${at}`).toBe(true);
      // The rows in view are one unbroken run of the sorted order.
      expect(`\n${sorted.join("\n")}\n`).toContain(`\n${drawn.titles.join("\n")}\n`);
      // At the end the last row is drawn. The watcher's scan after the previous test's files can land
      // now and read the first page again: the list is loaded whole once more before it is asked.
      if (at === 1)
        await expect
          .poll(
            async () => {
              const more = page.locator(".tb-load-more button");
              if ((await more.count()) > 0) await more.click();
              await page.evaluate(() => {
                const el = document.querySelector(".tb-content-scroll")!;
                el.scrollTop = el.scrollHeight - el.clientHeight;
              });
              await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
              const end = await inView();
              return end.first + end.titles.length;
            },
            { timeout: 20000 },
          )
          .toBe(total);
      if (name) await shoot(name);
    }
    // A library change (a scan here) reads the first page again; "Load more" comes back.
    const reloaded = page.waitForResponse(
      (r) => r.url().endsWith("/ipc") && (r.request().postData() ?? "").includes('"cmd":"all_tracks_paged"'),
      {
        timeout: 60000,
      },
    );
    await scanAgain();
    await reloaded;
    await expect.poll(listed).toBe(500);
    await page.locator(".tb-load-more", { hasText: "Load more (500 shown)" }).waitFor();
    await page.evaluate(() => (document.querySelector(".tb-content-scroll")!.scrollTop = 0));

    // The pointer over a row draws its buttons; a star click there re-renders that row alone.
    const fourth = page.locator(".tb-track-row[aria-rowindex='5']");
    await fourth.hover();
    await fourth.locator(".tb-star").first().waitFor();
    const n = (await fourth.locator(".tb-star.is-on").count()) === 2 ? 3 : 2;
    const star = fourth.locator(`.tb-star[aria-label='Rate ${n}']`);
    const renders = () =>
      page.evaluate(() => (window as unknown as { __tbRenders?: Record<string, number> }).__tbRenders?.TrackRow ?? 0);
    const before = await renders();
    await star.click();
    await expect.poll(() => fourth.locator(".tb-star.is-on").count()).toBe(n);
    await toastShown(page, `Rated ${n}/5`);
    expect(await renders()).toBe(before + 1);
    await star.click();
    await toastShown(page, "Rating cleared");

    // Tabbing into a row draws its buttons too, so the keys reach them without a pointer.
    // The star clicked keeps the focus, and with it the buttons; away from the pointer and the focus
    // they go.
    await page.mouse.move(5, 890);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await fourth.locator(".tb-star").first().waitFor({ state: "detached" });
    await fourth.locator(".tb-row-select").focus();
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Rate 1");
    expect(
      await page.evaluate(() => document.activeElement?.closest(".tb-track-row")?.getAttribute("aria-rowindex")),
    ).toBe("5");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await fourth.locator(".tb-star").first().waitFor({ state: "detached" });

    // Two clicks on Duration: the longest of the whole library first, read from the backend a page at a
    // time. The row played is the one clicked, the queue the loaded order.
    const duration = page.locator("th .tb-sort-label", { hasText: "Duration" });
    await duration.click();
    await duration.click();
    expect(await duration.locator(".tb-sort-arrow.is-active").textContent()).toBe("▼");
    const longest = await ipc<{ title: string }[]>("all_tracks_paged", {
      offset: 0,
      limit: 3,
      sort: "duration",
      descending: true,
    });
    await expect.poll(async () => (await rowTitles()).slice(0, 3)).toEqual(longest.map((t) => t.title));
    const third = page.locator(".tb-track-row").nth(2);
    const clicked = await third.locator(".tb-track-title").textContent();
    await third.dblclick();
    await expect.poll(async () => (await playerState()).queue.length).toBe(500);
    const s = await playerState();
    expect(s.queue[s.index!].title).toBe(clicked);
  });

  it("keeps the tab row over a tab with nothing in it, and shows the recently played", async () => {
    // The one loved track was removed and scanned in again as a new row: nothing is loved.
    await page.locator(".tb-tab", { hasText: "Loved" }).click();
    await page.locator(".tb-track-empty", { hasText: "No tracks" }).waitFor();
    expect(await page.locator(".tb-tab").allTextContents()).toEqual([
      "All",
      "Loved",
      "Top rated",
      "Recently played",
      "Recently added",
    ]);
    await page.locator(".tb-tab", { hasText: "Recently played" }).click();
    await page.locator(".tb-track-row").first().waitFor();
  });
});

describe("the player bar, the queue and lyrics", () => {
  it("shows the format line, seeks by click and by drag, cycles repeat and sets the volume", async () => {
    await go({ name: "album", albumId: await albumId("Night Sessions") });
    await row("Night Drive").dblclick();
    await page.locator(".tb-playerbar-title-text", { hasText: "Night Drive" }).waitFor();
    expect(await page.locator(".tb-playerbar-format").textContent()).toBe("FLAC 16-bit / 44.1 kHz");
    expect(await page.locator(".tb-playerbar-next").textContent()).toBe("Next: Signal Song (Live) · The Embers");
    await page.locator(".tb-play-btn[aria-label=Pause]").click();
    // Paused, the position moves only by the seeks below: a playing track would reach them by itself.
    await page.locator(".tb-play-btn[aria-label=Play]").waitFor();
    await expect.poll(async () => (await playerState()).state).toBe("paused");

    const track = page.locator(".tb-playerbar-seek .tb-progress-track");
    await page.waitForFunction(
      () => Number(document.querySelector(".tb-progress-track")?.getAttribute("aria-valuemax")) >= 29,
    );
    const box = (await track.boundingBox())!;
    const y = box.y + box.height / 2;
    await page.mouse.click(box.x + box.width * 0.5, y);
    await expect.poll(async () => Math.round((await playerState()).position_secs / 5)).toBe(3); // 15 s of 30
    // A drag that ends off the bar still seeks to where it was dragged.
    await page.mouse.move(box.x + box.width * 0.2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, y, { steps: 4 });
    await page.mouse.move(box.x + box.width * 0.8, y + 60);
    await page.mouse.up();
    await expect.poll(async () => Math.round((await playerState()).position_secs / 4)).toBe(6); // 24 s

    const repeat = page.locator(".tb-transport-btn[aria-label='Toggle repeat']");
    for (const [title, mode] of [
      ["Repeat all", "all"],
      ["Repeat one", "one"],
      ["Repeat off", "off"],
    ]) {
      await repeat.click();
      await page.locator(`.tb-transport-btn[title='${title}']`).waitFor();
      expect((await playerState()).repeat).toBe(mode);
    }

    await page.locator(".tb-range[aria-label=Volume]").fill("40");
    await page.locator(".tb-vol-pct", { hasText: "40%" }).waitFor();
    await page.locator("button[aria-label=Mute]").click();
    await page.locator(".tb-vol-pct", { hasText: "0%" }).waitFor();
    await page.locator("button[aria-label=Unmute]").click();
    await page.locator(".tb-vol-pct", { hasText: "40%" }).waitFor();
    await shoot("player-bar.png");
  });

  it("moves, removes and clears in the queue, and plays a local file where it stands", async () => {
    // What plays is paused where it stands, so that it stays the current entry however long the test takes
    // (a busy machine outlasts a track's last seconds).
    const pauseHere = async () => {
      await expect.poll(async () => (await playerState()).state).toBe("playing");
      await ipc("player_toggle");
      await expect.poll(async () => (await playerState()).state).toBe("paused");
    };
    // The test before left the first entry playing near its end: it starts again from the top.
    await ipc("player_play_index", { index: 0 });
    await pauseHere();
    await ipc("play_local_path", { path: loose, next: false });
    await ipc("play_local_path", { path: join(loose, "..", "spare.flac"), next: false });
    // Queue changes made outside the page send no event: the page reads them when it loads.
    await reload();
    await page.locator("button[aria-label='Show queue']").click();
    const panel = page.locator(".tb-queue[aria-label='Play queue']");
    await panel.waitFor();
    await expect.poll(() => panel.locator(".tb-queue-count").textContent()).toBe("4 tracks");
    // A local file's entry is named by its file.
    expect(await panel.locator(".tb-queue-item-title").allTextContents()).toEqual([
      "Night Drive",
      "Signal Song (Live)",
      "loose",
      "spare",
    ]);
    // The current entry is marked once the player state has come in with the queue.
    await expect.poll(() => panel.locator(".tb-queue-item").first().getAttribute("class")).toContain("is-current");
    expect(await panel.locator(".tb-queue-item").first().locator("button[aria-label='Move up']").isDisabled()).toBe(
      true,
    );
    expect(await panel.locator(".tb-queue-item").last().locator("button[aria-label='Move down']").isDisabled()).toBe(
      true,
    );
    await shoot("queue.png");

    // A click on the second copy of the local file plays that entry; the queue stays as it is.
    await panel.locator(".tb-queue-item-main").nth(3).click();
    await expect.poll(async () => (await playerState()).index).toBe(3);
    await pauseHere();
    let s = await playerState();
    expect(s.queue.map((t) => t.id).slice(2)).toEqual([0, 0]);
    expect(s.queue[3].path).toBe(join(loose, "..", "spare.flac"));
    expect(s.queue).toHaveLength(4);
    await page.locator(".tb-playerbar-title-text", { hasText: "spare" }).waitFor();

    await panel.locator(".tb-queue-item").first().hover();
    await panel.locator(".tb-queue-item").first().locator("button[aria-label='Move down']").click();
    await expect.poll(async () => (await playerState()).queue[0].title).toBe("Signal Song (Live)");
    await panel.locator(".tb-queue-item").nth(1).hover();
    await panel.locator(".tb-queue-item").nth(1).locator("button[aria-label='Remove from queue']").click();
    await expect.poll(() => panel.locator(".tb-queue-count").textContent()).toBe("3 tracks");
    s = await playerState();
    expect(s.queue.map((t) => t.title)).toEqual(["Signal Song (Live)", "loose", "spare"]);
    expect(s.index).toBe(2);
    // The Escape key leaves the panel open; the backdrop closes it.
    await page.keyboard.press("Escape");
    expect(await panel.count()).toBe(1);
    await panel.locator(".tb-btn", { hasText: "Clear" }).click();
    await panel.locator(".tb-queue-empty", { hasText: "The queue is empty — play something first." }).waitFor();
    expect(await panel.locator(".tb-queue-count").textContent()).toBe("0 tracks");
    await page.locator(".tb-queue-backdrop").click({ position: { x: 100, y: 300 } });
    await panel.waitFor({ state: "detached" });
  });

  it("lyrics: nothing playing, a look-up that finds none, one that finds them, stored ones, a late answer dropped", async () => {
    await page.locator("button[aria-label='Show lyrics']").click();
    const panel = page.locator(".tb-lyrics");
    await panel.locator(".tb-lyrics-empty", { hasText: "Nothing is playing." }).waitFor();
    expect(await panel.locator(".tb-btn").count()).toBe(0);
    await panel.locator("button[aria-label='Close lyrics']").click();

    const drive = await trackId("Night Drive");
    const song = await trackId("Signal Song (Live)");
    await ipc("set_queue_and_play", { trackIds: [song, drive], startIndex: 0 });
    await reload();
    await page.locator(".tb-playerbar-title-text", { hasText: "Signal Song (Live)" }).waitFor();
    await page.locator("button[aria-label='Show lyrics']").click();
    await panel.locator(".tb-lyrics-title", { hasText: "Signal Song (Live)" }).waitFor();
    await panel.locator(".tb-btn-primary", { hasText: "Find lyrics (LRCLIB)" }).click();
    // The panel itself says the look-up found nothing.
    await panel.locator(".tb-lyrics-note", { hasText: "LRCLIB has no lyrics for this track." }).waitFor();
    await panel.locator(".tb-btn-primary", { hasText: "Find lyrics (LRCLIB)" }).waitFor();

    await ipc("player_next");
    await panel.locator(".tb-lyrics-title", { hasText: "Night Drive" }).waitFor();
    await panel.locator(".tb-btn-primary", { hasText: "Find lyrics (LRCLIB)" }).click();
    await panel.locator(".tb-lyrics-text", { hasText: "Headlights on the water" }).waitFor();
    await shoot("lyrics.png");
    await panel.locator("button[aria-label='Close lyrics']").click();

    // Stored lyrics show on the next opening without a look-up.
    const lookups = (await web.send<string[]>({ op: "requests", service: "lrclib", prefix: "/api/search" })).length;
    await page.locator("button[aria-label='Show lyrics']").click();
    await panel.locator(".tb-lyrics-text", { hasText: "and the radio low" }).waitFor();
    expect((await web.send<string[]>({ op: "requests", service: "lrclib", prefix: "/api/search" })).length).toBe(
      lookups,
    );

    // The stored lyrics of a track the player has left arrive late and are dropped.
    await ipc("player_previous");
    await ipc("player_previous");
    await panel.locator(".tb-lyrics-title", { hasText: "Signal Song (Live)" }).waitFor();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    let delivered: () => void = () => {};
    const late = new Promise<void>((r) => (delivered = r));
    await page.route("**/ipc", async (route) => {
      const body = route.request().postDataJSON() as { cmd: string; args: { trackId?: number } };
      if (body.cmd === "lyrics_get" && body.args.trackId === drive) {
        const response = await route.fetch();
        await held;
        await route.fulfill({ response });
        delivered();
      } else await route.continue();
    });
    await ipc("player_next");
    await panel.locator(".tb-lyrics-title", { hasText: "Night Drive" }).waitFor();
    await ipc("player_previous");
    await ipc("player_previous");
    await panel.locator(".tb-lyrics-title", { hasText: "Signal Song (Live)" }).waitFor();
    // Signal Song has none stored: the panel shows the look-up button; then Night Drive's answer lands.
    await panel.locator(".tb-btn-primary", { hasText: "Find lyrics (LRCLIB)" }).waitFor();
    release();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.unroute("**/ipc");
    expect(await panel.locator(".tb-lyrics-text").count()).toBe(0);
    expect(await panel.locator(".tb-lyrics-title").textContent()).toBe("Signal Song (Live)");
    await panel.locator("button[aria-label='Close lyrics']").click();
  });
});

describe("the searches", () => {
  it("popup: waits for typing to pause, wraps with the arrows, plays a row with Enter", async () => {
    const asked: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc")) {
        const body = r.postDataJSON() as { cmd: string; args: { query?: string; limit?: number } };
        if (body.cmd.startsWith("search_")) asked.push(`${body.cmd} ${body.args.query ?? ""} ${body.args.limit}`);
      }
    });
    await page.locator("body").press("Control+k");
    const input = page.locator(".tb-search-popup-input");
    await input.waitFor();
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    // The page's clock stands still while typing, so the wait after the last key is measured exactly.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await input.pressSequentially("Night D");
    expect(await input.inputValue()).toBe("Night D");
    await page.clock.runFor(149);
    expect(asked.filter((a) => a.startsWith("search_advanced"))).toEqual([]);
    await page.clock.runFor(1);
    await expect
      .poll(() => asked.filter((a) => a.startsWith("search_advanced")))
      .toEqual(["search_advanced Night D 40"]);
    await page.clock.resume();
    await page.locator(".tb-search-popup-row").first().waitFor();
    const selectable = page.locator(".tb-search-popup-row, .tb-search-popup-results > .tb-search-popup-action");
    const count = await selectable.count();
    expect(await page.locator(".tb-search-popup-action").last().textContent()).toBe(" Search Soulseek");
    await input.press("ArrowUp");
    expect(await selectable.nth(count - 1).getAttribute("class")).toContain("is-selected");
    await input.press("ArrowDown");
    expect(await selectable.nth(0).getAttribute("class")).toContain("is-selected");
    await shoot("search-popup.png");
    const first = await page.locator(".tb-search-popup-row .tb-search-popup-title").first().textContent();
    await input.press("Enter");
    await page.locator(".tb-search-popup-root").waitFor({ state: "detached" });
    await expect.poll(async () => (await playerState()).queue.map((t) => t.title)).toEqual([first]);
  });

  it("popup: play all counts and plays every match, not the ten rows shown", async () => {
    // Every copy of the 448, in the search's order.
    const want = await ipc<{ id: number }[]>("search_advanced", { query: "Copy", limit: 1000 });
    expect(want.length).toBe(448);
    expect(await ipc<number>("search_advanced_count", { query: "Copy" })).toBe(448);
    await page.locator("body").press("Control+k");
    const input = page.locator(".tb-search-popup-input");
    await input.fill("Copy");
    await page.locator(".tb-search-popup-action", { hasText: "Play all 448 matches" }).waitFor();
    expect(await page.locator(".tb-search-popup-row").count()).toBeGreaterThan(10); // ten tracks, their albums
    // The arrows bring the selected row into the list's view.
    for (let i = 0; i < 12; i++) await input.press("ArrowDown");
    const selectedInView = () =>
      page.evaluate(() => {
        const list = document.querySelector(".tb-search-popup-results")!.getBoundingClientRect();
        const sel = document.querySelector(".tb-search-popup .is-selected")!.getBoundingClientRect();
        return sel.top >= list.top - 0.5 && sel.bottom <= list.bottom + 0.5;
      });
    await expect.poll(selectedInView).toBe(true);
    await shoot("search-popup-play-all.png");
    await page.locator(".tb-search-popup-action", { hasText: "Play all 448 matches" }).click();
    await page.locator(".tb-search-popup-root").waitFor({ state: "detached" });
    await expect.poll(async () => (await playerState()).queue.map((t) => t.id)).toEqual(want.map((t) => t.id));
  });

  it("the search page says how many match and reaches them all with Load more", async () => {
    await go({ name: "search", query: "Copy" });
    const count = page.locator(".tb-search-count");
    await count.filter({ hasText: "448 tracks match · 100 shown" }).waitFor();
    expect(await listed()).toBe(100);
    await shoot("search-count.png");
    for (let shown = 200; shown <= 400; shown += 100) {
      await page.locator(".tb-load-more .tb-btn").click();
      await count.filter({ hasText: `448 tracks match · ${shown} shown` }).waitFor();
    }
    await page.locator(".tb-load-more .tb-btn").click();
    await count.filter({ hasText: /^448 tracks match$/ }).waitFor();
    expect(await listed()).toBe(448);
    expect(await page.locator(".tb-load-more").count()).toBe(0);
    await go({ name: "home" });
  });

  it("popup: See all in library opens the search page with its sections", async () => {
    await page.locator("body").press("Control+k");
    const input = page.locator(".tb-search-popup-input");
    await input.fill("Signal");
    await page.locator(".tb-search-popup-row").first().waitFor();
    await page.locator(".tb-search-popup-action", { hasText: "See all in library" }).click();
    await page.locator(".tb-shell[data-route=search]").waitFor();
    await page.locator(".tb-section-title", { hasText: "Tracks" }).waitFor();
    expect(await page.locator(".tb-section-title").allTextContents()).toEqual(["Albums", "Artists", "Tracks"]);
    expect(await rowTitles()).toEqual(expect.arrayContaining(["Signal Song (Live)", "Signal Drive"]));
    expect(await page.locator(".tb-artist-chip", { hasText: "The Embers" }).count()).toBe(1);
    await shoot("search.png");
  });
});

describe("the other library pages", () => {
  it("folders: loads a folder's contents on first opening, searches after two characters", async () => {
    await go({ name: "folders" });
    await page.locator(".tb-folder-root-label", { hasText: music }).waitFor();
    const names = page.locator(".tb-folder-root > .tb-folder-node > .tb-folder-row .tb-folder-name");
    await expect.poll(() => names.allTextContents()).toEqual(["albums", "copies", "fruit", "split"]);
    const children: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc")) {
        const body = r.postDataJSON() as { cmd: string; args: { parent?: string } };
        if (body.cmd === "folder_children") children.push(body.args.parent ?? "");
      }
    });
    const copies = page
      .locator(".tb-folder-node", { has: page.locator(".tb-folder-name", { hasText: /^copies$/ }) })
      .first();
    await copies.locator("button[aria-label=Expand]").first().click();
    await copies.locator(".tb-folder-name", { hasText: /^sub$/ }).waitFor();
    expect(children).toEqual([join(music, "copies")]);
    await copies.locator("button[aria-label=Collapse]").first().click();
    await copies.locator("button[aria-label=Expand]").first().click();
    expect(children).toHaveLength(1);
    const fruitNode = page
      .locator(".tb-folder-node", { has: page.locator(".tb-folder-name", { hasText: /^fruit$/ }) })
      .first();
    await fruitNode.locator(".tb-folder-name").click();
    await fruitNode.locator(".tb-track-row").first().waitFor();
    await shoot("folders.png");

    const search = page.locator(".tb-folder-search input");
    await search.fill("f");
    expect(await page.locator(".tb-folder-search-results").count()).toBe(0);
    await search.fill("fru");
    await page.locator(".tb-folder-search-row", { hasText: "fruit" }).click();
    await page.locator(".tb-folder-search-tracks .tb-track-row").first().waitFor();
    await search.fill("zzzz");
    await page.locator(".tb-folder-search-results .tb-track-empty", { hasText: "No folders match “zzzz”." }).waitFor();
  });

  it("browse: genres, decades and formats as tiles; a decade opens by its number", async () => {
    await go({ name: "browse" });
    await page.locator(".tb-artist-tile", { hasText: "Ambient" }).waitFor();
    await page.locator(".tb-tab", { hasText: "Decades" }).click();
    await page.locator(".tb-artist-tile", { hasText: "1990s" }).waitFor();
    await page.locator(".tb-artist-tile", { hasText: "1990s" }).click();
    await page.locator(".tb-home-greeting", { hasText: "1990s" }).waitFor();
    await row("Apple").waitFor();
    await page.locator(".tb-detail-back").click();
    await page.locator(".tb-tab", { hasText: "Formats" }).click();
    await page.locator(".tb-artist-tile .tb-lossless-badge").first().waitFor();
    await shoot("browse.png");
  });

  it("albums: every card on the screen shows its cover, or the emblem when its album has none", async () => {
    await go({ name: "albums" });
    const albums = await ipc<{ title: string; art_path: string | null }[]>("list_albums");
    await expect.poll(() => page.locator(".tb-grid .tb-album-card").count()).toBe(albums.length);
    const withArt = albums.filter((a) => a.art_path).map((a) => a.title);
    expect(withArt.length).toBeGreaterThan(0);
    // The cards on the screen, each with whether it shows a picture or the emblem.
    const shown = () =>
      page.evaluate(() => {
        const view = document.querySelector(".tb-content-scroll")!.getBoundingClientRect();
        return [...document.querySelectorAll(".tb-grid .tb-album-card")]
          .filter((c) => {
            const b = c.getBoundingClientRect();
            return b.bottom > view.top && b.top < view.bottom;
          })
          .map((c) => ({
            title: c.querySelector(".tb-album-card-title")!.textContent!.replace(/^◆ /, ""),
            picture: Boolean(c.querySelector("img.tb-album-card-art")),
            emblem: Boolean(c.querySelector(".tb-art-fallback[role=img]")),
          }));
      });
    await expect
      .poll(async () => (await shown()).filter((c) => withArt.includes(c.title) && !c.picture).map((c) => c.title), {
        timeout: 15000,
      })
      .toEqual([]);
    const cards = await shown();
    expect(cards.some((c) => c.picture)).toBe(true);
    expect(cards.filter((c) => !withArt.includes(c.title)).every((c) => c.emblem && !c.picture)).toBe(true);
    await shoot("albums.png");
  });

  it("history: the tracks played, newest first, with the count", async () => {
    await go({ name: "history" });
    await page.locator(".tb-section-title", { hasText: "Play history" }).waitFor();
    expect(await page.locator(".tb-list-count").textContent()).toMatch(/^\d+ tracks$/);
    expect(await page.locator(".tb-track-row").count()).toBeGreaterThan(0);
    await shoot("history.png");
  });

  it("artists: album artists and track artists; the artist and album-artist pages", async () => {
    await go({ name: "artists" });
    await page.locator(".tb-artist-tile", { hasText: "The Embers" }).waitFor();
    await shoot("artists.png");
    await page.locator(".tb-artist-tile", { hasText: "The Embers" }).click();
    await page.locator(".tb-shell[data-route=albumArtist]").waitFor();
    await page.locator(".tb-hero-eyebrow", { hasText: "Album artist" }).waitFor();
    await page.locator(".tb-album-card-title", { hasText: /^Night Sessions$/ }).waitFor();
    expect(await page.locator(".tb-hero-meta").textContent()).toMatch(/^\d+ albums? · \d+ tracks?$/);
    await shoot("album-artist.png");
    await page.locator(".tb-hero-play").click();
    await expect.poll(async () => (await playerState()).queue[0]?.title).toBeTruthy();

    await page.locator(".tb-detail-back").click();
    await page.locator(".tb-tab", { hasText: "Track artists" }).click();
    await page.locator(".tb-artist-tile", { hasText: "Orchard" }).click();
    await page.locator(".tb-shell[data-route=artist]").waitFor();
    await page.locator(".tb-hero-title", { hasText: "Orchard" }).waitFor();
    await row("Apple").waitFor();
    await page.locator(".tb-hero-actions button", { hasText: "Rename artist…" }).click();
    const dialog = page.locator(".tb-rename-dialog");
    await dialog.locator(".tb-settings-hint", { hasText: "Files are not moved." }).waitFor();
    expect(await dialog.locator(".tb-rename-modes").count()).toBe(0);
    await shoot("artist.png");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await go({ name: "artist", artistId: 987654 });
    await page.locator(".tb-view", { hasText: "Artist not found." }).waitFor();
  });

  it("left no page errors", () => {
    expect(errors).toEqual([]);
  });
});
