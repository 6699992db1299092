// The Downloads page against the real program in serve mode, over files that came in through Soulseek
// (written into the download folder): the album cards and the track list, the week and lossless
// filters, the move dialog with its Undo checked on disk, and the trash and delete dialogs.
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  noteToasts,
  openPage,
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
let page: Page;
let errors: string[];
let music: string;
let grabbed: string;

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
  music = join(backend.data, "music");
  await taggedTone(join(music, "keep.flac"), { title: "Keep", artist: "Library", album: "Own" });
  expect((await backend.ipc("set_music_folders", { folders: [music] })).ok).toBe(true);
  const downloads = (await backend.ipc<{ download_dir: string }>("get_config")).value!.download_dir;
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

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

const card = () => page.locator(".tb-download-card", { hasText: "Glass Album" });

describe("the Downloads page", () => {
  it("shows the grabbed album as a card with its counts and filters it", { timeout: 60000 }, async () => {
    await card().waitFor({ timeout: 30000 });
    expect(await card().locator(".tb-download-card-meta").textContent()).toMatch(/^2 tracks · \d/);
    expect(await page.locator(".tb-downloads-stats").textContent()).toMatch(
      /^1 album · 2 tracks · .+ · 2 new this week$/,
    );
    await page.locator(".tb-filter-chip", { hasText: "Lossless" }).click();
    await card().waitFor();
    await page.locator(".tb-filter-chip", { hasText: "This week" }).click();
    await card().waitFor();
    await screenshots(page, "downloads");
    await page.locator(".tb-filter-chip", { hasText: "All" }).click();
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
    await card().locator(".tb-btn", { hasText: "Move…" }).click();
    await dialog.locator(".tb-btn", { hasText: "Move 2 files" }).click();
    await toastShown(page, "Moved 2 files into your music folder");
    // The organiser's pattern places them under the music folder; the download folder has them no more.
    await waitFor(
      "the moved files",
      async () => filesUnder(music).filter((f) => f.endsWith("Night Song.flac")).length,
      (n) => n === 1,
    );
    expect(existsSync(join(grabbed, "01 - Night Song.flac"))).toBe(false);
    await page
      .locator(".tb-toast", { hasText: "Moved 2 files" })
      .locator(".tb-toast-action", { hasText: "Undo" })
      .click();
    await toastShown(page, "Undone — 2 files moved back");
    await waitFor(
      "the files back",
      async () => existsSync(join(grabbed, "01 - Night Song.flac")),
      (v) => v,
    );
  });

  it("asks before trashing or deleting, and closes the open card after a delete", { timeout: 60000 }, async () => {
    await card().waitFor({ timeout: 30000 });
    await page.locator(".tb-tab", { hasText: "Tracks" }).click();
    const first = page.locator(".tb-track-table .tb-track-row", { hasText: "Night Song" });
    await first.waitFor({ timeout: 30000 });
    // A row's buttons show while the pointer is on it.
    await first.hover();
    await first.getByRole("button", { name: "Move to Trash" }).click();
    const ask = page.getByRole("dialog", { name: "Delete downloads" });
    expect(await ask.locator(".tb-dialog-title").textContent()).toBe("Delete 1 download?");
    await screenshots(page, "downloads-delete-dialog");
    await ask.locator(".tb-btn", { hasText: "Move to Trash" }).click();
    await toastShown(page, "1 file moved to the Trash");
    expect(existsSync(join(grabbed, "01 - Night Song.flac"))).toBe(false);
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
    await page.locator(".tb-empty-title", { hasText: "No downloads yet" }).waitFor();
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
