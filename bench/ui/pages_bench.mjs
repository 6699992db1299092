// The library pages on 20,000 tracks in 2,000 albums, in headless chromium against the real
// `tambrel --serve`. Each figure is printed with its target:
//  - each songs page of 500 drawn, from the request to the frame that shows its rows (<= 200 ms): the
//    list holds them all and the part of it in view is filled with rows; "Load more" is pressed where a
//    person presses it, scrolled into view, so the new page's first rows are among those in view;
//  - a star click reflected in its row, the pointer over the row (median of 7, <= 100 ms);
//  - the album grid: the most art requests in flight at once (<= 32), and the first screen's covers
//    all drawn, from the navigation (<= 1000 ms);
//  - typing into the search popup at full speed while its searches run: keys the field holds (all).
// Environment: TAMBREL_BIN (the program), TB_BENCH_DATA (the data folder holding the library).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FLAGS, chromium, startServe } from "./serve.mjs";

const data = process.env.TB_BENCH_DATA;
const bin = process.env.TAMBREL_BIN;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the page: runs `act`, then waits for the first frame after `ready()` holds; the time in ms.
const timeUntil = (page, act, ready, arg) =>
  page.evaluate(
    ([actText, readyText, a]) =>
      new Promise((done) => {
        const actFn = new Function("arg", actText);
        const readyFn = new Function("arg", readyText);
        const t0 = performance.now();
        actFn(a);
        // A page that never gets there reports Infinity after 30 s rather than waiting for ever.
        const poll = () => {
          if (readyFn(a)) requestAnimationFrame(() => done(performance.now() - t0));
          else if (performance.now() - t0 > 30000) done(Infinity);
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      }),
    [act, ready, arg],
  );

// In the page: whether the rows drawn cover the part of the track list in view (no blank gap).
const COVERED = `const view = document.querySelector(".tb-content-scroll").getBoundingClientRect();
  const body = document.querySelector(".tb-track-table tbody");
  if (!body) return false;
  const b = body.getBoundingClientRect();
  const top = Math.max(view.top, b.top), bottom = Math.min(view.bottom, b.bottom);
  const rows = body.querySelectorAll(".tb-track-row");
  if (bottom <= top) return rows.length > 0;
  const first = rows[0]?.getBoundingClientRect(), last = rows[rows.length - 1]?.getBoundingClientRect();
  const covered = Boolean(first && first.top <= top + 0.5 && last.bottom >= bottom - 0.5);`;
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const serve = await startServe(bin, data);
const profile = mkdtempSync(join(tmpdir(), "tb-bench-ui-pages-chromium-"));
const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args: FLAGS });
let failed = false;
const report = (line, ok) => {
  console.log(line);
  if (!ok) failed = true;
};
try {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${serve.base}/?token=${serve.token}`);
  await page.locator(".tb-stats-row").waitFor({ timeout: 30000 });

  // The request alone, for reading the figures below on a busy machine.
  const request = await page.evaluate(async (token) => {
    const t0 = performance.now();
    await fetch("/ipc", { method: "POST", headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
      body: JSON.stringify({ cmd: "all_tracks_paged", args: { offset: 0, limit: 500 } }) }).then((r) => r.json());
    return performance.now() - t0;
  }, serve.token);
  console.log(`all_tracks_paged 500 of 20,000 alone: ${request.toFixed(0)} ms (no target; part of the figure below)`);

  // Songs: the first page from the navigation, then three more through "Load more".
  const pages = [];
  pages.push(await timeUntil(page,
    `window.dispatchEvent(new CustomEvent("tb:navigate", { detail: { name: "songs" } }));`,
    `${COVERED}
     return covered && document.querySelector(".tb-track-table")?.dataset.rowCount === "500";`));
  for (let n = 2; n <= 4; n++) {
    await page.evaluate(() => document.querySelector(".tb-load-more button").scrollIntoView({ block: "end" }));
    await frames(page);
    pages.push(await timeUntil(page,
      `document.querySelector(".tb-load-more button").click();`,
      `${COVERED}
       return covered && document.querySelector(".tb-track-table").dataset.rowCount === String(arg) &&
         Boolean(document.querySelector(\`.tb-track-row[aria-rowindex="\${arg - 500 + 2}"]\`));`, n * 500));
  }
  await page.evaluate(() => (document.querySelector(".tb-content-scroll").scrollTop = 0));
  await frames(page);
  const worst = Math.max(...pages);
  report(`songs page of 500 drawn, 20,000 tracks: ${pages.map((x) => x.toFixed(0)).join(", ")} ms, worst ${worst.toFixed(0)} ms ` +
    `(target <= 200 ms)`, worst <= 200);

  // A star click on seven rows: the row shows the rating once the backend has answered.
  const stars = [];
  for (let r = 0; r < 7; r++) {
    // The pointer comes to the row first, as a person's does; the row's buttons are drawn under it.
    const row = `.tb-track-row[aria-rowindex="${r * 3 + 2}"]`;
    await page.locator(row).hover();
    await page.locator(`${row} .tb-star[aria-label='Rate 3']`).waitFor();
    stars.push(await timeUntil(page,
      `document.querySelector(arg).querySelector(".tb-star[aria-label='Rate 3']").click();`,
      `return document.querySelector(arg)?.querySelectorAll(".tb-star.is-on").length === 3;`, row));
  }
  const star = median(stars);
  report(`star click reflected in a list of 2,000 rows: median ${star.toFixed(0)} ms of ${stars.length} ` +
    `(${stars.map((x) => x.toFixed(0)).join(", ")}) (target <= 100 ms)`, star <= 100);

  // The album grid: art requests in flight, counted from the requests themselves.
  let inFlight = 0;
  let most = 0;
  let asked = 0;
  const pending = new Set();
  page.on("request", (req) => {
    if (req.method() === "POST" && req.url().endsWith("/ipc") && (req.postData() ?? "").includes('"read_art"')) {
      pending.add(req);
      asked++;
      most = Math.max(most, ++inFlight);
    }
  });
  const settled = (req) => {
    if (pending.delete(req)) inFlight--;
  };
  page.on("requestfinished", settled);
  page.on("requestfailed", settled);
  const covers = await timeUntil(page,
    `window.dispatchEvent(new CustomEvent("tb:navigate", { detail: { name: "albums" } }));`,
    `const view = document.querySelector(".tb-content-scroll").getBoundingClientRect();
     const cards = document.querySelectorAll(".tb-grid .tb-album-card");
     if (cards.length < 2000) return false;
     // The grid runs top to bottom in document order: the cards in view end at the first one below it.
     const shown = [];
     for (const c of cards) {
       const b = c.getBoundingClientRect();
       if (b.top >= view.bottom) break;
       if (b.bottom > view.top) shown.push(c);
     }
     return shown.length > 0 && shown.every((c) => c.querySelector("img.tb-album-card-art"));`);
  const missing = await page.evaluate(() => {
    const view = document.querySelector(".tb-content-scroll").getBoundingClientRect();
    return [...document.querySelectorAll(".tb-grid .tb-album-card")].filter((c) => {
      const b = c.getBoundingClientRect();
      return b.bottom > view.top && b.top < view.bottom && !c.querySelector("img.tb-album-card-art");
    }).map((c) => c.querySelector(".tb-album-card-title")?.textContent + " " + JSON.stringify(c.getBoundingClientRect()));
  });
  if (missing.length) console.log(`covers not drawn on the first screen: ${missing.length}: ${missing.slice(0, 4).join("; ")}`);
  const firstScreen = await page.evaluate(() => {
    const view = document.querySelector(".tb-content-scroll").getBoundingClientRect();
    return [...document.querySelectorAll(".tb-grid .tb-album-card")].filter((c) => {
      const b = c.getBoundingClientRect();
      return b.bottom > view.top && b.top < view.bottom;
    }).length;
  });
  // Scrolling through the grid asks for the rest as they come near.
  for (let i = 0; i < 20; i++) {
    await page.evaluate(() => document.querySelector(".tb-content-scroll").scrollBy(0, 2400));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  report(`album grid of 2,000 albums: at most ${most} art requests in flight of ${asked} asked (target <= 32)`, most <= 32);
  report(`album grid: the first screen's ${firstScreen} covers drawn in ${covers.toFixed(0)} ms (target <= 1000 ms)`, covers <= 1000);

  // Typing into the search popup at full speed, and with a pause after each key that lets the
  // searches of the text so far run while the next keys arrive.
  const text = "night sessions artist 12 song velvet harbor";
  const held = [];
  for (const delay of [0, 160]) {
    await page.locator("body").press("Control+k");
    const input = page.locator(".tb-search-popup-input");
    await input.waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("tb-search-popup-input"));
    await page.keyboard.type(text, { delay });
    held.push(await input.inputValue());
    await page.keyboard.press("Escape");
    await input.waitFor({ state: "detached" });
  }
  const kept = held.every((h) => h === text);
  report(`search popup typing: ${text.length} keys at full speed and at 160 ms a key, the field held ` +
    `${held.map((h) => h.length).join(" and ")} (target: all ${text.length}, none dropped)`, kept);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await serve.stop();
}
process.exit(failed ? 1 : 0);
