// The page on a library of 100,000 tracks, in headless chromium against the real `tambrel --serve`:
//  - navigation start to the home page drawn with its lists (median of 5 loads; target <= 1500 ms);
//  - 60 s of playback with position events: renders of the page's cards and rows (target 0).
// Environment: TAMBREL_BIN (the program), TB_BENCH_DATA (a data folder holding the library and long.flac).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FLAGS, chromium, startServe } from "./serve.mjs";

const data = process.env.TB_BENCH_DATA;
const bin = process.env.TAMBREL_BIN;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const serve = await startServe(bin, data);
const profile = mkdtempSync(join(tmpdir(), "tb-bench-ui-chromium-"));
const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args: FLAGS });
let failed = false;
try {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  // From the first moment of each document, note the first frame in which the home page shows its
  // statistics and its album grid (the frame after they enter the document is the one that shows them).
  await page.addInitScript(() => {
    const poll = () => {
      const ready = document.querySelector(".tb-stats-row") && document.querySelector(".tb-home-section .tb-grid .tb-album-card");
      if (ready) requestAnimationFrame(() => (window.__homeDrawn = performance.now()));
      else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  });
  const drawn = async () => {
    await page.waitForFunction(() => typeof window.__homeDrawn === "number", null, { timeout: 30000 });
    return page.evaluate(() => window.__homeDrawn);
  };
  const loads = [];
  for (let i = 0; i < 6; i++) {
    await page.goto(`${serve.base}/?token=${serve.token}`);
    const ms = await drawn();
    if (i > 0) loads.push(ms); // the first load warms the backend's page cache
  }
  const load = median(loads);
  console.log(`home page drawn with its lists, 100,000 tracks: median ${load.toFixed(0)} ms of ${loads.length} loads ` +
    `(${loads.map((x) => x.toFixed(0)).join(", ")}) (target <= 1500 ms)`);
  if (load > 1500) failed = true;

  // Playback: a long file queued by path, started, then 60 s of position events.
  await page.evaluate((token) => {
    window.__positions = 0;
    const es = new EventSource(`/events?token=${token}`);
    es.addEventListener("player://event", (e) => {
      if (JSON.parse(e.data).kind === "position") window.__positions++;
    });
    return new Promise((r) => es.addEventListener("open", r, { once: true }));
  }, serve.token);
  const queued = await serve.ipc("play_local_path", { path: join(data, "long.flac"), next: false });
  const started = await serve.ipc("player_toggle");
  if (!queued.ok || !started.ok) throw new Error(`playback did not start: ${JSON.stringify([queued, started])}`);
  await page.locator(".tb-play-btn[aria-label=Pause]").waitFor();
  const before = await page.evaluate(() => ({ ...(window.__tbRenders ?? {}) }));
  const shownBefore = await page.locator(".tb-playerbar-time").textContent();
  await page.waitForTimeout(60000);
  const after = await page.evaluate(() => ({ ...(window.__tbRenders ?? {}) }));
  const positions = await page.evaluate(() => window.__positions);
  const shownAfter = await page.locator(".tb-playerbar-time").textContent();
  await serve.ipc("player_stop");
  const cards = Object.keys(after).reduce((n, k) => n + (after[k] - (before[k] ?? 0)), 0);
  console.log(`60 s of playback: ${positions} position events, time ${shownBefore} -> ${shownAfter}, ` +
    `${cards} re-renders of cards and rows (${Object.entries(before).map(([k, v]) => `${v} ${k}`).join(", ")} on the page) (target 0)`);
  if (cards !== 0 || positions < 100) failed = true;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await serve.stop();
}
process.exit(failed ? 1 : 0);
