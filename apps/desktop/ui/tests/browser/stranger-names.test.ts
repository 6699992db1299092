// A peer's file named with a right-to-left override ("Invoice \u202Ecalf.exe" reads as "Invoice exe.flac")
// shows its control as a visible mark in the search results and the Downloads tab, and the finished file
// offers no Play: it is judged by its real extension.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import type { Page } from "playwright-core";
import {
  installDaemonStandin,
  openShell,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
} from "./harness";

const TRICK = "@@mallory\\Docs\\Invoice \u202Ecalf.exe";
const SHOWN = "Invoice ⟨U+202E⟩calf.exe";

let backend: Backend;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: {
      TB_SLSKD_SCENARIO: JSON.stringify({
        peers: { "mal\u202Elory": { files: [{ filename: TRICK, size: 2048, bytes: "MZ" }] } },
      }),
    },
  });
  // A library of one song, so the shell rather than the first-run page is drawn.
  const music = join(backend.data, "music");
  await taggedTone(join(music, "song.flac"), { title: "Song", artist: "Band", album: "Album" });
  await scanLibrary(backend, 1, music);
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  expect((await backend.ipc("slsk_setup")).ok).toBe(true);
  await waitForLogin(backend);
  browser = await startBrowser();
  ({ page } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("a stranger's names", () => {
  it("show their direction controls visibly in the results and the Downloads tab", { timeout: 90000 }, async () => {
    await page.locator(".tb-nav-item", { hasText: /^Soulseek/ }).click();
    const box = page.getByRole("textbox", { name: "Search Soulseek" });
    await box.fill("invoice");
    await box.press("Enter");
    const leaf = page.locator(".tb-slsk-leaf", { hasText: SHOWN });
    await leaf.waitFor({ timeout: 30000 });
    expect(await leaf.textContent()).toBe(SHOWN);
    expect(await page.locator("td", { hasText: "mal⟨U+202E⟩lory" }).count()).toBeGreaterThan(0);
    await screenshots(page, "stranger-names-results");

    const queued = await backend.ipc<[number, number]>("slsk_download", {
      username: "mal\u202Elory",
      files: [{ filename: TRICK, size: 2048 }],
    });
    expect(queued.ok).toBe(true);
    await page.locator("button.tb-slsk-tab", { hasText: "Downloads" }).click();
    const row = page.locator(".tb-transfer-table .tb-track-row", { hasText: SHOWN });
    await row.waitFor({ timeout: 30000 });
    await waitFor(
      "the download finished",
      async () => await row.getAttribute("data-state"),
      (s) => s === "completed",
      30000,
    );
    // The file's place on disk comes a reading after the finished state; the row's actions follow it.
    await row.getByRole("button", { name: "Show in file manager" }).waitFor({ timeout: 30000 });
    expect(await row.getByRole("button", { name: "Play" }).count()).toBe(0);
    await screenshots(page, "stranger-names-downloads");
  });
});
