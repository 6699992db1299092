// Albums as a ripped library has them, against the real program in serve mode: tracks with an artist but
// no album artist, one title by two artists, a guest credited "feat.", a compilation in one folder
// without album artist. What the album grid, the album page and Home show after a first scan; then a
// music folder taken out, with or without its tracks, and a kept track's file deleted.
import { mkdirSync, mkdtempSync, rmSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  generate,
  metadata,
  openShell,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  type Backend,
  type Browser,
} from "./harness";

let backend: Backend;
let browser: Browser;
let page: Page;
let errors: string[];
let home: string;
let music: string;

interface Album {
  id: number;
  title: string;
  artist: string | null;
  track_count: number;
  is_compilation: boolean;
}

// Folder, file, artist, album: no file carries an album artist.
const FILES: [string, string, string, string][] = [
  ["Ann/Greatest Hits", "01.flac", "Ann", "Greatest Hits"],
  ["Ann/Greatest Hits", "02.flac", "Ann feat. Bob", "Greatest Hits"],
  ["Cid/Greatest Hits", "01.flac", "Cid", "Greatest Hits"],
  ["Cid/Greatest Hits", "02.flac", "Cid", "Greatest Hits"],
  ["Mix/Now Summer", "01.flac", "Xan", "Now Summer"],
  ["Mix/Now Summer", "02.flac", "Yve", "Now Summer"],
  ["Mix/Now Summer", "03.flac", "Zed", "Now Summer"],
];

async function ipcOk<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const r = await backend.ipc<T>(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value as T;
}
const go = (route: Record<string, unknown>) =>
  page.evaluate((detail) => window.dispatchEvent(new CustomEvent("tb:navigate", { detail })), route);
// Closes the toasts on the page (one may go by itself meanwhile).
async function closeToasts(): Promise<void> {
  await expect
    .poll(async () => {
      await page
        .locator(".tb-toast-close")
        .first()
        .click({ timeout: 500 })
        .catch(() => {});
      return page.locator(".tb-toast-close").count();
    })
    .toBe(0);
}
const cards = (within: string) =>
  page
    .locator(`${within} .tb-album-card`)
    .evaluateAll((els) =>
      els.map(
        (e) =>
          `${e.querySelector(".tb-album-card-title")?.textContent ?? ""} / ${e.querySelector(".tb-album-card-artist")?.textContent ?? ""}`,
      ),
    );

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), "tb-ui-albums-"));
  music = join(home, "Music");
  for (const [i, [folder, file, artist, album]] of FILES.entries()) {
    const path = join(music, folder, file);
    mkdirSync(join(music, folder), { recursive: true });
    await generate(
      `sine=f=${300 + 30 * i}:r=22050:d=1`,
      [...metadata({ title: `Song ${i + 1}`, artist, album, track: String((i % 3) + 1) }), "-c:a", "flac"],
      path,
    );
  }
  backend = await startBackend({ hooks: false, env: { HOME: home } });
  await scanLibrary(backend, FILES.length, music);
  browser = await startBrowser();
  ({ page, errors } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("albums without album artist", () => {
  it("two artists' albums of one title stay two; a guest makes no compilation", async () => {
    const albums = await ipcOk<Album[]>("list_albums");
    const shown = albums.map((a) => `${a.title}|${a.artist ?? "-"}|${a.track_count}|${a.is_compilation}`).sort();
    expect(shown).toEqual(["Greatest Hits|Ann|2|false", "Greatest Hits|Cid|2|false", "Now Summer|-|3|true"]);
  });

  it("Home after the first scan shows one card per album, with its artist or Various artists", async () => {
    await go({ name: "home" });
    await page.locator(".tb-section-title", { hasText: "Recently added" }).waitFor();
    await expect.poll(() => cards(".tb-grid")).toHaveLength(3);
    expect((await cards(".tb-grid")).sort()).toEqual([
      "Greatest Hits / Ann",
      "Greatest Hits / Cid",
      "◆ Now Summer / Various artists",
    ]);
    await screenshots(page, "home-albums-without-album-artist");
    expect(errors).toEqual([]);
  });

  it("the album grid and the album pages name the artist", async () => {
    await go({ name: "albums" });
    await expect.poll(() => cards(".tb-view")).toHaveLength(3);
    expect((await cards(".tb-view")).sort()).toEqual([
      "Greatest Hits / Ann",
      "Greatest Hits / Cid",
      "◆ Now Summer / Various artists",
    ]);
    await screenshots(page, "albums-without-album-artist");

    const albums = await ipcOk<Album[]>("list_albums");
    const ann = albums.find((a) => a.artist === "Ann")!;
    await go({ name: "album", albumId: ann.id });
    await expect.poll(() => page.locator(".tb-hero-meta").textContent()).toMatch(/^Ann — 2 tracks/);
    await expect.poll(() => page.locator(".tb-track-row").count()).toBe(2);
    await screenshots(page, "album-page-artist-without-album-artist");

    const mix = albums.find((a) => a.title === "Now Summer")!;
    await go({ name: "album", albumId: mix.id });
    await expect.poll(() => page.locator(".tb-hero-meta").textContent()).toMatch(/^Various artists — 3 tracks/);
    await screenshots(page, "album-page-various-artists");
    expect(errors).toEqual([]);
  });
});

describe("a music folder taken out", () => {
  interface Issue {
    kind: string;
    title: string;
  }
  const titles = async () => (await ipcOk<{ title: string }[]>("all_tracks")).map((t) => t.title).sort();

  it("asks whether its tracks go too; a kept track whose file is deleted is listed missing", async () => {
    const extra = join(home, "Extra");
    const more = join(home, "More");
    mkdirSync(extra, { recursive: true });
    mkdirSync(more, { recursive: true });
    await generate(
      "sine=f=700:r=22050:d=1",
      [...metadata({ title: "Kept Song", artist: "Kay" }), "-c:a", "flac"],
      join(extra, "kept.flac"),
    );
    await generate(
      "sine=f=800:r=22050:d=1",
      [...metadata({ title: "Gone Song", artist: "Gee" }), "-c:a", "flac"],
      join(more, "gone.flac"),
    );
    await ipcOk("set_music_folders", { folders: [music, extra, more] });
    await page.reload();
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    await scanLibrary(backend, FILES.length + 2);

    await go({ name: "settings" });
    await page.getByRole("button", { name: `Remove ${extra}` }).click();
    const dialog = page.getByRole("dialog", { name: "Remove music folder" });
    await dialog.waitFor();
    await expect.poll(() => dialog.textContent()).toContain("Take its tracks out of the library too?");
    await closeToasts();
    await screenshots(page, "remove-music-folder-question");
    await dialog.getByRole("button", { name: "Keep its tracks" }).click();
    await expect
      .poll(async () => (await ipcOk<{ music_folders: string[] }>("get_config")).music_folders)
      .toEqual([music, more]);
    expect(await titles()).toContain("Kept Song");

    await page.getByRole("button", { name: `Remove ${more}` }).click();
    await dialog.getByRole("button", { name: "Remove its tracks too" }).click();
    await expect.poll(titles).not.toContain("Gone Song");
    expect(await titles()).toContain("Kept Song");
    await expect
      .poll(async () => (await ipcOk<{ music_folders: string[] }>("get_config")).music_folders)
      .toEqual([music]);

    // The kept track's folder is scanned no more: only the health report tells its file is gone.
    unlinkSync(join(extra, "kept.flac"));
    await go({ name: "health" });
    const missing = page.locator('section[data-kind="missing_file"]');
    await expect.poll(() => missing.locator(".tb-track-title").allTextContents()).toEqual(["Kept Song"]);
    const issues = await ipcOk<Issue[]>("library_issues");
    expect(issues.filter((i) => i.kind === "missing_file").map((i) => i.title)).toEqual(["Kept Song"]);
    await page.locator(".tb-health-chip", { hasText: "Missing files" }).click();
    await expect.poll(() => page.locator("section[data-kind]").count()).toBe(1);
    // The scans' toasts would cover the rows.
    await closeToasts();
    await screenshots(page, "health-missing-file");
    expect(errors).toEqual([]);
  });
});
