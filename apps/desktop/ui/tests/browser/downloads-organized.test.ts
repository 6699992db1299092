// Downloads organised into the library by themselves: after four of them the Downloads page says where
// they went (not "No downloads yet"), and the download folder keeps no folder their moves emptied.
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  installDaemonStandin,
  openPage,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
} from "./harness";

const TITLES = ["Copper Tide", "Salt Road", "Low Lantern", "Grey Harbour"];
const FOLDER = "@@vera\\Music\\The Harbors\\Tide Lines";

let backend: Backend;
let browser: Browser;
let page: Page;
let music: string;
let downloads: string;
const sources: { filename: string; size: number; local: string }[] = [];

beforeAll(async () => {
  const staging = join(process.env.TMPDIR ?? "/tmp", `tb-organized-${process.pid}`);
  for (const [i, title] of TITLES.entries()) {
    const local = join(staging, `${i + 1}.flac`);
    await taggedTone(local, { title, artist: "The Harbors", album: "Tide Lines" });
    sources.push({ filename: `${FOLDER}\\0${i + 1} - ${title}.flac`, size: statSync(local).size, local });
  }
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: { TB_SLSKD_SCENARIO: JSON.stringify({ peers: { vera: { files: sources } } }) },
  });
  music = join(backend.data, "music");
  await taggedTone(join(music, "own.flac"), { title: "Own", artist: "Me", album: "Mine" });
  expect((await backend.ipc("set_music_folders", { folders: [music] })).ok).toBe(true);
  expect(
    (await backend.ipc("set_organize_config", { pattern: "%artist%/%album%/%title%", autoOrganizeDownloads: true })).ok,
  ).toBe(true);
  downloads = (await backend.ipc<{ download_dir: string }>("get_config")).value!.download_dir;
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  expect((await backend.ipc("slsk_setup")).ok).toBe(true);
  await waitForLogin(backend);
  browser = await startBrowser();
  ({ page } = await openPage(browser, backend));
  await page.locator(".tb-shell .tb-sidebar").waitFor();
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("organised downloads", () => {
  it("are told where they went, and leave no emptied folder behind", { timeout: 120000 }, async () => {
    const files = sources.map(({ filename, size }) => ({ filename, size }));
    const queued = await backend.ipc<[number, number]>("slsk_download", { username: "vera", files });
    expect(queued.ok).toBe(true);
    expect(queued.value!.slice(0, 2)).toEqual([4, 0]);
    const organised = TITLES.map((t) => join(music, "The Harbors", "Tide Lines", `${t}.flac`));
    await waitFor(
      "the four downloads in the library",
      async () => organised.filter(existsSync).length,
      (n) => n === 4,
      90000,
    );

    await page.locator(".tb-nav-item", { hasText: /^Downloads/ }).click();
    await page.locator(".tb-empty-title", { hasText: "Nothing waiting in the download folder" }).waitFor();
    const subtitle = await page.locator(".tb-empty-subtitle").textContent();
    expect(subtitle).toBe(
      `Auto-organize is on: 4 finished downloads moved into ${music}, filed by your organize pattern.`,
    );
    expect(await page.locator(".tb-empty-title", { hasText: "No downloads yet" }).count()).toBe(0);
    await screenshots(page, "downloads-organized");

    // The moves emptied the peer's folders in the download folder: none of them is left.
    await waitFor(
      "the emptied folders gone",
      async () => readdirSync(downloads),
      (names) => !names.includes("Tide Lines"),
      20000,
    );
  });
});
