// The file and folder dialogs as a person's browser meets them in serve mode: no scripted answers, so the
// page shows its own dialog (a path field, the sub-folders to pick from, and for a file the files its
// filters admit) and its answer
// is what the call gets. A fresh home folder holds the music and the files the dialogs pick.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  makeLibrary,
  noteToasts,
  openPage,
  recordCalls,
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
let files: string[];

const q = (s: string) => `\u201c${s}\u201d`;
const dialog = (name: string) => page.getByRole("dialog", { name });
const field = () => page.locator(".tb-page-dialog-path");
const primary = () => page.locator(".tb-page-dialog .tb-dialog-actions .tb-btn-primary");
const listed = () => page.locator(".tb-page-dialog-list .tb-page-dialog-folder").allTextContents();
const shownError = () => page.locator(".tb-page-dialog-error").textContent();
const pending = async () =>
  (await (await fetch(`${backend.base}/dialog/pending`, { headers: { "X-Tambrel-Token": backend.token } })).json()) as {
    ok: boolean;
    value: { id: number; title: string }[];
  };

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), "tb-ui-home-"));
  music = join(home, "Music", "Collection");
  files = await makeLibrary(music, { albums: 2, perAlbum: 2, seconds: 1 });
  mkdirSync(join(home, "Music", "Other"));
  mkdirSync(join(home, "Music", ".hidden"));
  mkdirSync(join(home, "Playlists"));
  backend = await startBackend({ hooks: false, env: { HOME: home } });
  browser = await startBrowser();
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1280, height: 800 });
  calls = recordCalls(page);
  await noteToasts(page);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("serve mode's own file and folder dialog", () => {
  it(
    "passes the first run: a reload or a cancel keeps the screen, a typed folder is added and scanned",
    { timeout: 60000 },
    async () => {
      const choose = page.locator(".tb-onboarding-cta");
      await choose.filter({ hasText: "Choose your music folder" }).waitFor();
      await choose.click();
      const d = dialog("Choose music folders");
      await d.waitFor();
      // A reload takes the waiting call with it: its dialog ends, and the step asks afresh.
      await page.reload();
      await noteToasts(page);
      await waitFor("the dialog of the reloaded page ended", pending, (p) => p.value.length === 0, 10000);
      await choose.filter({ hasText: "Choose your music folder" }).and(page.locator(":enabled")).waitFor();
      expect(await page.locator(".tb-page-dialog").count()).toBe(0);
      await screenshots(page, "page-dialog-first-run-reloaded");
      await choose.click();
      await d.waitFor();
      expect(await choose.textContent()).toBe("Scanning…");
      // It starts in the home folder, its sub-folders listed.
      expect(await field().inputValue()).toBe(home);
      await page.locator(".tb-page-dialog-list", { hasText: "Music" }).waitFor();
      expect(await listed()).toContain("Music");
      await d.locator(".tb-btn", { hasText: "Cancel" }).click();
      await d.waitFor({ state: "detached" });
      await choose.filter({ hasText: "Choose your music folder" }).and(page.locator(":enabled")).waitFor();
      expect(await page.locator(".tb-onboarding").count()).toBe(1);
      expect(calls.filter((c) => c.cmd === "set_music_folders")).toEqual([]);

      await choose.click();
      await d.waitFor();
      // A relative path is refused with the reason; the dialog stays.
      await field().fill("Music");
      await primary().click();
      expect(await shownError()).toBe("type a full path, beginning with / or ~/");
      // Typing a folder lists its sub-folders, hidden ones left out; one picked goes into the field.
      await field().fill(`${home}/Mus`);
      await page.locator(".tb-page-dialog-note", { hasText: `there is no folder ${q(`${home}/Mus`)}` }).waitFor();
      await field().fill(`${home}/Music/`);
      await page.locator(".tb-page-dialog-where", { hasText: join(home, "Music") }).waitFor();
      expect(await listed()).toEqual(["Collection", "Other"]);
      await page.locator(".tb-page-dialog-folder", { hasText: "Other" }).click();
      expect(await field().inputValue()).toBe(join(home, "Music", "Other"));
      await page.locator(".tb-page-dialog-note", { hasText: "No folders in here" }).waitFor();
      await page.locator(".tb-page-dialog-here .tb-btn", { hasText: "Up" }).click();
      expect(await field().inputValue()).toBe(join(home, "Music"));
      await page.locator(".tb-page-dialog-folder", { hasText: "Collection" }).waitFor();
      await screenshots(page, "page-dialog-folder");

      // The folder typed in full, then Enter: the folder list is saved, the shell shows, the scan runs.
      await field().fill(`${music}/`);
      await screenshots(page, "page-dialog-first-run-typed");
      await field().press("Enter");
      await page.locator(".tb-shell .tb-sidebar").waitFor();
      expect(calls.filter((c) => c.cmd === "plugin:dialog|open").map((c) => c.args.options)).toEqual([
        { directory: true, multiple: true, title: "Choose music folders" },
        { directory: true, multiple: true, title: "Choose music folders" },
        { directory: true, multiple: true, title: "Choose music folders" },
      ]);
      expect((await backend.ipc<{ music_folders: string[] }>("get_config")).value!.music_folders).toEqual([music]);
      await waitFor(
        "the scanned library",
        async () => ((await backend.ipc<unknown[]>("all_tracks")).value ?? []).length,
        (n) => n === files.length,
      );
      expect(await page.locator(".tb-page-dialog").count()).toBe(0);
      await screenshots(page, "page-dialog-first-run-scanned");
    },
  );

  const openSettings = async () => {
    await page.locator(".tb-sidebar-bottom .tb-nav-item", { hasText: "Settings" }).click();
    await page.locator(".tb-btn", { hasText: "Import M3U…" }).waitFor();
  };

  it("imports an M3U playlist picked by its path", async () => {
    const m3u = join(home, "Playlists", "Road trip.m3u");
    writeFileSync(m3u, ["#EXTM3U", files[0], files[3], join(home, "gone.flac"), ""].join("\n"));
    await openSettings();
    await page.locator(".tb-btn", { hasText: "Import M3U…" }).click();
    const d = dialog("Import playlist");
    await d.waitFor();
    // A file dialog starts in the home folder, ready for a name, and names the files it is for.
    expect(await field().inputValue()).toBe(`${home}/`);
    expect(await d.locator(".tb-settings-hint").textContent()).toBe("Playlists: .m3u, .m3u8");
    // The typed folder's files that the filters admit are listed beside its sub-folders, other files left
    // out; one clicked goes into the field.
    writeFileSync(join(home, "Playlists", "notes.txt"), "not a playlist\n");
    writeFileSync(join(home, "Playlists", "Party.M3U8"), "#EXTM3U\n");
    mkdirSync(join(home, "Playlists", "Old"));
    await field().fill(`${home}/Playlists/`);
    await page.locator(".tb-page-dialog-where", { hasText: join(home, "Playlists") }).waitFor();
    await page.locator(".tb-page-dialog-file", { hasText: "Road trip.m3u" }).waitFor();
    expect(await page.locator(".tb-page-dialog-file").allTextContents()).toEqual(["Party.M3U8", "Road trip.m3u"]);
    expect(await listed()).toEqual(["Old"]);
    await page.locator(".tb-page-dialog-file", { hasText: "Road trip.m3u" }).click();
    expect(await field().inputValue()).toBe(m3u);
    await page.locator(".tb-page-dialog-file.is-selected", { hasText: "Road trip.m3u" }).waitFor();
    await screenshots(page, "page-dialog-import-listing");
    for (const [typed, why] of [
      [join(home, "Playlists", "Road trip.m3u8"), `there is no file ${q(join(home, "Playlists", "Road trip.m3u8"))}`],
      [join(home, "Playlists"), `${q(join(home, "Playlists"))} is a folder: choose a file in it`],
    ]) {
      await field().fill(typed);
      await primary().click();
      await page.locator(".tb-page-dialog-error", { hasText: why }).waitFor();
    }
    await screenshots(page, "page-dialog-import-refused");
    await field().fill("~/Playlists/Road trip.m3u");
    expect(await primary().textContent()).toBe("Open");
    await screenshots(page, "page-dialog-import");
    await primary().click();
    await d.waitFor({ state: "detached" });
    await toastShown(page, "Imported playlist: 2 tracks, 1 skipped");
    const lists = (await backend.ipc<{ name: string; track_count: number }[]>("list_playlists")).value!;
    expect(lists.map((p) => [p.name, p.track_count])).toEqual([["Road trip", 2]]);
    await page.locator(".tb-nav-playlist-name", { hasText: "Road trip" }).waitFor();
    expect(calls.filter((c) => c.cmd === "import_playlist_m3u").map((c) => c.args)).toEqual([{ path: m3u }]);
  });

  it("backs the library up to a path typed, asking before it replaces a file", async () => {
    const dest = join(home, "Backups", "library copy.db");
    const backUp = async () => {
      await page.locator(".tb-btn", { hasText: "Back up library…" }).click();
      await dialog("Back up library").waitFor();
    };
    await backUp();
    expect(await field().inputValue()).toBe(join(home, "tambrel-library.db"));
    await field().fill(dest);
    await primary().click();
    expect(await shownError()).toBe(`there is no folder ${q(join(home, "Backups"))} to save into`);
    mkdirSync(join(home, "Backups"));
    expect(await primary().textContent()).toBe("Save");
    await primary().click();
    await dialog("Back up library").waitFor({ state: "detached" });
    await toastShown(page, `Backup saved to ${dest}`);
    expect(readFileSync(dest).subarray(0, 16).toString()).toBe("SQLite format 3\0");

    // The same path again: the dialog asks, and only "Replace" lets the answer through.
    const first = statSync(dest).ino;
    await backUp();
    await field().fill(dest);
    await primary().click();
    await page
      .locator(".tb-page-dialog-question", {
        hasText: `${q("library copy.db")} already exists in ${q(join(home, "Backups"))}. Replace it?`,
      })
      .waitFor();
    expect(await primary().textContent()).toBe("Replace");
    expect(statSync(dest).ino).toBe(first);
    await screenshots(page, "page-dialog-replace");
    await primary().click();
    await dialog("Back up library").waitFor({ state: "detached" });
    // The new copy is renamed over the earlier one.
    await waitFor(
      "the backup written again",
      async () => statSync(dest).ino,
      (ino) => ino !== first,
    );
    expect(readFileSync(dest).subarray(0, 16).toString()).toBe("SQLite format 3\0");
    expect(calls.filter((c) => c.cmd === "backup_database").map((c) => c.args)).toEqual([{ dest }, { dest }]);
  });

  it("ends a dialog with the page that asked for it; Escape, or an answer from another tab, ends it", async () => {
    await page.locator(".tb-btn", { hasText: "Import M3U…" }).click();
    await dialog("Import playlist").waitFor();
    await page.reload();
    await noteToasts(page);
    // The call went with the page: the reloaded page shows no dialog, and a new one can be asked for.
    await waitFor("the dialog of the reloaded page ended", pending, (p) => p.value.length === 0, 10000);
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    expect(await page.locator(".tb-page-dialog").count()).toBe(0);
    await openSettings();
    await page.locator(".tb-btn", { hasText: "Import M3U…" }).click();
    await dialog("Import playlist").waitFor();
    await field().press("Escape");
    await dialog("Import playlist").waitFor({ state: "detached" });
    expect((await backend.ipc<unknown[]>("list_playlists")).value!.length).toBe(1);
    expect(await pending()).toEqual({ ok: true, value: [] });

    // Every tab shows a waiting dialog, but only while the tab that asked for it is there.
    const other = await openPage(browser, backend);
    await other.page.setViewportSize({ width: 1280, height: 800 });
    await other.page.locator(".tb-sidebar-bottom .tb-nav-item", { hasText: "Settings" }).click();
    await other.page.locator(".tb-btn", { hasText: "Back up library…" }).click();
    await other.page.getByRole("dialog", { name: "Back up library" }).waitFor();
    await dialog("Back up library").waitFor();
    await screenshots(page, "page-dialog-other-tab");
    await other.page.close();
    await dialog("Back up library").waitFor({ state: "detached" });
    expect(await pending()).toEqual({ ok: true, value: [] });
    expect(other.errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);

    // Answered elsewhere (another tab of the page), the dialog leaves this one too.
    await page.locator(".tb-btn", { hasText: "Back up library…" }).click();
    await dialog("Back up library").waitFor();
    const [waiting] = (await pending()).value;
    const answer = await fetch(`${backend.base}/dialog/answer`, {
      method: "POST",
      headers: { "X-Tambrel-Token": backend.token, "Content-Type": "application/json" },
      body: JSON.stringify({ id: waiting.id, value: null }),
    });
    expect(await answer.json()).toEqual({ ok: true, value: null });
    await dialog("Back up library").waitFor({ state: "detached" });
  });

  it("left no page errors and no stray files", () => {
    expect(existsSync(join(home, "tambrel-library.db"))).toBe(false);
    expect(errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);
  });
});
