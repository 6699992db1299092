import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  noteToastsFromTheStart,
  openPage,
  projectVersion,
  startBackend,
  startBrowser,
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

  it("without a token shows only the plain message that it has none, and never calls into a refusal", async () => {
    const page = await browser.context.newPage(); // a new tab: its session storage holds no token
    await noteToastsFromTheStart(page);
    const refused: string[] = [];
    page.on("response", (r) => {
      if (r.status() === 401) refused.push(r.url());
    });
    await page.goto(`${backend.base}/`);
    await page.locator('.tb-connection[data-state="no-token"]').waitFor();
    expect(await page.locator(".tb-shell").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __toasts?: string[] }).__toasts ?? [])).toEqual([]);
    // Nothing is asked of the program that it could only refuse.
    expect(refused).toEqual([]);
    await page.close();
  });
});
