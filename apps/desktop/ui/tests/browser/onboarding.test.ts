// The first-run screen against the real program with the daemon stand-in installed: the Soulseek step
// (credentials kept apart from the password field), then the folder step, after which the shell shows.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  installDaemonStandin,
  makeLibrary,
  noteToasts,
  openPage,
  screenshots,
  startBackend,
  startBrowser,
  toastShown,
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
    env: { TB_SLSKD_SCENARIO: JSON.stringify({}) },
  });
  browser = await startBrowser();
  ({ page, errors } = await openPage(browser, backend));
  await page.setViewportSize({ width: 1280, height: 800 });
  await noteToasts(page);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("the first-run screen", () => {
  const connect = () => page.locator(".tb-onboarding-creds .tb-btn", { hasText: /Connect/ });

  it("keeps Connect Soulseek off for a blank name, and connects with the account", { timeout: 90000 }, async () => {
    await page.locator(".tb-onboarding").waitFor();
    await page
      .locator(".tb-onboarding-checklist li.is-pending", { hasText: "Soulseek connected (optional)" })
      .waitFor();
    await screenshots(page, "onboarding");
    await page.getByPlaceholder("Soulseek username").fill("   ");
    await page.getByPlaceholder("Soulseek password").fill("secret");
    expect(await connect().isDisabled()).toBe(true);
    await page.getByPlaceholder("Soulseek username").fill("  me ");
    await connect().click();
    await toastShown(page, "Credentials saved");
    await page.locator(".tb-onboarding .tb-slsk-pill--on", { hasText: "Connected as me — you're all set!" }).waitFor({
      timeout: 60000,
    });
    await page.locator(".tb-onboarding-checklist li.is-done", { hasText: "Soulseek connected as me" }).waitFor();
    await screenshots(page, "onboarding-connected");
  });

  it(
    "stays after a cancelled folder dialog and gives way to the shell once a folder is chosen",
    { timeout: 90000 },
    async () => {
      const choose = page.locator(".tb-onboarding-cta");
      await backend.scriptDialogs([null]);
      await choose.click();
      await choose.filter({ hasText: "Choose your music folder" }).and(page.locator(":enabled")).waitFor();
      expect(await page.locator(".tb-onboarding").count()).toBe(1);
      const music = join(backend.data, "music");
      await makeLibrary(music, { albums: 1, perAlbum: 2, seconds: 1 });
      await backend.scriptDialogs([[music]]);
      await choose.click();
      await page.locator(".tb-shell .tb-sidebar").waitFor();
      expect((await backend.ipc<{ music_folders: string[] }>("get_config")).value!.music_folders).toEqual([music]);
    },
  );

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
