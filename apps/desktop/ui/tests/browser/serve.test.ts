import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startBackend, startBrowser, type Backend, type Browser } from "./harness";

let backend: Backend;
let browser: Browser;

beforeAll(async () => {
  backend = await startBackend();
  browser = await startBrowser();
});
afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

async function openPage(query = "", on: Backend = backend): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(`${on.base}/?token=${on.token}${query}`);
  return { page, errors };
}

describe("the page in serve mode", () => {
  it("loads and shows the backend's version through the bridge", async () => {
    const direct = await backend.ipc<string>("get_app_version");
    expect(direct).toEqual({ ok: true, value: "0.1.52" });
    const { page, errors } = await openPage();
    expect(await page.title()).toBe("Tambrel");
    await page.locator(".tb-welcome-version", { hasText: "v0.1.52" }).waitFor();
    expect(await page.locator("#root").count()).toBe(1);
    expect(await page.locator("link[rel=icon]").getAttribute("href")).toBe("/icon.png");
    const logo = page.locator("img.tb-welcome-logo");
    expect(await logo.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(2048);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("keeps working after a reload without the token in the address", async () => {
    const { page } = await openPage();
    await page.locator(".tb-welcome-version", { hasText: "v0.1.52" }).waitFor();
    await page.goto(`${backend.base}/`);
    await page.locator(".tb-welcome-version", { hasText: "v0.1.52" }).waitFor();
    await page.reload();
    await page.locator(".tb-welcome-version", { hasText: "v0.1.52" }).waitFor();
    await page.close();
  });

  // Paths that are no file fall back to the page; its script and style sheet load only because the page
  // names them by absolute path.
  it.each(["/index.html", "/albums", "/album/42/tracks"])("serves the working page for %s", async (path) => {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}${path}?token=${backend.token}`);
    await page.locator(".tb-welcome-version", { hasText: "v0.1.52" }).waitFor();
    await page.close();
  });

  it("without a token the backend refuses the call and the page shows no version", async () => {
    const page = await browser.context.newPage(); // a new tab: its session storage holds no token
    await page.goto(`${backend.base}/`);
    await page.locator(".tb-welcome-error", { hasText: "HTTP 401" }).waitFor();
    expect(await page.locator(".tb-welcome-version").textContent()).toBe("—");
    await page.close();
  });

  // The one event the backend sends without outside help is the Soulseek status it pushes on exit, so this
  // test runs a backend of its own and ends it; the page stays up and shows what arrived.
  it("delivers a backend event to a useBackendEvent subscriber, whose toast leaves after 3000 ms", async () => {
    const own = await startBackend();
    try {
      const { page } = await openPage("&probe-event=slsk%3A%2F%2Fstatus", own);
      await page.locator('.tb-event-probe[data-ready="true"]').waitFor({ state: "attached" });
      await own.stop();

      const toast = page.locator(".tb-toasts[aria-live=polite] .tb-toast.tb-toast--info .tb-toast-msg");
      await toast.waitFor({ timeout: 5000 });
      const shownAt = Date.now();
      expect(await toast.allTextContents()).toEqual([
        'slsk://status: {"connected":false,"logged_in":false,"running":false}',
      ]);
      // Still there well before its time, gone soon after it.
      await page.waitForTimeout(2500 - (Date.now() - shownAt));
      expect(await toast.count()).toBe(1);
      await toast.waitFor({ state: "detached", timeout: 3000 });
      expect(Date.now() - shownAt).toBeGreaterThanOrEqual(2500);
      await page.close();
    } finally {
      await own.stop();
    }
  });
});
