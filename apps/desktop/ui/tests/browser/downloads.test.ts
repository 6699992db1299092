// The Downloads page against the real program in serve mode, over files that came in through Soulseek
// (written into the download folder) and downloads still on their way from the daemon stand-in: the
// album cards and the track list, the week and lossless filters, the downloads in progress grouped by
// folder, the move dialog with its Undo checked on disk, a grab whose file went away, and the trash and
// delete dialogs.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  installDaemonStandin,
  noteToasts,
  openPage,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  toastShown,
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let page: Page;
let errors: string[];
let music: string;
let downloads: string;
let grabbed: string;
let lossy: string;

const ACTIVE = {
  a: "@@zed\\Music\\Night Tapes\\01 - Tape One.flac",
  b: "@@zed\\Music\\Night Tapes\\02 - Tape Two.flac",
  loose: "@@zed\\loose take.flac",
  lone: "@@amy\\Glass\\03 - Lone Echo.flac",
};

beforeAll(async () => {
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: {
      // zed's peer holds its downloads open without sending; amy's keeps them queued.
      TB_SLSKD_SCENARIO: JSON.stringify({
        tick_ms: 50,
        peers: { zed: { transfer: "hold" }, amy: { transfer: "stall" } },
      }),
    },
  });
  browser = await startBrowser();
  music = join(backend.data, "music");
  await taggedTone(join(music, "keep.flac"), { title: "Keep", artist: "Library", album: "Own" });
  expect((await backend.ipc("set_music_folders", { folders: [music] })).ok).toBe(true);
  downloads = (await backend.ipc<{ download_dir: string }>("get_config")).value!.download_dir;
  grabbed = join(downloads, "Night Band - Glass Album");
  await taggedTone(join(grabbed, "01 - Night Song.flac"), {
    title: "Night Song",
    artist: "Night Band",
    album: "Glass Album",
  });
  await taggedTone(join(grabbed, "02 - River Night.flac"), {
    title: "River Night",
    artist: "Night Band",
    album: "Glass Album",
  });
  lossy = join(downloads, "Tide Band - Low Tide", "01 - Low Tide.mp3");
  await taggedTone(lossy, { title: "Low Tide", artist: "Tide Band", album: "Low Tide" });
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator(".tb-shell .tb-sidebar").waitFor();
  await noteToasts(page);
  await page.locator(".tb-nav-item", { hasText: /^Downloads/ }).click();
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

/** The files in the user's Trash (the freedesktop one under the data folder) with the path each was
 * trashed from. */
function trashed(): { name: string; from: string }[] {
  const trash = join(backend.data, "Trash");
  if (!existsSync(join(trash, "files"))) return [];
  return readdirSync(join(trash, "files"))
    .sort()
    .map((name) => {
      const info = readFileSync(join(trash, "info", `${name}.trashinfo`), "utf8");
      return { name, from: decodeURIComponent(/^Path=(.*)$/m.exec(info)?.[1] ?? "") };
    });
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

const card = () => page.locator(".tb-download-card", { hasText: "Glass Album" });
const tideCard = () => page.locator(".tb-download-card", { hasText: "Low Tide" });
const stats = () => page.locator(".tb-downloads-stats");
const active = () => page.locator(".tb-downloads-active");
const activeRow = (label: string) => active().locator("tbody tr", { hasText: label });

describe("the Downloads page", () => {
  it("shows the grabbed albums as cards with their counts, and filters them", { timeout: 60000 }, async () => {
    await card().waitFor({ timeout: 30000 });
    await tideCard().waitFor();
    expect(await card().locator(".tb-download-card-meta").textContent()).toMatch(/^2 tracks · \d/);
    const all = await stats().textContent();
    expect(all).toMatch(/^2 albums · 3 tracks · .+ · 3 new this week$/);
    const size = all!.split(" · ")[2];
    // The lossy album leaves the grid; the counts follow the filter, the size stays the folder's.
    await page.locator(".tb-filter-chip", { hasText: "Lossless" }).click();
    await tideCard().waitFor({ state: "detached" });
    await card().waitFor();
    expect(await stats().textContent()).toBe(`1 album · 2 tracks · ${size} · 3 new this week`);
    await page.locator(".tb-filter-chip", { hasText: "This week" }).click();
    await tideCard().waitFor();
    expect(await page.locator(".tb-filter-chip.is-active").textContent()).toBe("This week");
    await screenshots(page, "downloads");
    await page.locator(".tb-filter-chip", { hasText: "All" }).click();
  });

  it("hides what came in more than a week ago under This week", { timeout: 60000 }, async () => {
    // A second tab whose clock runs eight days ahead: every grab is older than a week there.
    const later = await openPage(browser, backend);
    try {
      await later.page.clock.setFixedTime(new Date(Date.now() + 8 * 86400 * 1000));
      await later.page.locator(".tb-nav-item", { hasText: /^Downloads/ }).click();
      await later.page.locator(".tb-download-card", { hasText: "Glass Album" }).waitFor({ timeout: 30000 });
      await later.page.locator(".tb-filter-chip", { hasText: "This week" }).click();
      await later.page.locator(".tb-download-card").first().waitFor({ state: "detached" });
      // The backend's own count of the week is the overview's and stays.
      expect(await later.page.locator(".tb-downloads-stats").textContent()).toMatch(
        /^0 albums · 0 tracks · .+ · 3 new this week$/,
      );
      expect(later.errors).toEqual([]);
    } finally {
      await later.page.close();
    }
  });

  it("groups the downloads in progress by remote folder, with their controls", { timeout: 90000 }, async () => {
    await page.locator(".tb-downloads-head .tb-btn", { hasText: "Connect to Soulseek" }).click();
    await waitForLogin(backend);
    await page.locator(".tb-downloads-head .tb-slsk-pill", { hasText: "● Connected as me" }).waitFor();
    for (const [user, files] of [
      ["zed", [ACTIVE.a, ACTIVE.b, ACTIVE.loose]],
      ["amy", [ACTIVE.lone]],
    ] as const)
      expect(
        (
          await backend.ipc("slsk_download", {
            username: user,
            files: files.map((filename) => ({ filename, size: 1048576 })),
          })
        ).ok,
      ).toBe(true);
    await active().locator(".tb-section-title", { hasText: "In progress — 4 downloads" }).waitFor({ timeout: 30000 });
    // Two files of one user in one folder are a group; a file at the top of a share and a folder's only
    // file stand alone.
    const group = active().locator(".tb-group-row");
    expect(await group.count()).toBe(1);
    expect(await group.locator(".tb-group-title").textContent()).toBe("Night Tapes");
    expect(await group.locator(".tb-group-meta").textContent()).toBe("2 tracks");
    await group.locator(".tb-transfer-state", { hasText: "Downloading" }).waitFor({ timeout: 30000 });
    expect(await active().locator(".tb-group-member").count()).toBe(0);
    await activeRow("loose take.flac").locator(".tb-transfer-state", { hasText: "Downloading" }).waitFor();
    await activeRow("03 - Lone Echo.flac").locator(".tb-transfer-state", { hasText: "Waiting" }).waitFor();
    expect(await stats().textContent()).toMatch(/ · 4 active downloads · 3 new this week$/);
    await group.locator(".tb-group-toggle").click();
    expect(await active().locator(".tb-group-member").count()).toBe(2);
    expect(await group.locator(".tb-group-chevron").getAttribute("class")).toBe("tb-group-chevron is-open");
    await screenshots(page, "downloads-in-progress");

    const member = active().locator(".tb-group-member", { hasText: "02 - Tape Two.flac" });
    await member.getByRole("button", { name: "Pause" }).click();
    await toastShown(page, "Download paused", "info");
    await member.locator(".tb-transfer-state", { hasText: "Paused" }).waitFor();
    await member.getByRole("button", { name: "Resume" }).waitFor();
    // The group still downloads while one of its files does.
    expect(await group.locator(".tb-transfer-state").textContent()).toBe("Downloading");

    await group.getByRole("button", { name: "Cancel album" }).click();
    await group.waitFor({ state: "detached", timeout: 30000 });
    await active().locator(".tb-section-title", { hasText: "In progress — 2 downloads" }).waitFor();
    await activeRow("loose take.flac").getByRole("button", { name: "Cancel" }).click();
    await active().locator(".tb-section-title", { hasText: "In progress — 1 download" }).waitFor();
    // What was cancelled stays gone.
    await waitFor(
      "the rows left",
      async () => (await backend.ipc<{ filename: string }[]>("list_transfers")).value!.map((t) => t.filename),
      (l) => l.length === 1 && l[0] === ACTIVE.lone,
    );
  });

  it("moves an album into the music folder, and Undo brings it back", { timeout: 60000 }, async () => {
    await card().locator(".tb-download-card-main").click();
    await card().locator(".tb-track-table").waitFor();
    await card().locator(".tb-btn", { hasText: "Move…" }).click();
    const dialog = page.getByRole("dialog", { name: "Move downloads" });
    await dialog.waitFor();
    expect(await dialog.locator("select").inputValue()).toBe(music);
    expect(await dialog.locator(".tb-dialog-title").textContent()).toBe("Move 2 downloads");
    await screenshots(page, "downloads-move-dialog");
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
    // A folder picked with Browse… joins the choices; the music folder stays one.
    const elsewhere = join(backend.data, "elsewhere");
    mkdirSync(elsewhere, { recursive: true });
    await card().locator(".tb-btn", { hasText: "Move…" }).click();
    await backend.scriptDialogs([elsewhere]);
    await dialog.locator(".tb-btn", { hasText: "Browse…" }).click();
    await waitFor(
      "the picked folder",
      () => dialog.locator("select").inputValue(),
      (v) => v === elsewhere,
    );
    await dialog.locator("select").selectOption(music);
    // The page's clock stands still until Undo is clicked, so the toast that offers it stays.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await dialog.locator(".tb-btn", { hasText: "Move 2 files" }).click();
    await toastShown(page, "Moved 2 files into your music folder");
    // The organiser's pattern places them under the music folder; the download folder has them no more.
    await waitFor(
      "the moved files",
      async () => filesUnder(music).filter((f) => f.endsWith("Night Song.flac")).length,
      (n) => n === 1,
    );
    expect(existsSync(join(grabbed, "01 - Night Song.flac"))).toBe(false);
    expect(filesUnder(elsewhere)).toEqual([]);
    const undo = page
      .locator(".tb-toast", { hasText: "Moved 2 files" })
      .locator(".tb-toast-action", { hasText: "Undo" });
    await undo.waitFor();
    await screenshots(page, "downloads-move-undo");
    await undo.click();
    await toastShown(page, "Undone — 2 files moved back");
    await page.clock.resume();
    await waitFor(
      "the files back",
      async () => existsSync(join(grabbed, "01 - Night Song.flac")),
      (v) => v,
    );
  });

  it("leaves out a grab whose file went away, at the page's next opening", { timeout: 60000 }, async () => {
    rmSync(lossy);
    // The page reads the download folder again each time it opens.
    await page.locator(".tb-nav-item", { hasText: /^Home/ }).click();
    await page.locator(".tb-nav-item", { hasText: /^Downloads/ }).click();
    await tideCard().waitFor({ state: "detached", timeout: 30000 });
    await card().waitFor();
    await stats()
      .filter({ hasText: /^1 album · 2 tracks · / })
      .waitFor();
  });

  it("asks before trashing or deleting, and closes the open card after a delete", { timeout: 60000 }, async () => {
    await card().waitFor({ timeout: 30000 });
    await page.locator(".tb-tab", { hasText: "Tracks" }).click();
    const first = page.locator(".tb-track-table .tb-track-row", { hasText: "Night Song" });
    await first.waitFor({ timeout: 30000 });
    await screenshots(page, "downloads-tracks");
    // A row's buttons show while the pointer is on it.
    await first.hover();
    await first.getByRole("button", { name: "Move to Trash" }).click();
    const ask = page.getByRole("dialog", { name: "Delete downloads" });
    expect(await ask.locator(".tb-dialog-title").textContent()).toBe("Delete 1 download?");
    await screenshots(page, "downloads-delete-dialog");
    await ask.locator(".tb-btn", { hasText: "Move to Trash" }).click();
    await toastShown(page, "1 file moved to the Trash");
    expect(existsSync(join(grabbed, "01 - Night Song.flac"))).toBe(false);
    // The file went to the user's Trash (under the data folder), which remembers where it came from.
    expect(trashed()).toEqual([{ name: "01 - Night Song.flac", from: join(grabbed, "01 - Night Song.flac") }]);
    await page.locator(".tb-tab", { hasText: "Albums" }).click();
    await card().locator(".tb-download-card-main").click();
    await card().locator(".tb-track-table").waitFor();
    await card().getByRole("button", { name: "Move to Trash" }).click();
    await page
      .getByRole("dialog", { name: "Delete downloads" })
      .locator(".tb-btn", { hasText: "Delete permanently" })
      .click();
    await toastShown(page, "1 file deleted permanently");
    expect(existsSync(join(grabbed, "02 - River Night.flac"))).toBe(false);
    // Deleted, not trashed: the Trash holds the first file only.
    expect(trashed().map((t) => t.name)).toEqual(["01 - Night Song.flac"]);
    // Nothing downloaded is left, one download is on its way: it shows on its own.
    await page.locator(".tb-downloads-title", { hasText: "Your grabs" }).waitFor();
    await page
      .locator(".tb-settings-hint", {
        hasText: "Files appear here the moment they finish — then you can move them into your music folders.",
      })
      .waitFor();
    expect(await page.locator(".tb-downloads-tabs").count()).toBe(0);
    await activeRow("03 - Lone Echo.flac").getByRole("button", { name: "Cancel" }).click();
    await page.locator(".tb-empty-title", { hasText: "No downloads yet" }).waitFor();
    await page.locator(".tb-toast").first().waitFor({ state: "detached" });
    await screenshots(page, "downloads-empty");
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
