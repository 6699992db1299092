// The playlist pages, the smart-playlist editor, library health and duplicates against the real program
// in serve mode, over a generated library with known gaps in its tags and one pair of duplicate copies.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  generate,
  makeLibrary,
  metadata,
  openShell,
  recordCalls,
  scanLibrary,
  screenshotPath,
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
let music: string;

interface Row {
  id: number;
  path: string;
  title: string;
  artist: string | null;
  duration_ms: number;
}

/** A tone (one second unless told) with exactly the tags given (a tag left out is absent from the file). */
async function tone(file: string, tags: Record<string, string>, mp3 = false, seconds = 1) {
  const codec = mp3 ? ["-c:a", "libmp3lame", "-b:a", "128k"] : ["-c:a", "flac"];
  await generate(`sine=f=440:r=44100:d=${seconds}`, [...metadata(tags), ...codec], file);
}

const tracks = async () => (await backend.ipc<Row[]>("all_tracks")).value!;
const ipcOk = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
  const r = await backend.ipc<T>(cmd, args);
  expect(r.ok, `${cmd}: ${r.error}`).toBe(true);
  return r.value as T;
};
const go = (route: Record<string, unknown>) =>
  page.evaluate((detail) => window.dispatchEvent(new CustomEvent("tb:navigate", { detail })), route);
// The shared track list's rows and title cells, in its current markup and in its table form.
const ROW = ".tb-tracklist-row, .tb-track-table:not(.tb-dupe-table) tbody .tb-track-row";
const TITLE = ".tb-tracklist-title, .tb-track-title-cell";
const rowTitles = () => page.locator(ROW).locator(TITLE).allTextContents();
const rowCount = (n: number) =>
  page.waitForFunction(([sel, k]) => document.querySelectorAll(sel).length === k, [ROW, n] as const);
const twin = {
  title: "Twin",
  artist: "The Twins",
  album: "Pair",
  album_artist: "The Twins",
  genre: "Duo",
  date: "2010",
};

let scans = 0;
async function scan() {
  scans += 1;
  await ipcOk("scan_library");
  await page.waitForFunction(
    (n) =>
      ((window as unknown as { __toasts: string[] }).__toasts ?? []).filter((t) => t.includes("Scan finished"))
        .length >= n,
    scans,
    { timeout: 30000 },
  );
}

let mix: Row[];

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
  music = join(backend.data, "music");
  await makeLibrary(music, { albums: 3, perAlbum: 3, seconds: 2, covers: 3 });
  const odd = join(music, "odd");
  mkdirSync(odd);
  // Five tracks without a genre and three without a year: the genre group is larger though its check
  // comes later. None of these has a picture. The genre-less ones last 1:05, 1:12, … 1:33.
  for (let i = 0; i < 5; i++)
    await tone(
      join(odd, `g${i}.flac`),
      {
        title: `No Genre ${i}`,
        artist: "Gap",
        album: "Gaps",
        album_artist: "Gap",
        date: "2000",
      },
      false,
      65 + 7 * i,
    );
  for (let i = 0; i < 3; i++)
    await tone(join(odd, `y${i}.flac`), {
      title: `No Year ${i}`,
      artist: "Gap",
      album: "Gaps",
      album_artist: "Gap",
      genre: "Ambient",
    });
  mkdirSync(join(music, "dupes"));
  await tone(join(music, "dupes", "a.flac"), twin);
  await tone(join(music, "dupes", "c.mp3"), twin, true);
  await scanLibrary(backend, 19, music);

  // A plain playlist of three tracks of the first album, in track order.
  const all = await tracks();
  mix = ["000-1.flac", "000-2.flac", "000-3.flac"].map((f) => all.find((t) => t.path === join(music, f))!);
  const id = await ipcOk<number>("create_playlist", { name: "Mix" });
  for (const t of mix) await ipcOk("append_to_playlist", { playlistId: id, trackId: t.id });

  ({ page, errors, calls } = await openShell(browser, backend));
}, 120000);
afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("smart playlists", () => {
  it("refuses a save without a name or without a rule, and changes the operator with the field", async () => {
    await go({ name: "playlists" });
    await page.locator(".tb-artist-tile", { hasText: "Mix" }).waitFor();
    await page.locator(".tb-playlists-toolbar .tb-btn", { hasText: "New smart playlist" }).click();
    const dialog = page.getByRole("dialog", { name: "Smart playlist" });
    expect(await dialog.locator(".tb-dialog-title").textContent()).toBe("New smart playlist");
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).placeholder)).toBe("Playlist name");
    const field = dialog.getByLabel("Rule field");
    const op = dialog.getByLabel("Rule operator");
    // The operators are stored as codes and shown in words.
    for (const [label, first, ops, words] of [
      ["Year", "gt", ["gt", "lt", "equals"], ["is more than", "is less than", "is"]],
      ["Loved", "equals", ["equals"], ["is"]],
      ["Genre", "contains", ["contains", "equals"], ["contains", "is"]],
      ["Artist", "contains", ["contains", "equals"], ["contains", "is"]],
      ["Date added", "gt", ["gt", "lt"], ["is after", "is before"]],
    ] as const) {
      await field.selectOption({ label });
      expect(await op.inputValue()).toBe(first);
      expect(await op.locator("option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value))).toEqual(
        ops,
      );
      expect(await op.locator("option").allTextContents()).toEqual(words);
    }
    await field.selectOption({ label: "Artist" });
    expect(await dialog.getByLabel("Rule value").getAttribute("placeholder")).toBe("value");

    const save = dialog.locator(".tb-btn", { hasText: "Save playlist" });
    await dialog.getByLabel("Playlist name").fill("   ");
    await save.click();
    await toastShown(page, "Give the playlist a name", "error");
    await dialog.getByLabel("Playlist name").fill("Embers only");
    await dialog.getByLabel("Rule value").fill("  ");
    await save.click();
    await toastShown(page, "Add at least one rule", "error");
    expect(calls.filter((c) => c.cmd === "create_smart_playlist")).toEqual([]);

    // A value the backend cannot read fails the save: its text shows, and the editor keeps what was typed.
    await field.selectOption({ label: "Last played" });
    await op.selectOption("lt");
    expect(await dialog.getByLabel("Rule value").getAttribute("placeholder")).toBe("e.g. 30d (last 30 days) or a date");
    await dialog.getByLabel("Rule value").fill("yesterday");
    await save.click();
    await toastShown(
      page,
      'rule 1 (last_played): cannot read "yesterday" as a count of days such as 30d, a date such as 2024-01-01 or a number of seconds',
      "error",
    );
    expect(await dialog.getByLabel("Rule value").inputValue()).toBe("yesterday");
    expect(await dialog.getByLabel("Playlist name").inputValue()).toBe("Embers only");
    expect(await dialog.getByLabel("Rule operator").inputValue()).toBe("lt");
    expect(await save.isEnabled()).toBe(true);
    expect((await backend.ipc<unknown[]>("list_playlists")).value!.length).toBe(1);
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
  });

  it("saves exactly the rules text written and the playlist shows the matching tracks", async () => {
    const mark = calls.length;
    await page.locator(".tb-playlists-toolbar .tb-btn", { hasText: "New smart playlist" }).click();
    const dialog = page.getByRole("dialog", { name: "Smart playlist" });
    await dialog.getByLabel("Playlist name").fill("  Embers only ");
    await dialog.getByLabel("Rule field").selectOption({ label: "Artist" });
    await dialog.getByLabel("Rule operator").selectOption("equals");
    await dialog.getByLabel("Rule value").fill("The Embers");
    await dialog.locator(".tb-btn", { hasText: "Add rule" }).click(); // left blank: not sent
    expect(await dialog.locator(".tb-rule-row").count()).toBe(2);
    await dialog.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("smart-playlist-editor.png") });
    await dialog.locator(".tb-btn", { hasText: "Save playlist" }).click();
    await toastShown(page, "Smart playlist created");
    const sent = calls.slice(mark).filter((c) => c.cmd === "create_smart_playlist");
    expect(sent.map((c) => c.args)).toEqual([
      {
        name: "Embers only",
        rulesJson: '{"match":"all","rules":[{"field":"artist","op":"equals","value":"The Embers"}]}',
      },
    ]);
    // The editor closes once the playlists have been read again, a backend call after the toast.
    await dialog.waitFor({ state: "detached" });

    const tile = page.locator(".tb-artist-tile", { hasText: "Embers only" });
    // A smart playlist stores no tracks: no count is known until its page lists what its rules give.
    expect(await tile.locator(".tb-artist-tile-meta").textContent()).toBe("Smart playlist");
    const entry = page.locator(".tb-nav-playlist", { hasText: "Embers only" });
    expect(await entry.locator(".tb-nav-playlist-count").count()).toBe(0);
    expect(
      await page.locator(".tb-nav-playlist", { hasText: "Mix" }).locator(".tb-nav-playlist-count").textContent(),
    ).toBe("3");
    expect(await tile.locator(".tb-smart-badge").count()).toBe(1);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("playlists.png") });
    await tile.click();
    await page.locator(".tb-hero-title", { hasText: "Embers only" }).waitFor();
    await rowCount(3);
    expect(await page.locator(".tb-hero-meta").textContent()).toBe("3 tracks");
    const expected = (await tracks())
      .filter((t) => t.artist === "The Embers")
      .map((t) => t.title)
      .sort();
    expect((await rowTitles()).map((t) => t.split(" · ")[0]).sort()).toEqual(expected);
    // A row's buttons are drawn under the pointer: with it there, a smart playlist still has no moves.
    await page.locator(ROW).first().hover();
    await page.locator(ROW).first().getByLabel("Track menu").waitFor();
    expect(await page.locator(ROW).getByLabel("Move up").count()).toBe(0);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("smart-playlist.png") });
  });

  it("opens the editor with the stored rules and saves the match and untrimmed values back", async () => {
    await page.locator(".tb-hero-actions .tb-btn", { hasText: "Edit rules" }).click();
    const dialog = page.getByRole("dialog", { name: "Smart playlist" });
    expect(await dialog.locator(".tb-dialog-title").textContent()).toBe("Edit smart playlist");
    expect(await dialog.getByLabel("Playlist name").inputValue()).toBe("Embers only");
    expect(await dialog.getByLabel("Match").inputValue()).toBe("all");
    expect(await dialog.locator(".tb-rule-row").count()).toBe(1);
    expect(await dialog.getByLabel("Rule field").inputValue()).toBe("artist");
    expect(await dialog.getByLabel("Rule operator").inputValue()).toBe("equals");
    await dialog.getByLabel("Match").selectOption("any");
    await dialog.getByLabel("Rule value").fill(" The Orbits ");
    await dialog.getByLabel("Rule value").press("Enter"); // Enter in a value saves
    await toastShown(page, "Smart playlist updated");
    const id = (await backend.ipc<{ id: number; name: string }[]>("list_playlists")).value!.find(
      (p) => p.name === "Embers only",
    )!.id;
    expect(calls.filter((c) => c.cmd === "update_smart_playlist").map((c) => c.args)).toEqual([
      {
        id,
        name: "Embers only",
        rulesJson: '{"match":"any","rules":[{"field":"artist","op":"equals","value":" The Orbits "}]}',
      },
    ]);
    // Opened again, it shows what was stored: the match "any" and the value with its spaces.
    await page.waitForFunction(() => !document.querySelector("[role=dialog]"));
    await page.locator(".tb-hero-actions .tb-btn", { hasText: "Edit rules" }).click();
    expect(await dialog.getByLabel("Match").inputValue()).toBe("any");
    expect(await dialog.getByLabel("Rule value").inputValue()).toBe(" The Orbits ");
    await dialog.locator(".tb-btn", { hasText: "Cancel" }).click();
    expect(await dialog.count()).toBe(0);
  });
});

describe("a plain playlist", () => {
  it("moves and removes rows", async () => {
    await page.locator(".tb-nav-playlist-name", { hasText: /^Mix$/ }).click();
    await page.locator(".tb-hero-title", { hasText: "Mix" }).waitFor();
    await rowCount(3);
    const rows = page.locator(ROW);
    // A row's buttons are drawn while the pointer is over it.
    const under = async (i: number) => {
      await rows.nth(i).hover();
      return rows.nth(i);
    };
    expect(await (await under(0)).getByLabel("Move up").isDisabled()).toBe(true);
    expect(await (await under(2)).getByLabel("Move down").isDisabled()).toBe(true);
    expect(await (await under(1)).getByLabel("Move down").isEnabled()).toBe(true);
    expect(await rows.nth(0).getByLabel("Move up").count()).toBe(0);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("playlist.png") });

    await (await under(1)).getByLabel("Move up").click();
    const order = async () => (await ipcOk<Row[]>("playlist_tracks", { playlistId: await mixId() })).map((t) => t.id);
    await waitFor("the moved order", order, (ids) => ids.join() === [mix[1].id, mix[0].id, mix[2].id].join());
    expect(calls.filter((c) => c.cmd === "move_in_playlist").map((c) => [c.args.from, c.args.to])).toEqual([[1, 0]]);
    await page.waitForFunction(([sel, t]) => document.querySelector(sel)?.textContent?.startsWith(t), [
      `:is(${ROW}) :is(${TITLE})`,
      mix[1].title,
    ] as const);

    await (await under(2)).getByLabel("Remove from playlist").click();
    await toastShown(page, "Removed from playlist");
    await rowCount(2);
    await page.locator(".tb-hero-meta", { hasText: "2 tracks" }).waitFor();
    expect(await order()).toEqual([mix[1].id, mix[0].id]);
  });

  it("renames, ignoring a blank name and Escape", async () => {
    const start = async () => {
      await page.locator(".tb-hero-actions .tb-btn", { hasText: "Rename" }).click();
      const f = page.locator(".tb-rename-row .tb-input");
      expect(await f.evaluate((el) => el === document.activeElement)).toBe(true);
      return f;
    };
    let field = await start();
    expect(await field.inputValue()).toBe("Mix");
    await field.fill("   ");
    await field.press("Enter");
    await page.locator(".tb-hero-title", { hasText: "Mix" }).waitFor();
    field = await start();
    await field.fill("Something else");
    await field.press("Escape");
    await page.locator(".tb-hero-title", { hasText: "Mix" }).waitFor();
    expect(calls.filter((c) => c.cmd === "rename_playlist")).toEqual([]);

    field = await start();
    await field.fill("  Night Mix ");
    await page.locator(".tb-rename-row .tb-btn", { hasText: "Save" }).click();
    await toastShown(page, "Playlist renamed");
    await page.locator(".tb-hero-title", { hasText: "Night Mix" }).waitFor();
    await page.locator(".tb-nav-playlist-name", { hasText: "Night Mix" }).waitFor();
    expect(calls.filter((c) => c.cmd === "rename_playlist").map((c) => c.args.name)).toEqual(["Night Mix"]);
  });

  it("exports through the save dialog to the file on disk", async () => {
    const dest = join(backend.data, "exported.m3u8");
    await backend.scriptDialogs([dest]);
    await page.locator(".tb-hero-actions .tb-btn", { hasText: "Export" }).click();
    await toastShown(page, `Exported 2 tracks to ${dest}`);
    const list = await ipcOk<Row[]>("playlist_tracks", { playlistId: await mixId() });
    const m3u =
      [
        "#EXTM3U",
        ...list.flatMap((t) => [`#EXTINF:${Math.round(t.duration_ms / 1000)},${t.artist} - ${t.title}`, t.path]),
      ].join("\n") + "\n";
    expect(readFileSync(dest, "utf8")).toBe(m3u);
    expect(calls.filter((c) => c.cmd === "plugin:dialog|save").at(-1)!.args.options).toEqual({
      title: "Export playlist",
      defaultPath: "Night Mix.m3u8",
      filters: [{ name: "M3U playlist", extensions: ["m3u8", "m3u"] }],
    });
  });

  it("plays from the first track, and from a row", async () => {
    expect(process.env.TB_PULSE, "needs the PulseAudio server of scripts/test-env").toBeTruthy();
    const queue = async () => await ipcOk<{ queue: { id: number }[]; index: number | null }>("get_player_state");
    await page.locator(".tb-hero-play").click();
    await waitFor(
      "the queue",
      queue,
      (s) => s.queue.map((q) => q.id).join() === [mix[1].id, mix[0].id].join() && s.index === 0,
    );
    // The playing track's row is marked, as on every track list.
    const marked = () => page.locator(`:is(${ROW}).is-current`);
    await page.waitForFunction((sel) => document.querySelector(sel)?.matches(".is-current"), `:is(${ROW})`);
    expect(await marked().count()).toBe(1);
    await page.locator(ROW).nth(1).click();
    await page.locator(ROW).nth(1).dblclick();
    await waitFor("the queue", queue, (s) => s.index === 1);
    await page.waitForFunction(
      (sel) => document.querySelectorAll(sel)[1]?.matches(".is-current") === true,
      `:is(${ROW})`,
    );
    expect(await marked().count()).toBe(1);
    await page.mouse.move(5, 5); // the marked row without the pointer's own highlight
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("playlist-playing.png") });
    await ipcOk("player_stop");
  });

  it("counts what the row menu and the bulk bar add, on its page and in the sidebar, without a reload", async () => {
    const count = page
      .locator(".tb-nav-playlist")
      .filter({ has: page.locator(".tb-nav-playlist-name", { hasText: /^Night Mix$/ }) })
      .locator(".tb-nav-playlist-count");
    const counted = (n: number) =>
      page.waitForFunction(
        ([t]) =>
          [...document.querySelectorAll(".tb-nav-playlist")].some(
            (e) =>
              e.querySelector(".tb-nav-playlist-name")?.textContent === "Night Mix" &&
              e.querySelector(".tb-nav-playlist-count")?.textContent === t,
          ),
        [String(n)] as const,
      );
    expect(await count.textContent()).toBe("2");
    const addFromMenu = async (row: ReturnType<Page["locator"]>) => {
      await row.click({ button: "right", position: { x: 300, y: 12 } });
      const menu = page.locator(".tb-track-menu");
      await menu.locator(".tb-menu-item", { hasText: "Add to playlist" }).click();
      await menu.locator(".tb-track-menu-playlists .tb-menu-item", { hasText: /^Night Mix$/ }).click();
      await toastShown(page, "Added to Night Mix");
    };
    const reloads = () => calls.filter((c) => c.cmd === "get_config").length;
    const before = reloads();

    // From the songs page: one track by the row menu, then two by the bulk bar.
    await go({ name: "songs" });
    await page.locator(ROW).nth(7).waitFor();
    await addFromMenu(page.locator(ROW).nth(5));
    await counted(3);
    const box = (i: number) => page.locator(".tb-track-row .tb-row-select").nth(i);
    await box(6).click();
    await box(7).click();
    await page.locator(".tb-bulkbar button", { hasText: "Add to playlist" }).click();
    await page.locator(".tb-bulkbar-menu .tb-menu-item", { hasText: /^Night Mix$/ }).click();
    await toastShown(page, "2 tracks added to playlist");
    await counted(5);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("playlist-counts-sidebar.png") });

    // The playlist's page shows the count and the tracks as they are now.
    await page.locator(".tb-nav-playlist-name", { hasText: /^Night Mix$/ }).click();
    await page.locator(".tb-hero-meta", { hasText: "5 tracks" }).waitFor();
    await rowCount(5);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("playlist-counts-page.png") });
    expect(reloads()).toBe(before);
    const listed = await ipcOk<Row[]>("playlist_tracks", { playlistId: await mixId() });
    expect(listed.length).toBe(5);
  });

  it("is the only playlist the row menu and the bulk bar offer; the add commands refuse the smart one", async () => {
    const lists = await ipcOk<{ id: number; name: string; is_smart: boolean; track_count: number }[]>("list_playlists");
    expect(lists.map((p) => [p.name, p.is_smart])).toEqual([
      ["Embers only", true],
      ["Night Mix", false],
    ]);
    await go({ name: "songs" });
    await page.locator(ROW).nth(3).waitFor();
    const row = page.locator(ROW).nth(2);
    await row.click({ button: "right", position: { x: 300, y: 12 } });
    const menu = page.locator(".tb-track-menu");
    await menu.locator(".tb-menu-item", { hasText: "Add to playlist" }).click();
    const offered = menu.locator(".tb-track-menu-playlists .tb-menu-item");
    await offered.first().waitFor();
    expect(await offered.allTextContents()).toEqual(["Night Mix"]);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("track-menu-plain-playlists.png") });
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    await page.locator(".tb-track-row .tb-row-select").nth(2).click();
    await page.locator(".tb-bulkbar button", { hasText: "Add to playlist" }).click();
    const bulkMenu = page.locator(".tb-bulkbar-menu");
    await bulkMenu.locator(".tb-menu-item").first().waitFor();
    expect(await bulkMenu.locator(".tb-menu-item").allTextContents()).toEqual(["Night Mix"]);
    expect(await bulkMenu.locator(".tb-menu-note").count()).toBe(0);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("bulkbar-plain-playlists.png") });
    await page.getByLabel("Clear selection").click();

    // Asked directly, both add commands refuse the smart playlist and store nothing for it.
    const smart = lists.find((p) => p.is_smart)!;
    const trackId = (await tracks())[0].id;
    const refusal = '"Embers only" is a smart playlist: its rules decide its tracks';
    expect(await backend.ipc("append_to_playlist", { playlistId: smart.id, trackId })).toEqual({
      ok: false,
      error: refusal,
    });
    expect(await backend.ipc("bulk_add_to_playlist", { playlistId: smart.id, trackIds: [trackId] })).toEqual({
      ok: false,
      error: refusal,
    });
    const after = await ipcOk<{ id: number; track_count: number }[]>("list_playlists");
    expect(after.find((p) => p.id === smart.id)!.track_count).toBe(0);
    // Back on the playlist's page, where the next step deletes it.
    await page.locator(".tb-nav-playlist-name", { hasText: /^Night Mix$/ }).click();
    await page.locator(".tb-hero-title", { hasText: "Night Mix" }).waitFor();
  });

  it("is deleted once the question is answered, leaving the sidebar and showing the home page", async () => {
    await page.locator(".tb-hero-actions .tb-btn", { hasText: "Delete" }).click();
    const ask = page.getByRole("dialog", { name: "Delete playlist" });
    await ask.locator(".tb-btn-primary", { hasText: "Delete playlist" }).click();
    await toastShown(page, "Playlist deleted");
    await page.locator(".tb-shell[data-route=home]").waitFor();
    await page.waitForFunction(
      () => ![...document.querySelectorAll(".tb-nav-playlist-name")].some((e) => e.textContent === "Night Mix"),
    );
    expect((await backend.ipc<{ name: string }[]>("list_playlists")).value!.map((p) => p.name)).toEqual([
      "Embers only",
    ]);
  });
});

describe("with only a smart playlist left", () => {
  it("the row menu and the bulk bar offer no playlist, and say so", async () => {
    await go({ name: "songs" });
    await page.locator(ROW).nth(3).waitFor();
    await page
      .locator(ROW)
      .nth(1)
      .click({ button: "right", position: { x: 300, y: 12 } });
    const menu = page.locator(".tb-track-menu");
    await menu.locator(".tb-menu-item", { hasText: "Add to playlist" }).click();
    const list = menu.locator(".tb-track-menu-playlists");
    await list.locator(".tb-menu-note", { hasText: "No plain playlists yet." }).waitFor();
    expect(await list.locator(".tb-menu-item").count()).toBe(0);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("track-menu-only-smart.png") });
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    await page.locator(".tb-track-row .tb-row-select").nth(1).click();
    await page.locator(".tb-bulkbar button", { hasText: "Add to playlist" }).click();
    const bulkMenu = page.locator(".tb-bulkbar-menu");
    await bulkMenu.locator(".tb-menu-note", { hasText: "No plain playlists yet." }).waitFor();
    expect(await bulkMenu.locator(".tb-menu-item").count()).toBe(0);
    await page.getByLabel("Clear selection").click();
  });
});

let mixIdValue: number | undefined;
async function mixId(): Promise<number> {
  if (mixIdValue === undefined) {
    const lists = (await backend.ipc<{ id: number; name: string; is_smart: boolean }[]>("list_playlists")).value!;
    mixIdValue = lists.find((p) => !p.is_smart)!.id;
  }
  return mixIdValue;
}

describe("library health", () => {
  it("shows each flagged track's own duration, rating and loved mark", async () => {
    const all = await tracks();
    const idOf = (title: string) => all.find((t) => t.title === title)!.id;
    const marks: [string, number, boolean][] = [
      ["No Genre 1", 3, false],
      ["No Genre 2", 0, true],
      ["No Genre 3", 5, true],
    ];
    for (const [title, rating, loved] of marks) {
      await ipcOk("track_set_rating", { id: idOf(title), rating });
      await ipcOk("track_set_loved", { id: idOf(title), loved });
    }
    await page.locator(".tb-nav-item", { hasText: /^Library health/ }).click();
    const section = page.locator(".tb-home-section[data-kind=missing_genre]");
    await section.locator(ROW).nth(4).waitFor();
    // A row's stars and heart are drawn while the pointer is over it, as on every track list.
    const shown: Record<string, [string, number, boolean]> = {};
    for (const row of await section.locator(ROW).all()) {
      await row.hover();
      await row.getByLabel("Track menu").waitFor();
      shown[(await row.locator(TITLE).textContent())!] = [
        (await row.locator(".tb-col-dur").textContent())!,
        await row.locator(".tb-star.is-on").count(),
        (await row.locator(".tb-loved.is-on").count()) === 1,
      ];
    }
    expect(shown).toEqual({
      "No Genre 0": ["1:05", 0, false],
      "No Genre 1": ["1:12", 3, false],
      "No Genre 2": ["1:19", 0, true],
      "No Genre 3": ["1:26", 5, true],
      "No Genre 4": ["1:33", 0, false],
    });
    await page.evaluate(() => document.fonts.ready);
    for (const [title, file] of [
      ["No Genre 3", "health-rated-loved.png"],
      ["No Genre 1", "health-rated.png"],
    ]) {
      await section.locator(ROW).filter({ hasText: title }).hover();
      await page.screenshot({ path: screenshotPath(file) });
    }
    await page.mouse.move(5, 5);
  });

  it("orders the chips by count, filters by one, and each check lists its tracks", async () => {
    await page.locator(".tb-nav-item", { hasText: /^Library health/ }).click();
    await page.locator(".tb-health-chip").first().waitFor();
    const issues = await ipcOk<{ kind: string; label: string; track_id: number; title: string }[]>("library_issues");
    const count = (kind: string) => issues.filter((i) => i.kind === kind).length;
    expect([count("missing_genre"), count("missing_year")]).toEqual([5, 3]);
    const chips = await page.locator(".tb-health-chip").allTextContents();
    const counts = chips.map((c) => Number(c.split(" · ")[1]));
    expect(counts).toEqual([...counts].sort((a, b) => b - a));
    expect(chips).toContain("Missing genre · 5");
    expect(chips.indexOf("Missing genre · 5")).toBeLessThan(chips.indexOf("Missing year · 3"));
    expect(await page.locator(".tb-health-chip", { hasText: "Clear filter" }).count()).toBe(0);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("health.png") });

    for (const [label, kind] of [
      ["Missing year", "missing_year"],
      ["Missing genre", "missing_genre"],
    ]) {
      await page.locator(".tb-health-chip", { hasText: label }).click();
      expect(await page.locator(".tb-health-chip.is-active").textContent()).toBe(`${label} · ${count(kind)}`);
      const sections = page.locator(".tb-home-section");
      expect(await sections.count()).toBe(1);
      expect(await sections.locator(".tb-section-title").textContent()).toBe(
        `${label} — ${kind === "missing_year" ? "no year tag" : "no genre tag"}`,
      );
      expect(await sections.locator(".tb-settings-hint").textContent()).toBe(`${count(kind)} tracks`);
      const titles = (await sections.locator(TITLE).allTextContents()).sort();
      expect(titles).toEqual(
        issues
          .filter((i) => i.kind === kind)
          .map((i) => i.title)
          .sort(),
      );
    }
    // The active chip again clears the filter, as does "Clear filter".
    await page.locator(".tb-health-chip.is-active").click();
    expect(await page.locator(".tb-health-chip.is-active").count()).toBe(0);
    expect(await page.locator(".tb-home-section").count()).toBe(new Set(issues.map((i) => i.kind)).size);
    await page.locator(".tb-health-chip", { hasText: "Missing year" }).click();
    await page.locator(".tb-health-chip", { hasText: "Clear filter" }).click();
    expect(await page.locator(".tb-health-chip", { hasText: "Clear filter" }).count()).toBe(0);
  });

  it("rates a flagged track by its id and plays it alone", async () => {
    const section = page.locator(".tb-home-section[data-kind=missing_year]");
    const row = section.locator(ROW).first();
    const title = (await row.locator(TITLE).textContent())!;
    const id = (await tracks()).find((t) => t.title === title)!.id;
    await row.hover();
    await row.getByLabel("Rate 4").click();
    await waitFor(
      "the rating",
      async () => ((await tracks()) as (Row & { rating: number })[]).find((t) => t.id === id)!.rating,
      (r) => r === 4,
    );
    expect(process.env.TB_PULSE, "needs the PulseAudio server of scripts/test-env").toBeTruthy();
    // Selected first, so the selection's own bar is in place before the double click.
    await row.click();
    await row.dblclick();
    await waitFor(
      "a queue of that one track",
      async () => (await ipcOk<{ queue: { id: number }[] }>("get_player_state")).queue.map((q) => q.id),
      (ids) => ids.join() === String(id),
    );
    // Its row is marked as the playing one, and no other.
    await section.locator(`:is(${ROW}).is-current`).waitFor();
    // Every check that flags the track lists it, and each of those rows is marked; no other row is.
    const flagged = (await ipcOk<{ track_id: number }[]>("library_issues")).filter((i) => i.track_id === id).length;
    expect(await page.locator(`:is(${ROW}).is-current`).locator(TITLE).allTextContents()).toEqual(
      Array(flagged).fill(title),
    );
    await page.mouse.move(5, 5); // the marked row without the pointer's own highlight
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath("health-playing.png") });
    await ipcOk("player_stop");
  });
});

describe("duplicates", () => {
  it(
    "preselects the best copy, keeps the chosen keeper by id when a scan adds a copy, and removes the rest",
    { timeout: 60000 },
    async () => {
      await page.locator(".tb-nav-item", { hasText: /^Duplicates/ }).click();
      const card = page.locator(".tb-dupe-card");
      await card.waitFor();
      expect(await page.locator(".tb-dupe-summary").textContent()).toBe(
        "1 group · 1 extra copy — pick the keeper per group (best quality is preselected) and remove the rest from the library. Files stay on disk.",
      );
      expect(await card.locator(".tb-dupe-title").textContent()).toBe("Twin");
      expect(await card.locator(".tb-dupe-artist").textContent()).toBe("The Twins");
      const flac = join(music, "dupes", "a.flac");
      const mp3 = join(music, "dupes", "c.mp3");
      const radio = (path: string) => card.getByLabel(`Keep ${path}`);
      expect(await radio(flac).isChecked()).toBe(true);
      expect(await card.locator(".tb-dupe-best").getAttribute("class")).toContain("tb-track-row");
      expect(await card.locator(".tb-dupe-best .tb-lossless-badge").textContent()).toBe("Lossless");
      expect(await card.locator(".tb-dupe-best .tb-organize-path").textContent()).toBe(flac);
      expect(await card.locator("tbody tr").nth(1).locator("td").nth(3).textContent()).toMatch(/^\d+ kbps$/);
      expect(await card.locator(".tb-btn-danger").textContent()).toBe("Remove 1 other from library — the files stay");
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath("duplicates.png") });

      // The user keeps the MP3; then a scan finds a third copy whose path sorts between the two.
      await radio(mp3).check();
      await tone(join(music, "dupes", "b.mp3"), twin, true);
      await scan();
      await page.waitForFunction(() => document.querySelectorAll(".tb-dupe-card tbody tr").length === 3);
      expect(await radio(mp3).isChecked()).toBe(true);
      expect(await card.locator(".tb-btn-danger").textContent()).toBe("Remove 2 others from library — the files stay");
      await card.locator(".tb-btn-danger").click();
      await toastShown(page, "Removed 2 duplicates from the library (files kept)");
      await page.locator(".tb-empty-title", { hasText: "No duplicates found" }).waitFor();
      const left = (await tracks()).filter((t) => t.title === "Twin").map((t) => t.path);
      expect(left).toEqual([mp3]);
      for (const f of ["a.flac", "b.mp3", "c.mp3"]) expect(existsSync(join(music, "dupes", f))).toBe(true);
    },
  );

  it("logged no page errors", () => {
    expect(errors.filter((e) => !/Failed to load resource/.test(e))).toEqual([]);
  });
});
