// The Soulseek search tab on 10,000 result rows, in headless chromium against the real `tambrel --serve`
// with the daemon stand-in as the daemon: a format filter change and a sort (target <= 200 ms each), and
// the full-albums view (target <= 300 ms), each from the click to the next frame, median of 5.
// Environment: TAMBREL_BIN (the program), TB_BENCH_DATA (a data folder with the stand-in in Tambrel/bin).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FLAGS, chromium, startServe } from "./serve.mjs";

const data = process.env.TB_BENCH_DATA;
const bin = process.env.TAMBREL_BIN;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// 50 peers, each with 20 albums of 10 tracks, a third of them MP3 at 320, 256 or 192 kbit/s.
const peers = {};
for (let p = 0; p < 50; p++) {
  const files = [];
  for (let a = 0; a < 20; a++) {
    for (let t = 0; t < 10; t++) {
      const mp3 = (p + a + t) % 3 === 0;
      files.push({
        filename: `@@peer${p}\\Music\\Artist ${a % 7} - Night Album ${a}\\${String(t + 1).padStart(2, "0")} - Track ${t}.${mp3 ? "mp3" : "flac"}`,
        size: 3000000 + ((p * 7919 + a * 104729 + t * 1299709) % 40000000),
        ...(mp3 ? { bitRate: [320, 256, 192][(p + t) % 3] } : {}),
        length: 120 + ((p + a + t) % 300),
      });
    }
  }
  peers[`peer${p}`] = { upload_speed: 100000 + p * 5000, free_slot: p % 4 !== 0, files };
}
// 10,000 files are past what one environment variable may hold: the stand-in reads the scenario's file.
const scenarioFile = join(data, "scenario.json");
writeFileSync(scenarioFile, JSON.stringify({ tick_ms: 50, search: { duration_ms: 200 }, peers }));
process.env.TB_SLSKD_SCENARIO = scenarioFile;

const serve = await startServe(bin, data);
const profile = mkdtempSync(join(tmpdir(), "tb-bench-results-chromium-"));
const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args: FLAGS });
let failed = false;
try {
  // A music folder listed, so the page opens on the shell rather than the first-run screen.
  const folders = await serve.ipc("set_music_folders", { folders: [join(data, "music")] });
  if (!folders.ok) throw new Error(`music folder: ${folders.error}`);
  const creds = await serve.ipc("slsk_set_credentials", { username: "me", password: "secret" });
  if (!creds.ok) throw new Error(`credentials: ${creds.error}`);
  const up = await serve.ipc("slsk_setup");
  if (!up.ok) throw new Error(`connect: ${up.error}`);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${serve.base}/?token=${serve.token}`);
  await page.locator(".tb-nav-item", { hasText: /^Soulseek/ }).click();
  // The status answers carry only what the program knows locally; the login shows from its events.
  await page.locator(".tb-slsk-status .tb-slsk-pill", { hasText: "Connected as me" }).waitFor({ timeout: 60000 });
  const box = page.getByRole("textbox", { name: "Search Soulseek" });
  await box.waitFor({ timeout: 30000 });
  await box.fill("night");
  await box.press("Enter");
  await page.waitForFunction(() => document.querySelector(".tb-slsk-table")?.getAttribute("data-row-count") === "10000", null, {
    timeout: 60000,
  });

  // One click in the page, timed to the frame after it (the work React does for the click included).
  const timed = (selector, text) =>
    page.evaluate(
      ([sel, t]) =>
        new Promise((resolve) => {
          const el = [...document.querySelectorAll(sel)].find((e) => {
            const text = e.textContent.trim();
            return text === t || text.startsWith(`${t} `);
          });
          const t0 = performance.now();
          el.click();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        }),
      [selector, text],
    );
  const runs = async (steps) => {
    const out = [];
    for (let i = 0; i < 5; i++) for (const [sel, t, keep] of steps) { const ms = await timed(sel, t); if (keep) out.push(ms); }
    return out;
  };
  const filter = await runs([[".tb-filter-chip", "MP3", true], [".tb-filter-chip", "Any", true]]);
  const sort = await runs([[".tb-slsk-table th", "Size", true]]);
  const albums = await runs([[".tb-filter-chip", "Full albums", true], [".tb-filter-chip", "List", false]]);
  // The figure counts only when the view shows what it should: every full album, the first cards drawn.
  await timed(".tb-filter-chip", "Full albums");
  const shown = await page.evaluate(() => ({
    albums: document.querySelector(".tb-search-albums")?.getAttribute("data-album-count"),
    cards: document.querySelectorAll(".tb-search-album").length,
  }));
  if (shown.albums !== "1000" || shown.cards === 0) throw new Error(`full albums view: ${JSON.stringify(shown)}`);
  const f = median(filter), s = median(sort), a = median(albums);
  console.log(`search tab, 10,000 rows: format filter change median ${f.toFixed(0)} ms (target <= 200 ms)`);
  console.log(`search tab, 10,000 rows: sort median ${s.toFixed(0)} ms (target <= 200 ms)`);
  console.log(`search tab, 10,000 rows: full albums view median ${a.toFixed(0)} ms (target <= 300 ms)`);
  if (f > 200 || s > 200 || a > 300) failed = true;
} catch (e) {
  console.log(`search tab benchmark failed: ${e.message}`);
  failed = true;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await serve.ipc("slsk_stop").catch(() => {});
  await serve.stop();
}
process.exit(failed ? 1 : 0);
