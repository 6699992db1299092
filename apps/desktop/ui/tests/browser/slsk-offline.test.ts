// The Soulseek page when the program gives up on a daemon that keeps failing its health checks: after
// three restarts in a row the page says Offline with the reason and offers Connect again.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  installDaemonStandin,
  makeLibrary,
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

beforeAll(async () => {
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    // Every daemon answers its health checks for 2.5 s after its start, then never again.
    env: { TB_SLSKD_SCENARIO: JSON.stringify({ login: { delay_ms: 300 }, health: { fail_after_ms: 2500 } }) },
  });
  browser = await startBrowser();
  const music = join(backend.data, "music");
  await makeLibrary(music, { albums: 1, perAlbum: 1, seconds: 5 });
  await scanLibrary(backend, 1, music);
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  ({ page, errors } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("a daemon that keeps failing", () => {
  it("is given up after three restarts: Offline, the reason, and Connect", { timeout: 120000 }, async () => {
    await page.locator(".tb-nav-item", { hasText: /^Soulseek/ }).click();
    const pill = page.locator(".tb-slsk-status .tb-slsk-pill");
    await pill.filter({ hasText: "Offline" }).waitFor();
    await page.locator(".tb-slsk-status .tb-btn", { hasText: "Connect" }).click();
    await pill.filter({ hasText: /Connecting…|Connected as me/ }).waitFor({ timeout: 30000 });
    const reason = page.locator(".tb-slsk-offline-reason");
    await reason.waitFor({ timeout: 90000 });
    // What failed, in plain words: no address and no transport text.
    expect(await reason.textContent()).toBe(
      "slskd answered its health check with the failure status 503; it was restarted 3 times in a row already, so it is offline now",
    );
    expect(await pill.textContent()).toBe("Offline");
    await page.locator(".tb-slsk-status .tb-btn", { hasText: "Connect" }).waitFor();
    await page.locator(".tb-empty-title", { hasText: "Soulseek is offline" }).waitFor();
    await screenshots(page, "soulseek-given-up");
    expect((await backend.ipc<{ running: boolean }>("slsk_status")).value?.running).toBe(false);
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
