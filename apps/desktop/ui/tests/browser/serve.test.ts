import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  noteToastsFromTheStart,
  openPage,
  projectVersion,
  startBackend,
  startBrowser,
  toastShown,
  type Backend,
  type Browser,
} from "./harness";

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

describe("the page in serve mode", () => {
  it("loads, reads the settings through the bridge and shows the first-run screen", async () => {
    const direct = await backend.ipc<string>("get_app_version");
    expect(direct).toEqual({ ok: true, value: projectVersion() });
    const { page, errors } = await openPage(browser, backend);
    expect(await page.title()).toBe("Tambrel");
    await page.locator(".tb-onboarding .tb-onboarding-title", { hasText: "Tambrel" }).waitFor();
    expect(await page.locator("#root").count()).toBe(1);
    expect(await page.locator("link[rel=icon]").getAttribute("href")).toBe("/icon.png");
    const logo = page.locator("img.tb-onboarding-logo");
    await page.waitForFunction(() => (document.querySelector("img.tb-onboarding-logo") as HTMLImageElement)?.complete);
    expect(await logo.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(2048);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("keeps working after a reload without the token in the address", async () => {
    const { page } = await openPage(browser, backend);
    await page.locator(".tb-onboarding-cta").waitFor();
    await page.goto(`${backend.base}/`);
    await page.locator(".tb-onboarding-cta").waitFor();
    await page.reload();
    await page.locator(".tb-onboarding-cta").waitFor();
    await page.close();
  });

  // Paths that are no file fall back to the page; its script and style sheet load only because the page
  // names them by absolute path.
  it.each(["/index.html", "/albums", "/album/42/tracks"])("serves the working page for %s", async (path) => {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}${path}?token=${backend.token}`);
    await page.locator(".tb-onboarding-cta").waitFor();
    await page.close();
  });

  it("without a token the backend refuses every call: the layout shows with no version and the error", async () => {
    const page = await browser.context.newPage(); // a new tab: its session storage holds no token
    // The error shows for 3 s as the page starts; noted from the start, a busy machine cannot miss it.
    await noteToastsFromTheStart(page);
    await page.goto(`${backend.base}/`);
    await toastShown(page, "Failed to read config: backend refused the call (HTTP 401)", "error");
    await page.locator(".tb-shell .tb-sidebar").waitFor();
    expect(await page.locator(".tb-sidebar-version").textContent()).toBe("—");
    await page.close();
  });
});
