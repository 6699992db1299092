// The settings page against the real program in serve mode: music folders, the library's file tools
// through the scripted dialogs, the organiser with its undo checked on disk, the sound settings sent to
// the player and kept across a restart, the Last.fm login against its stand-in, and About.
import { existsSync, mkdirSync, readFileSync, rmSync, rmdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  copyMany,
  makeLibrary,
  openShell,
  projectVersion,
  recordCalls,
  scanLibrary,
  screenshotPath,
  startBackend,
  startBrowser,
  startLastfmStandin,
  toastShown,
  waitFor,
  type Backend,
  type Browser,
  type LastfmStandin,
} from "./harness";

let backend: Backend;
let browser: Browser;
let lastfm: LastfmStandin;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;
let music: string;

interface Row {
  id: number;
  path: string;
  title: string;
  artist: string;
  album: string;
}

const config = async () => (await backend.ipc<Record<string, any>>("get_config")).value!;
const tracks = async () => (await backend.ipc<Row[]>("all_tracks")).value!;
const card = (title: string) =>
  page.locator(".tb-settings-card", { has: page.locator(".tb-section-title", { hasText: title }) });

async function openSettings() {
  ({ page, errors, calls } = await openShell(browser, backend));
  await page.locator(".tb-nav-item", { hasText: /^Settings/ }).click();
  await card("About").waitFor();
}

/**
 * Subscribes to the program's events and resolves once subscribed (the stream is open), with a promise of
 * the next `name` event after that moment (within 30 s).
 */
async function listenFor(name: string): Promise<{ seen: Promise<void> }> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 30000);
  const res = await fetch(`${backend.base}/events?token=${backend.token}`, { signal: abort.signal });
  const reader = res.body!.getReader();
  const decoder = new TextDecoder();
  const seen = (async () => {
    let buffered = "";
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) throw new Error(`no ${name} event`);
        buffered += decoder.decode(value, { stream: true });
        if (new RegExp(`^event: ${name}$`, "m").test(buffered)) return;
      }
    } finally {
      clearTimeout(timer);
      abort.abort();
    }
  })();
  seen.catch(() => {}); // awaited by the caller; an early failure is not an unhandled one
  return { seen };
}

/** A full-height picture of the page: the window made tall enough for the whole column. */
async function fullShot(name: string) {
  const height = await page.locator(".tb-content-scroll").evaluate((el) => el.scrollHeight + 200);
  await page.setViewportSize({ width: 1440, height: Math.max(900, height) });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath(name) });
  await page.setViewportSize({ width: 1440, height: 900 });
}

beforeAll(async () => {
  lastfm = await startLastfmStandin({
    apiKey: "KEY",
    secret: "SECRET",
    user: "listener",
    password: "pa ss",
    sessionKey: "SESSION-1",
  });
  backend = await startBackend({ env: { TAMBREL_LASTFM_URL: lastfm.url } });
  browser = await startBrowser();
  music = join(backend.data, "music");
  await makeLibrary(music, { albums: 2, perAlbum: 2, seconds: 2, covers: 1 });
  await scanLibrary(backend, 4, music);
  await openSettings();
}, 120000);
afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await lastfm?.stop();
});

describe("the settings page", () => {
  it("lists the music folders, adds one through the folder dialog and removes it", async () => {
    const folders = card("Music folders");
    await folders.locator(".tb-folder-path", { hasText: music }).waitFor();
    expect(await folders.locator(".tb-btn", { hasText: "Rescan library" }).isEnabled()).toBe(true);
    const extra = join(backend.data, "more music");
    mkdirSync(extra);
    await backend.scriptDialogs([[extra]]);
    await folders.locator(".tb-btn", { hasText: "Add folder" }).click();
    await folders.locator(".tb-folder-path", { hasText: extra }).waitFor();
    expect((await config()).music_folders).toEqual([music, extra]);
    await folders.getByRole("button", { name: `Remove ${extra}` }).click();
    // The question whether its tracks go too; the folder holds none.
    await page
      .getByRole("dialog", { name: "Remove music folder" })
      .getByRole("button", { name: "Keep its tracks" })
      .click();
    await waitFor(
      "the folder list",
      async () => (await config()).music_folders,
      (f) => f.length === 1,
    );
    await page.waitForFunction(() => document.querySelectorAll(".tb-folder-row").length === 1);
    // Removing a folder rescans; the next steps want that scan over.
    await page.locator(".tb-btn", { hasText: "Rescan library" }).and(page.locator(":enabled")).waitFor();
  });

  it("imports an M3U playlist and an iTunes library, and backs the database up, through the dialogs", async () => {
    const rows = await tracks();
    const byPath = rows.map((t) => t.path).sort();
    // As another player writes it: a byte-order mark, a Windows path relative to the list's folder, a
    // file URL with escapes, a plain path and one file that is gone.
    mkdirSync(join(backend.data, "lists"));
    const m3u = join(backend.data, "lists", "Road Trip.m3u");
    const windows = "..\\" + byPath[0].slice(backend.data.length + 1).replaceAll("/", "\\");
    writeFileSync(
      m3u,
      `\uFEFF#EXTM3U\r\n#EXTINF:2,x\r\n${windows}\r\nfile://${encodeURI(byPath[1])}\r\n${byPath[2]}\r\nnot-here.flac\r\n`,
    );
    await backend.scriptDialogs([m3u]);
    await card("Library").locator(".tb-btn", { hasText: "Import M3U…" }).click();
    await toastShown(page, "Imported playlist: 3 tracks, 1 skipped");
    await page.screenshot({ path: screenshotPath("import-m3u-toast.png") });
    await page.locator(".tb-nav-playlist-name", { hasText: "Road Trip" }).waitFor();
    const lists = (await backend.ipc<{ id: number; name: string; track_count: number }[]>("list_playlists")).value!;
    const road = lists.find((p) => p.name === "Road Trip")!;
    expect(road.track_count).toBe(3);
    const inRoad = (await backend.ipc<Row[]>("playlist_tracks", { playlistId: road.id })).value!;
    expect(inRoad.map((t) => t.path)).toEqual([byPath[0], byPath[1], byPath[2]]);

    const xml = join(backend.data, "Library.xml");
    const url = (p: string) => `file://${encodeURI(p)}`;
    writeFileSync(
      xml,
      `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Tracks</key><dict>
<key>11</key><dict><key>Track ID</key><integer>11</integer><key>Location</key><string>${url(byPath[3])}</string></dict>
<key>12</key><dict><key>Track ID</key><integer>12</integer><key>Location</key><string>${url(join(music, "gone.flac"))}</string></dict>
</dict>
<key>Playlists</key><array>
<dict><key>Name</key><string>Imported Mix</string><key>Playlist Items</key><array><dict><key>Track ID</key><integer>11</integer></dict></array></dict>
</array>
</dict></plist>
`,
    );
    await backend.scriptDialogs([xml]);
    await card("Library").locator(".tb-btn", { hasText: "Import iTunes XML…" }).click();
    await toastShown(page, "Imported 1 track, 1 playlist (1 skipped)");
    await page.screenshot({ path: screenshotPath("import-itunes-toast.png") });
    await page.locator(".tb-nav-playlist-name", { hasText: "Imported Mix" }).waitFor();
    expect((await tracks()).length).toBe(4);

    const dest = join(backend.data, "backup", "tambrel-library.db");
    mkdirSync(join(backend.data, "backup"));
    await backend.scriptDialogs([dest]);
    await card("Library").locator(".tb-btn", { hasText: "Back up library…" }).click();
    await toastShown(page, `Backup saved to ${dest}`);
    expect(readFileSync(dest).subarray(0, 16).toString("latin1")).toBe("SQLite format 3\0");

    // What each dialog was asked for: its title, filters and proposed name.
    const dialogs = calls.filter((c) => c.cmd.startsWith("plugin:dialog|")).map((c) => [c.cmd, c.args.options]);
    expect(dialogs.slice(-3)).toEqual([
      [
        "plugin:dialog|open",
        { title: "Import playlist", filters: [{ name: "Playlists", extensions: ["m3u", "m3u8"] }] },
      ],
      [
        "plugin:dialog|open",
        { title: "Import iTunes library", filters: [{ name: "iTunes Library", extensions: ["xml"] }] },
      ],
      ["plugin:dialog|save", { title: "Back up library", defaultPath: "tambrel-library.db" }],
    ]);
  });

  it(
    "saves the organiser pattern, and the organiser previews, applies and undoes the moves on disk",
    { timeout: 60000 },
    async () => {
      const library = card("Library");
      const field = library.getByLabel("Organize pattern");
      expect(await field.inputValue()).toBe("%albumartist%/%album%/%track% - %title%");
      // The page sends the text unchanged; the backend refuses an empty pattern and nothing is stored.
      await field.fill("");
      await library.locator(".tb-btn", { hasText: "Save pattern" }).click();
      await toastShown(page, "the organiser pattern is empty", "error");
      expect((await config()).organize.pattern).toBe("%albumartist%/%album%/%track% - %title%");
      await field.fill("%artist%/%album%/%title%");
      await library.locator(".tb-btn", { hasText: "Save pattern" }).click();
      await toastShown(page, "Pattern saved");
      expect((await config()).organize.pattern).toBe("%artist%/%album%/%title%");

      const before = await tracks();
      const target = (t: Row) => join(music, t.artist, t.album, `${t.title}.flac`);
      await library.locator(".tb-btn", { hasText: "Organize files…" }).click();
      const dialog = page.getByRole("dialog", { name: "Organize files" });
      await dialog.waitFor();
      const pattern = dialog.getByLabel("Organize pattern");
      await page.waitForFunction(
        () =>
          (document.querySelector(".tb-organize-dialog .tb-input") as HTMLInputElement)?.value ===
          "%artist%/%album%/%title%",
      );
      expect(await dialog.locator(".tb-btn", { hasText: /^Apply/ }).count()).toBe(0);
      await pattern.press("Enter"); // Enter previews, nothing more
      await dialog.locator(".tb-organize-count", { hasText: "4 files will move · 0 skipped" }).waitFor();
      expect(await dialog.locator("tbody tr").count()).toBe(4);
      for (const t of before) expect(existsSync(t.path)).toBe(true);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath("organize-dialog.png") });

      await dialog.locator(".tb-btn", { hasText: "Apply 4 moves" }).click();
      await toastShown(page, "Moved 4 files — library updated");
      expect(await dialog.count()).toBe(0);
      for (const t of before) {
        expect(existsSync(t.path), t.path).toBe(false);
        expect(existsSync(target(t)), target(t)).toBe(true);
      }
      expect((await tracks()).map((t) => t.path).sort()).toEqual(before.map(target).sort());

      await page
        .locator(".tb-toast--success", { hasText: "Moved 4 files" })
        .locator(".tb-toast-action", { hasText: "Undo" })
        .click();
      await toastShown(page, "Undone — 4 files moved back");
      for (const t of before) {
        expect(existsSync(t.path), t.path).toBe(true);
        expect(existsSync(target(t)), target(t)).toBe(false);
      }
      expect((await tracks()).map((t) => t.path).sort()).toEqual(before.map((t) => t.path).sort());

      // Two tracks of one artist sent to one path: the first of each pair keeps the target and moves, the
      // later one is skipped naming it, and Escape closes the dialog with nothing moved.
      await library.locator(".tb-btn", { hasText: "Organize files…" }).click();
      await dialog.waitFor();
      await pattern.fill("%artist%");
      await dialog.locator(".tb-btn", { hasText: "Preview" }).click();
      await dialog.locator(".tb-organize-count", { hasText: /^2 files will move · 2 skipped$/ }).waitFor();
      const skipped = await dialog.locator(".tb-organize-error").allTextContents();
      expect(skipped).toHaveLength(2);
      const named = skipped.map((text) => Number(/^⚠ conflicts with track (\d+)$/.exec(text)?.[1]));
      for (const id of named) expect(before.map((t) => t.id)).toContain(id);
      expect(new Set(named).size).toBe(2);
      expect(await dialog.locator(".tb-btn", { hasText: "Apply 2 moves" }).isEnabled()).toBe(true);
      await page.keyboard.press("Escape");
      expect(await dialog.count()).toBe(0);
      for (const t of before) expect(existsSync(t.path), t.path).toBe(true);
      expect((await config()).organize.pattern).toBe("%artist%/%album%/%title%");
    },
  );

  it(
    "a run that stops part-way says how many files moved, keeps the dialog open, and its Undo puts them back",
    { timeout: 90000 },
    async () => {
      const before = await tracks();
      const pattern = (await config()).organize.pattern as string;
      const plan = (
        await backend.ipc<{ from: string; to: string; error: string | null }[]>("organize_preview", { pattern })
      ).value!;
      expect(plan.filter((c) => c.error === null)).toHaveLength(4);
      // The run stops at the first move that has a folder of its own (the first move's own does not count):
      // a plain file stands where that folder would be. It is put there, and the watcher's rescan of it is
      // over, before the dialog opens; every source stays in place, so no rescan changes what the run finds.
      const inFolder = (path: string, folder: string) => path.startsWith(folder + sep);
      let stopAt = 0;
      let block = "";
      for (let k = 1; k < plan.length && !block; k++) {
        const leaf = dirname(plan[k].to);
        if (plan.slice(0, k).some((c) => inFolder(c.to, leaf))) continue;
        // The topmost folder of its own that is not there yet; else its own folder, which the earlier runs'
        // undo left behind empty.
        const parts = relative(music, leaf).split(sep);
        for (let i = 1; i <= parts.length && !block; i++) {
          const folder = join(music, ...parts.slice(0, i));
          if (!plan.slice(0, k).some((c) => inFolder(c.to, folder)) && !existsSync(folder)) block = folder;
        }
        block ||= leaf;
        stopAt = k;
      }
      expect(block, `a folder of a later move's own in ${JSON.stringify(plan.map((c) => c.to))}`).not.toBe("");
      const movedText = `${stopAt} file${stopAt === 1 ? "" : "s"} moved`;
      const dialog = page.getByRole("dialog", { name: "Organize files" });
      const stopped = new RegExp(`^${movedText} before the organiser stopped: .+`);
      const failure = page.locator(".tb-toast--error", { hasText: stopped });
      const undoOnToast = failure.locator(".tb-toast-action", { hasText: "Undo" });
      const scanned = async (change: () => unknown) => {
        const done = await listenFor("scan://done");
        await change();
        return done.seen;
      };
      /** Stops a run at the blocked move; resolves with the watcher's rescan of the moves made. */
      const stopPartWay = async () => {
        await card("Library").locator(".tb-btn", { hasText: "Organize files…" }).click();
        await dialog.locator(".tb-btn", { hasText: "Preview" }).click();
        const rescan = await scanned(() => dialog.locator(".tb-btn", { hasText: "Apply 4 moves" }).click());
        await failure.waitFor();
        return rescan;
      };
      const movedAndBack = (moved: boolean) => {
        for (const c of plan.slice(0, stopAt)) {
          expect(existsSync(c.from), c.from).toBe(!moved);
          expect(existsSync(c.to), c.to).toBe(moved);
        }
      };
      try {
        await scanned(() => {
          mkdirSync(dirname(block), { recursive: true });
          if (existsSync(block)) rmdirSync(block);
          writeFileSync(block, "");
        });
        const rescanOfMoves = await stopPartWay();
        movedAndBack(true);
        // An undo beside the watcher's rescan of the moves would be refused: the pointer on the toast holds
        // it while that rescan runs, and Undo is pressed after.
        await failure.hover();
        await rescanOfMoves;
        const rescanOfUndo = await scanned(() => undoOnToast.click());
        await toastShown(page, `Undone — ${movedText} back`);
        movedAndBack(false);
        expect((await tracks()).map((t) => t.path).sort()).toEqual(before.map((t) => t.path).sort());
        expect(await dialog.count()).toBe(1);
        await page.keyboard.press("Escape");

        // Again for the picture, the dialog open under the toast, once the watcher's rescan of the moves
        // back is over (a run beside it would be refused); the command undoes this one.
        await rescanOfUndo;
        await stopPartWay();
        // The whole cause reads, over as many lines as it needs, and the Undo waits: 5 s later by the
        // page's clock it is still there, the pointer nowhere near it.
        await page.mouse.move(5, 5);
        const shownAt = await page.evaluate(() => performance.now());
        const msg = failure.locator(".tb-toast-msg");
        const shape = await msg.evaluate((m) => {
          const box = m.getBoundingClientRect();
          const toastBox = m.closest(".tb-toast")!.getBoundingClientRect();
          return {
            lines: Math.round(box.height / parseFloat(getComputedStyle(m).lineHeight)),
            hidden: m.scrollWidth > m.clientWidth || m.scrollHeight > m.clientHeight,
            inside: box.left >= toastBox.left && box.right <= toastBox.right && box.right <= window.innerWidth,
          };
        });
        expect(shape.lines).toBeGreaterThanOrEqual(2);
        expect(shape.hidden).toBe(false);
        expect(shape.inside).toBe(true);
        expect(await msg.textContent()).toMatch(stopped);
        await page.waitForFunction((t) => performance.now() - t >= 5000, shownAt, { polling: 200, timeout: 15000 });
        expect(await undoOnToast.count()).toBe(1);
        await page.screenshot({ path: screenshotPath("organize-stopped.png") });
        const undone = await waitFor(
          "the undo",
          () => backend.ipc<number>("organize_undo"),
          (r) => r.ok,
        );
        expect(undone.value).toBe(stopAt);
        movedAndBack(false);
        await page.keyboard.press("Escape");
        expect(await dialog.count()).toBe(0);
      } finally {
        // Whatever failed, the next tests find no dialog over the page and the folder free.
        if ((await dialog.count()) > 0) await page.keyboard.press("Escape");
        if (block && existsSync(block) && statSync(block).isFile()) rmSync(block);
      }
    },
  );

  it(
    "sends presets, bands, the preamp and ReplayGain to the player, and only the last of two quick presets",
    { timeout: 60000 },
    async () => {
      const sound = card("Sound");
      const preset = sound.getByLabel("EQ preset");
      const eqCalls = () => calls.filter((c) => c.cmd === "player_set_eq").map((c) => c.args.bands as number[]);
      const near = (a: number[], b: number[]) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) < 0.01);
      const storedEq = async () => (await config()).playback.eq_bands as number[];
      expect(await preset.inputValue()).toBe("Flat");
      // The presets alone: no blank entry, no "Custom" while a preset holds.
      expect(await preset.locator("option").allTextContents()).toEqual([
        "Flat",
        "Bass Boost",
        "Treble Boost",
        "Vocal",
        "Electronic",
        "Rock",
      ]);
      expect(await sound.locator(".tb-settings-value").textContent()).toBe("0 dB");

      await preset.selectOption("Bass Boost");
      await waitFor("the stored gains", storedEq, (b) => near(b, [5, 2.5, 0, 0, 0]));
      await page.waitForFunction(
        () => (document.querySelector("[aria-label='60 Hz gain']") as HTMLInputElement).value === "5",
      );
      expect(await sound.locator(".tb-eq-value").allTextContents()).toEqual([
        "+5 dB",
        "+2.5 dB",
        "0 dB",
        "0 dB",
        "0 dB",
      ]);

      // One band moved: the selector reads "Custom" at once, and the gains go out once it rests.
      await sound.getByLabel("12 kHz gain").focus();
      await page.keyboard.press("ArrowUp");
      expect(await preset.inputValue()).toBe("Custom");
      expect(await preset.evaluate((s) => (s as HTMLSelectElement).selectedOptions[0]?.textContent)).toBe("Custom");
      await waitFor("the stored gains", storedEq, (b) => near(b, [5, 2.5, 0, 0, 0.5]));
      expect(near(eqCalls().at(-1)!, [5, 2.5, 0, 0, 0.5])).toBe(true);

      // Two presets within one task (well inside 150 ms): only the second is sent.
      const mark = eqCalls().length;
      await page.evaluate(() => {
        const select = document.querySelector("select[aria-label='EQ preset']") as HTMLSelectElement;
        for (const name of ["Rock", "Vocal"]) {
          select.value = name;
          select.dispatchEvent(new Event("change", { bubbles: true }));
        }
      });
      await waitFor("the stored gains", storedEq, (b) => near(b, [0, -1, 1, 3, 1]));
      expect(eqCalls().slice(mark)).toEqual([[0, -1, 1, 3, 1]]);
      // The page's own reading of the stored gains may still be on its way.
      await page.waitForFunction(
        () => (document.querySelector("select[aria-label='EQ preset']") as HTMLSelectElement).value === "Vocal",
      );

      const preamp = sound.getByLabel("ReplayGain preamp");
      // The slider shows the stored value only: each step waits for the one before to be read back.
      await preamp.focus();
      for (const shown of ["+0.5 dB", "+1 dB", "+1.5 dB"]) {
        await page.keyboard.press("ArrowRight");
        await sound.locator(".tb-settings-value", { hasText: shown }).waitFor();
      }
      expect((await config()).playback.replaygain_preamp_db).toBe(1.5);

      const rg = sound.getByLabel("Normalize volume across tracks");
      expect(await rg.isChecked()).toBe(false);
      await rg.click();
      await waitFor(
        "ReplayGain",
        async () => (await config()).playback.replaygain_enabled,
        (on) => on === true,
      );
      await page.waitForFunction(
        () => (document.querySelector(".tb-chat-autoshare input") as HTMLInputElement).checked,
      );
      await fullShot("settings.png");
    },
  );

  it("keeps the sound settings across a restart of the program", { timeout: 60000 }, async () => {
    await page.close();
    await backend.restart();
    await openSettings();
    const sound = card("Sound");
    await page.waitForFunction(
      () => (document.querySelector("select[aria-label='EQ preset']") as HTMLSelectElement).value === "Vocal",
    );
    expect(await sound.locator(".tb-eq-value").allTextContents()).toEqual(["0 dB", "-1 dB", "+1 dB", "+3 dB", "+1 dB"]);
    expect(await sound.locator(".tb-settings-value").textContent()).toBe("+1.5 dB");
    expect(await sound.getByLabel("Normalize volume across tracks").isChecked()).toBe(true);
  });

  it("saves the Last.fm key, connects against the stand-in and disconnects", async () => {
    const fm = card("Last.fm");
    const pill = fm.locator(".tb-slsk-pill");
    expect(await pill.textContent()).toBe("Not configured");
    // Connecting before a key is saved: the card points at its own fields, not at the settings page.
    await fm.getByLabel("Last.fm username").fill("listener");
    await fm.getByLabel("Last.fm password").fill("pa ss");
    await fm.locator(".tb-btn", { hasText: "Connect" }).click();
    await toastShown(page, "set your last.fm API key above and save it first", "error");
    await fm.getByLabel("Last.fm password").fill("");
    const save = fm.locator(".tb-btn", { hasText: "Save key" });
    const secret = fm.getByLabel("API secret");
    expect(await secret.getAttribute("type")).toBe("password");
    expect(await fm.getByLabel("Last.fm password").getAttribute("type")).toBe("password");
    await fm.getByLabel("API key").fill(" KEY ");
    expect(await save.isDisabled()).toBe(true);
    await secret.fill("   ");
    expect(await save.isDisabled()).toBe(true);
    await secret.fill("SECRET");
    await save.click();
    await toastShown(page, "API credentials saved");
    expect((await config()).lastfm.api_key).toBe("KEY");

    const connect = fm.locator(".tb-btn", { hasText: "Connect" });
    await fm.getByLabel("Last.fm username").fill(" listener ");
    expect(await connect.isDisabled()).toBe(true);
    await fm.getByLabel("Last.fm password").fill("pa ss");
    await connect.click();
    await toastShown(page, "Connected to Last.fm");
    await fm.locator(".tb-slsk-pill--on", { hasText: "Connected as listener" }).waitFor();
    expect(await fm.getByLabel("Last.fm password").inputValue()).toBe("");
    expect(
      (await lastfm.bodies()).some(
        (b) => b.includes("method=auth.getMobileSession") && b.includes("username=listener"),
      ),
    ).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await fm.screenshot({ path: screenshotPath("settings-lastfm.png") });

    await fm.locator(".tb-btn", { hasText: "Disconnect" }).click();
    await toastShown(page, "Disconnected from Last.fm", "info");
    await fm.locator(".tb-slsk-pill--off", { hasText: "Not connected" }).waitFor();
  });

  it("sets the player's volume from the Playback card, and the player bar shows it", async () => {
    const playback = card("Playback");
    const slider = playback.getByLabel("Default volume");
    expect(await slider.inputValue()).toBe("100");
    await slider.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowLeft");
    await playback.locator(".tb-settings-value", { hasText: /^95%$/ }).waitFor();
    await page.locator(".tb-vol-pct", { hasText: /^95%$/ }).waitFor();
    await page.locator(".tb-playerbar-right .tb-icon-btn[aria-label=Mute]").click();
    await playback.locator(".tb-settings-value", { hasText: /^0%$/ }).waitFor();
    await page.locator(".tb-playerbar-right .tb-icon-btn[aria-label=Unmute]").click();
    await playback.locator(".tb-settings-value", { hasText: /^95%$/ }).waitFor();
  });

  it("shows the program's version and the Soulseek client's state in About", async () => {
    const about = card("About");
    await about.locator("dd", { hasText: `v${projectVersion()} · library rev ` }).waitFor();
    expect(await about.locator("dd").allTextContents()).toEqual([
      expect.stringMatching(new RegExp(`^v${projectVersion().replace(/\./g, "\\.")} · library rev \\d+$`)),
      "not running",
      "offline",
    ]);
  });

  it(
    "lists only the first 300 planned moves of a larger library, while the counts cover them all",
    { timeout: 90000 },
    async () => {
      await copyMany(join(music, "bulk"), 300);
      await scanLibrary(backend, 304);
      await card("Library").locator(".tb-btn", { hasText: "Organize files…" }).click();
      const dialog = page.getByRole("dialog", { name: "Organize files" });
      await page.waitForFunction(
        () =>
          (document.querySelector(".tb-organize-dialog .tb-input") as HTMLInputElement)?.value ===
          "%artist%/%album%/%title%",
      );
      await dialog.locator(".tb-btn", { hasText: "Preview" }).click();
      // The copies share their tags, so they all claim one path: the first keeps it and moves with the four
      // tagged tracks, the other copies are skipped.
      await dialog.locator(".tb-organize-count", { hasText: /^5 files will move · 299 skipped$/ }).waitFor();
      expect(await dialog.locator("tbody tr").count()).toBe(300);
      await dialog.locator(".tb-btn", { hasText: "Cancel" }).click();
      expect(await dialog.count()).toBe(0);
    },
  );

  it("logged no page errors", () => {
    expect(errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);
  });
});
