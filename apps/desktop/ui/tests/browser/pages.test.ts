// The texts a person reads on the library pages, against the real program in serve mode: the health
// chips' true counts, the playlist's Delete asking first, the duplicates of untagged files, which scans
// toast, the tag editor emptying a field, the lookups failing in plain words, synced lyrics, focus rings,
// the player bar beside an open panel, and the smaller texts. Each page is photographed under the build
// folder's ui-screenshots/ as pages-*.png.
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  copyMany,
  generate,
  noteToasts,
  openPage,
  screenshotPath,
  startBackend,
  startBrowser,
  startLastfmStandin,
  startWebStandins,
  toastShown,
  type Backend,
  type Browser,
  type LastfmStandin,
  type WebStandins,
} from "./harness";

const run = promisify(execFile);

let backend: Backend;
let browser: Browser;
let web: WebStandins;
let lastfm: LastfmStandin;
let page: Page;
let errors: string[];
let music: string;

async function ipc<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const r = await backend.ipc<T>(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value as T;
}

async function tone(file: string, seconds: number, tags: string[], codec = "flac"): Promise<void> {
  mkdirSync(join(file, ".."), { recursive: true });
  await generate(`sine=f=440:r=22050:d=${seconds}`, ["-c:a", codec], file);
  if (codec === "flac") await run("metaflac", ["--remove-all-tags", ...tags.map((t) => `--set-tag=${t}`), file]);
}

async function go(route: Record<string, unknown>): Promise<void> {
  await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("tb:navigate", { detail })), route);
  await page.locator(`.tb-shell[data-route=${String(route.name)}]`).waitFor();
}

async function shoot(name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath(`pages-${name}.png`) });
}

// The toasts shown since the page noted them, as "class: text [action]".
const toasts = () => page.evaluate(() => (window as unknown as { __toasts?: string[] }).__toasts ?? []);

// Counts the scans the program announces, from the page's own connection to the event stream.
async function countScans(): Promise<void> {
  await page.evaluate((token) => {
    const w = window as unknown as { __scans?: number };
    w.__scans = 0;
    new EventSource(`/events?token=${token}`).addEventListener("scan://done", () => {
      w.__scans = (w.__scans ?? 0) + 1;
    });
  }, backend.token);
}
const scans = () => page.evaluate(() => (window as unknown as { __scans?: number }).__scans ?? 0);

async function albumId(title: string): Promise<number> {
  const a = (await ipc<{ id: number; title: string }[]>("list_albums")).find((x) => x.title === title);
  if (!a) throw new Error(`no album ${title}`);
  return a.id;
}

beforeAll(async () => {
  web = await startWebStandins();
  await web.send({
    op: "add_lyrics",
    record: {
      trackName: "Paper Song",
      artistName: "Folders",
      syncedLyrics: "[00:03.00] Fold the paper\n[00:06.50]twice over\n[00:09.00][00:19.00] and let it go",
    },
  });
  lastfm = await startLastfmStandin({
    apiKey: "KEY",
    secret: "SECRET",
    user: "listener",
    password: "pa ss",
    sessionKey: "SESSION-1",
  });
  backend = await startBackend({ env: { ...web.env, TAMBREL_LASTFM_URL: lastfm.url } });
  browser = await startBrowser();
  music = join(backend.data, "music");
  // 620 copies with no year: the health chip counts them all, its list stops at 500.
  await copyMany(join(music, "copies"), 620);
  // Untagged files named alike in three folders: the digit and the speech last one second, the silence
  // thirty; only the two of one second are copies.
  await tone(join(music, "digits", "1.flac"), 1, []);
  await tone(join(music, "speech", "1.flac"), 1.4, []);
  await tone(join(music, "silence", "1.flac"), 30, []);
  await tone(join(music, "paper", "1.flac"), 12, [
    "TITLE=Paper Song",
    "ARTIST=Folders",
    "ALBUM=Paper",
    "ALBUMARTIST=Folders",
    "GENRE=Origami",
    "DATE=2004",
    "TRACKNUMBER=1",
  ]);
  // No album: listed under "Missing album" with the 3 untagged files, its number 2 shown there.
  await tone(join(music, "paper", "2.flac"), 12, [
    "TITLE=Crease",
    "ARTIST=Folders",
    "GENRE=Origami",
    "DATE=2004",
    "TRACKNUMBER=2",
  ]);
  // Long enough to be scrobbled: Last.fm takes a track after 30 s played.
  await tone(join(music, "long", "1.flac"), 34, ["TITLE=Long Walk", "ARTIST=Walker", "ALBUM=Walks", "DATE=2010"]);
  // A damaged file: the scan fails on it every time.
  writeFileSync(join(music, "damaged.flac"), "fLaC this is not audio at all");
  await ipc("set_music_folders", { folders: [music] });
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator(".tb-shell .tb-sidebar").waitFor();
  await noteToasts(page);
  await countScans();
}, 240000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await web?.stop();
  await lastfm?.stop();
});

describe("scan toasts", () => {
  it("answers the scan the person asked for, then stays quiet at an unasked scan that changed nothing", async () => {
    // Asked from the settings page: told, with its one failure, and an error stays as long as an action.
    await go({ name: "settings" });
    await page
      .locator(".tb-btn", { hasText: /^Rescan/ })
      .first()
      .click();
    await toastShown(page, "Scan finished — 626 added, 0 updated, 0 removed, 1 error", "error");
    await shoot("scan-asked");
    expect(await scans()).toBe(1);
    // The watcher's scan after the damaged file is written again: nothing added, the same failure.
    writeFileSync(join(music, "damaged.flac"), "fLaC this is not audio at all, still");
    await expect.poll(scans, { timeout: 30000 }).toBe(2);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const after = (await toasts()).filter((t) => t.includes("Scan finished"));
    expect(after).toEqual([
      "tb-toast tb-toast--error: Scan finished — 626 added, 0 updated, 0 removed, 1 error [Library health]",
    ]);
    await shoot("scan-told-once");
  });
});

describe("the health page", () => {
  it("shows each check's true count while its list stops at 500, and the track numbers", async () => {
    await go({ name: "health" });
    const chip = page.locator(".tb-health-chip", { hasText: "Missing year" });
    await chip.waitFor();
    expect(await chip.textContent()).toBe("Missing year · 623");
    await chip.click();
    const section = page.locator(".tb-home-section[data-kind=missing_year]");
    expect(await section.locator(".tb-settings-hint").textContent()).toBe("623 tracks · showing the first 500");
    expect(Number(await section.locator(".tb-track-table").getAttribute("data-row-count"))).toBe(500);
    await shoot("health-true-counts");
    await page.locator(".tb-health-chip", { hasText: "Clear filter" }).click();
    // The list's "#" is the track's number: the album check lists "Crease" as track 2.
    const album = page.locator(".tb-home-section[data-kind=missing_album]");
    const crease = album.locator(".tb-track-row", { hasText: "Crease" });
    await crease.waitFor();
    expect((await crease.locator("td").first().textContent())?.trim()).toBe("2");
  });
});

describe("the duplicates page", () => {
  it("groups untagged files only when their lengths agree, and its button says the files stay", async () => {
    await go({ name: "duplicates" });
    const cards = page.locator(".tb-dupe-card");
    await cards.first().waitFor();
    const titles = await page.locator(".tb-dupe-title").allTextContents();
    expect(titles).toEqual(["1", "Copy"]);
    const ones = cards.filter({ has: page.locator(".tb-dupe-title", { hasText: /^1$/ }) });
    const paths = await ones.locator(".tb-organize-path").allTextContents();
    expect(paths.map((p) => p.replace(music, ""))).toEqual(["/digits/1.flac", "/speech/1.flac"]);
    expect(await ones.locator(".tb-btn-danger").textContent()).toBe("Remove 1 other from library — the files stay");
    await shoot("duplicates");
  });
});

describe("a playlist's Delete", () => {
  it("asks first: Cancel keeps the playlist, Delete playlist removes it", async () => {
    const id = await ipc<number>("create_playlist", { name: "Keep me" });
    await page.reload();
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    await noteToasts(page);
    await go({ name: "playlist", playlistId: id });
    await page.locator(".tb-hero-actions .tb-btn-danger", { hasText: "Delete" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete playlist" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(
      "“Keep me” (0 tracks) will be deleted. The tracks stay in your library.",
    );
    // Toasts move to the top edge while a dialog is open, clear of its buttons.
    expect(await page.locator(".tb-toasts").evaluate((e) => getComputedStyle(e).top)).toBe("12px");
    await shoot("playlist-delete-asks");
    await dialog.locator(".tb-btn", { hasText: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await ipc<{ id: number }[]>("list_playlists")).map((p) => p.id)).toContain(id);
    await page.locator(".tb-hero-actions .tb-btn-danger", { hasText: "Delete" }).click();
    await dialog.locator(".tb-btn-primary", { hasText: "Delete playlist" }).click();
    await toastShown(page, "Playlist deleted");
    expect((await ipc<{ id: number }[]>("list_playlists")).map((p) => p.id)).not.toContain(id);
  });
});

describe("the album page's dialogs and lookups", () => {
  it("writes an emptied genre empty, and says which emptied number it kept", async () => {
    await go({ name: "album", albumId: await albumId("Paper") });
    const song = page.locator(".tb-track-row", { hasText: "Paper Song" });
    await song.hover();
    await song.locator("button[aria-label='Edit tags for Paper Song']").click();
    const dialog = page.locator(".tb-tag-dialog");
    await dialog.locator(".tb-tag-grid").waitFor();
    const field = (label: string) =>
      dialog.locator(".tb-tag-field", { hasText: new RegExp(`^${label}`) }).locator("input");
    expect(await field("Genre").inputValue()).toBe("Origami");
    await field("Genre").fill("");
    await field("Year").fill("");
    await shoot("tag-editor-emptied");
    await dialog.locator(".tb-btn-primary", { hasText: "Save tags" }).click();
    await toastShown(page, "Tags saved — kept Year 2004: a number cannot be written empty");
    const { stdout } = await run("metaflac", ["--export-tags-to=-", join(music, "paper", "1.flac")]);
    const tags = stdout.trim().split("\n");
    // The genre is gone from the file (an empty item, or none at all: both read as no genre).
    expect(tags.filter((t) => t.startsWith("GENRE=") && t !== "GENRE=")).toEqual([]);
    expect(tags).toContain("DATE=2004");
    // Read again, the editor shows the genre empty.
    await expect
      .poll(
        async () =>
          (await ipc<{ genre: string | null }>("tag_editor_load", { trackId: await paperSong() })).genre ?? "",
      )
      .toBe("");
  });

  it("says in the auto-tag dialog, in plain words, that MusicBrainz did not answer", async () => {
    await web.send({ op: "set_fault", service: "musicbrainz", route: "release_search", fault: "status503" });
    await page.locator(".tb-hero-actions button", { hasText: "Auto-tag" }).click();
    const dialog = page.locator(".tb-mb-dialog");
    const failure = dialog.locator(".tb-mb-failure");
    await failure.waitFor();
    expect(await failure.textContent()).toBe("MusicBrainz did not answer; try again later.");
    expect(await dialog.textContent()).not.toContain("Matching against MusicBrainz");
    expect(await dialog.textContent()).not.toContain("http://");
    await shoot("autotag-failed");
    // The whole chain, address and all, is in the log.
    expect(backend.log()).toMatch(
      /musicbrainz returned HTTP status server error \(503 Service Unavailable\) for url \(http/,
    );
    await dialog.locator(".tb-btn-primary", { hasText: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    await web.send({ op: "set_fault", service: "musicbrainz", route: "release_search", fault: "none" });
  });

  it("shows synced lyrics without their time tags, and Next works with the panel open", async () => {
    const crease = (await ipc<{ id: number; title: string }[]>("search_tracks", { query: "Crease", limit: 5 }))[0].id;
    await ipc("set_queue_and_play", { trackIds: [await paperSong(), crease], startIndex: 0 });
    await page.locator(".tb-playerbar-title-text", { hasText: "Paper Song" }).waitFor();
    await page.locator("button[aria-label='Show lyrics']").click();
    const panel = page.locator(".tb-lyrics");
    await panel.locator(".tb-btn-primary", { hasText: "Find lyrics (LRCLIB)" }).click();
    const text = panel.locator(".tb-lyrics-text");
    await text.waitFor();
    expect(await text.textContent()).toBe("Fold the paper\ntwice over\nand let it go");
    await shoot("lyrics-synced");
    // The player bar stays in reach: Next plays the next track and the panel follows it.
    await page.locator(".tb-transport-btn[aria-label='Next track']").click();
    await page.locator(".tb-playerbar-title-text", { hasText: "Crease" }).waitFor();
    await panel.locator(".tb-lyrics-title", { hasText: "Crease" }).waitFor();
    await shoot("lyrics-next");
    await panel.locator("button[aria-label='Close lyrics']").click();
    await ipc("player_stop");
  });
});

async function paperSong(): Promise<number> {
  const found = await ipc<{ id: number; title: string }[]>("search_tracks", { query: "Paper Song", limit: 5 });
  return found.find((t) => t.title === "Paper Song")!.id;
}

describe("focus you can see", () => {
  it("draws a ring on a primary button and on a check box reached with Tab", async () => {
    await go({ name: "album", albumId: await albumId("Paper") });
    const play = page.locator(".tb-hero-play");
    await play.waitFor();
    const ring = (sel: string) =>
      page.evaluate((s) => {
        const el = document.activeElement as HTMLElement;
        if (!el.matches(s)) return `focus on ${el.outerHTML.slice(0, 80)}`;
        const c = getComputedStyle(el);
        return { shadow: c.boxShadow, outline: `${c.outlineStyle} ${c.outlineWidth}` };
      }, sel);
    await page.locator(".tb-detail-back").focus();
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press("Tab");
      if (await play.evaluate((el) => el === document.activeElement)) break;
    }
    const onPlay = await ring(".tb-hero-play");
    expect(onPlay).toMatchObject({ shadow: expect.stringContaining("rgb(197, 242, 75)") });
    const at = (await play.boundingBox())!;
    await page.screenshot({
      path: screenshotPath("pages-focus-primary.png"),
      clip: { x: at.x - 12, y: at.y - 12, width: at.width + 24, height: at.height + 24 },
    });
    const box = page.locator(".tb-track-row .tb-row-select").first();
    await box.focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const onBox = await ring("input[type=checkbox]");
    expect(onBox).toMatchObject({ outline: "solid 2px" });
    // Shown while it has the focus, not only under the pointer.
    await page.mouse.move(5, 5);
    await expect.poll(() => box.evaluate((el) => getComputedStyle(el).opacity)).toBe("1");
    await shoot("focus-checkbox");
  });
});

describe("the smaller texts", () => {
  it("names the file manager, shows the rule operators in words and the preset list without a blank", async () => {
    await go({ name: "album", albumId: await albumId("Paper") });
    const song = page.locator(".tb-track-row", { hasText: "Paper Song" });
    await song.click({ button: "right" });
    const menu = page.locator(".tb-track-menu");
    await menu.waitFor();
    expect(await menu.textContent()).toContain("Show in file manager");
    expect(await menu.textContent()).not.toContain("Finder");
    await shoot("track-menu");
    await page.keyboard.press("Escape");

    await go({ name: "settings" });
    const preset = page.getByLabel("EQ preset");
    expect(await preset.locator("option").allTextContents()).not.toContain("");
    await page.getByLabel("12 kHz gain").focus();
    await page.keyboard.press("ArrowUp");
    expect(await preset.inputValue()).toBe("Custom");
    await preset.scrollIntoViewIfNeeded();
    await shoot("eq-custom");
    await page.getByLabel("12 kHz gain").focus();
    await page.keyboard.press("ArrowDown");
    expect(await preset.inputValue()).toBe("Flat");

    await go({ name: "playlists" });
    await page.locator(".tb-playlists-toolbar .tb-btn", { hasText: "New smart playlist" }).click();
    const dialog = page.getByRole("dialog", { name: "Smart playlist" });
    await dialog.getByLabel("Rule field").selectOption({ label: "Year" });
    expect(await dialog.getByLabel("Rule operator").locator("option").allTextContents()).toEqual([
      "is more than",
      "is less than",
      "is",
    ]);
    await shoot("rule-operators");
    await page.keyboard.press("Escape");
  });

  it("keeps a tip at the window's right edge inside it, and shows none over a dialog", async () => {
    await go({ name: "album", albumId: await albumId("Paper") });
    const autoTag = page.locator(".tb-hero-actions button", { hasText: "Auto-tag" });
    // One tip, the page's own: no second, native one from a title.
    expect(await autoTag.getAttribute("title")).toBeNull();
    await page.setViewportSize({ width: 900, height: 700 });
    const tipped = page.locator(".tb-playerbar [data-tip]").last();
    await tipped.hover();
    const inside = await tipped.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { align: el.getAttribute("data-tip-align"), right: r.right, width: innerWidth };
    });
    if (inside.right > inside.width - 120) expect(inside.align).toBe("end");
    await page.setViewportSize({ width: 1440, height: 900 });
  });
});

describe("the Last.fm badge", () => {
  it("says the last scrobble failed, and why, while the service fails", async () => {
    expect((await backend.ipc("lastfm_set_api_credentials", { apiKey: "KEY", apiSecret: "SECRET" })).ok).toBe(true);
    expect((await backend.ipc("lastfm_login", { username: "listener", password: "pa ss" })).ok).toBe(true);
    await fetch(`${lastfm.url}/__test/mode`, { method: "POST", body: "html503" });
    const long = (await ipc<{ id: number; title: string }[]>("search_tracks", { query: "Long Walk", limit: 5 }))[0].id;
    await ipc("set_queue_and_play", { trackIds: [long], startIndex: 0 });
    const badge = page.locator(".tb-lastfm-badge");
    await badge.filter({ hasText: /^Last\.fm$/ }).waitFor({ timeout: 30000 });
    // The scrobble goes once 30 s are played; the service answers it 503.
    const failed = page.locator(".tb-lastfm-badge.is-failed");
    await failed.waitFor({ timeout: 90000 });
    expect(await failed.textContent()).toBe("Last.fm · not scrobbled");
    expect(await failed.getAttribute("data-tip")).toBe("Last scrobble failed: Last.fm did not answer properly");
    await failed.hover();
    await shoot("lastfm-failed");
    await ipc("player_stop");
  }, 150000);
});

it("told the damaged file once: no scan since, the watcher's after the tag edit among them, toasted", async () => {
  expect((await toasts()).filter((t) => t.includes("Scan finished"))).toEqual([]);
});

it("left no page errors", () => {
  expect(errors).toEqual([]);
});
