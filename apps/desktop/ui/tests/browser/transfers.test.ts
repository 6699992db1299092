// The Soulseek page's Downloads and Uploads tabs against the real program in serve mode, with the daemon
// stand-in as the network: every download state with the actions it offers, the speed and its curve,
// moving a queued download to the front, pausing and resuming, retrying and clearing failed downloads,
// clearing finished ones, and the uploads read from the daemon every 3 s.
import { mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import type { Page } from "playwright-core";
import {
  daemonControl,
  installDaemonStandin,
  openShell,
  recordCalls,
  screenshots,
  startBackend,
  startBrowser,
  taggedTone,
  toastShown,
  transferSyncs,
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
  type DaemonControl,
} from "./harness";

const MB = 1048576;
const F = {
  gus1: "@@gus\\Music\\Copper Rooms\\CD1\\01 - Opening.flac",
  gus2: "@@gus\\Music\\Copper Rooms\\CD2\\01 - Opening.flac",
  hal: "@@hal\\Music\\Tide Lines\\01 - Low Tide.flac",
  eve: "@@eve\\Albums\\Static Orbit\\01 - Slow Signal.flac",
  dora: "@@dora\\Shared\\Held Back.flac",
  fay1: "@@fay\\Music\\Lantern\\01 - First Light.flac",
  fay2: "@@fay\\Music\\Lantern\\02 - Second Light.flac",
};
// The daemon stand-in moves `speed` bytes per 50 ms step: eve's download runs at 160000 B/s for minutes.
const EVE_SPEED = 8000;

let backend: Backend;
let browser: Browser;
let daemon: DaemonControl;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;
let peerFiles: string;
let tone: string;
let toneSize: number;

function peers({ gusOnline = true, gusMode = "error" } = {}) {
  return {
    // gus's downloads break off halfway (or wait in gus's queue); hal's and fay's finish at once; eve's run slowly; dora's peer
    // keeps the connection without sending a byte.
    gus: { online: gusOnline, transfer: gusMode },
    hal: { transfer: "complete", files: [{ filename: F.hal, size: toneSize, local: tone }] },
    eve: { transfer: "complete", speed: EVE_SPEED },
    dora: { transfer: "hold" },
    fay: { transfer: "complete" },
    // Peers downloading from the user.
    ivy: { transfer: "complete", speed: 2000 },
    jon: { transfer: "complete" },
    kim: { transfer: "hold" },
  };
}

const UPLOADS = [
  { username: "ivy", filename: "@@me\\Shared\\Glass Album\\01 - Night Song.flac", size: 300 * MB },
  {
    username: "jon",
    filename: "@@me\\Shared\\Glass Album\\02 - River Night.flac",
    size: MB,
    state: "Completed, Succeeded",
  },
];
const LATE_UPLOAD = { username: "kim", filename: "@@me\\Shared\\Other\\01 - Night Song.flac", size: 5 * MB };

async function download(username: string, files: string[], size = MB) {
  const r = await backend.ipc<number>("slsk_download", {
    username,
    files: files.map((filename) => ({ filename, size: filename === F.hal ? toneSize : size })),
  });
  expect(r.ok, r.error).toBe(true);
}

const table = () => page.locator(".tb-slsk-table");
const row = (label: string) =>
  table().locator("tbody tr", { has: page.locator(".tb-slsk-filename", { hasText: label }) });
const stateOf = (label: string) => row(label).locator(".tb-transfer-state");
const actionsOf = async (label: string) =>
  row(label)
    .locator(".tb-transfer-actions button")
    .evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
const downloadsBadge = () => page.locator(".tb-nav-item", { hasText: /^Downloads/ }).locator(".tb-nav-badge");
const stored = async () =>
  (await backend.ipc<{ username: string; filename: string; state: string }[]>("list_transfers")).value!;

async function toTab(name: string) {
  await page.locator("button.tb-slsk-tab", { hasText: name }).click();
}

beforeAll(async () => {
  peerFiles = mkdtempSync(join(tmpdir(), "tb-ui-peer-"));
  tone = join(peerFiles, "low-tide.flac");
  await taggedTone(tone, { title: "Low Tide", artist: "Tide Band", album: "Tide Lines" });
  toneSize = statSync(tone).size;
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: {
      TB_SLSKD_SCENARIO: JSON.stringify({ tick_ms: 50, peers: peers(), uploads: UPLOADS }),
    },
  });
  browser = await startBrowser();
  // A music folder, so the page opens on the shell rather than on the first-run guide.
  const music = join(backend.data, "music");
  mkdirSync(music, { recursive: true });
  expect((await backend.ipc("set_music_folders", { folders: [music] })).ok).toBe(true);
  // Two downloads move data at once; the others wait in the daemon's own queue ("Queued, Locally").
  expect(
    (
      await backend.ipc("set_soulseek_limits", {
        uploadSlots: 2,
        downloadSlots: 2,
        uploadSpeedLimitKbps: 500,
        downloadSpeedLimitKbps: 5000,
      })
    ).ok,
  ).toBe(true);
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  ({ page, errors, calls } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (peerFiles) rmSync(peerFiles, { recursive: true, force: true });
});

describe("the Downloads tab", () => {
  it("shows its empty state before anything was downloaded", { timeout: 90000 }, async () => {
    await page.locator(".tb-nav-item", { hasText: /^Soulseek/ }).click();
    await page.locator(".tb-slsk-status .tb-btn", { hasText: "Connect" }).click();
    await waitForLogin(backend);
    daemon = await daemonControl(backend.data);
    await toTab("Downloads");
    await page.locator(".tb-empty-title", { hasText: "No downloads yet" }).waitFor();
    // Nothing under way: the sidebar's Downloads entry shows no count.
    expect(await downloadsBadge().count()).toBe(0);
    await screenshots(page, "soulseek-transfers-empty");
  });

  it("lists each state with the actions it allows", { timeout: 90000 }, async () => {
    await download("gus", [F.gus1, F.gus2], 2 * MB);
    await download("hal", [F.hal]);
    await download("eve", [F.eve], 200 * MB);
    await download("dora", [F.dora], 5 * MB);
    // With eve's and dora's downloads holding both slots, fay's pair waits behind them. Their own rows are
    // what counts: gus's pair moves data for a moment first, and fay's pair sent then would find the
    // slots free once gus's break off.
    await waitFor(
      "eve and dora downloading",
      async () =>
        (await stored()).filter((t) => ["eve", "dora"].includes(t.username) && t.state === "downloading").length,
      (n) => n === 2,
    );
    await download("fay", [F.fay1, F.fay2]);
    // The two files named alike show their differing folder.
    const gus1 = "01 - Opening.flac · CD1";
    const gus2 = "01 - Opening.flac · CD2";
    await stateOf(gus1).filter({ hasText: "Failed" }).waitFor({ timeout: 30000 });
    await stateOf(gus2).filter({ hasText: "Failed" }).waitFor({ timeout: 30000 });
    await stateOf("01 - Low Tide.flac").filter({ hasText: "Done" }).waitFor({ timeout: 30000 });
    await stateOf("01 - Slow Signal.flac").filter({ hasText: "Downloading" }).waitFor({ timeout: 30000 });
    await stateOf("Held Back.flac").filter({ hasText: "Downloading" }).waitFor({ timeout: 30000 });
    await stateOf("01 - First Light.flac").filter({ hasText: "Waiting" }).waitFor({ timeout: 30000 });
    await stateOf("02 - Second Light.flac").filter({ hasText: "Waiting" }).waitFor();

    expect(await row(gus1).locator(".tb-transfer-error").textContent()).toBe(
      "Transfer failed: Remote connection closed",
    );
    expect(await row(gus1).locator(".tb-slsk-file").getAttribute("title")).toBe(F.gus1);
    expect(await actionsOf(gus1)).toEqual(["Retry", "Remove"]);
    // A finished row offers its file once the daemon has moved it and said where: a moment after "Done".
    await row("01 - Low Tide.flac").locator(".tb-transfer-actions button[aria-label=Play]").waitFor();
    expect(await actionsOf("01 - Low Tide.flac")).toEqual(["Play", "Show in file manager", "Remove"]);
    expect(await actionsOf("01 - Slow Signal.flac")).toEqual(["Pause", "Cancel"]);
    expect(await actionsOf("01 - First Light.flac")).toEqual(["Move to front of queue", "Pause", "Cancel"]);
    expect(await row("01 - Low Tide.flac").locator(".tb-transfer-pct").textContent()).toBe("100%");
    expect(await row("01 - Low Tide.flac").locator(".tb-transfer-speed").textContent()).toBe("—");
    expect(await row("01 - First Light.flac").locator(".tb-state-dot").getAttribute("class")).toBe(
      "tb-state-dot tb-state-dot--queued",
    );

    const toolbar = page.locator(".tb-slsk-toolbar");
    expect(await toolbar.locator(".tb-slsk-count").textContent()).toBe("4 active downloads");
    // The sidebar's Downloads entry counts the same: those downloading, waiting or paused.
    const active = (await stored()).filter((t) => ["downloading", "queued", "paused"].includes(t.state)).length;
    expect(active).toBe(4);
    expect(await downloadsBadge().textContent()).toBe(String(active));
    await toolbar.locator(".tb-btn", { hasText: "Retry 2 failed" }).waitFor();
    await toolbar.locator(".tb-btn", { hasText: "Clear failed" }).waitFor();

    // Sorted by user, then back by file.
    await table().locator("th", { hasText: "User" }).click();
    const users = await table().locator("tbody tr td:nth-child(2)").allTextContents();
    expect(users).toEqual([...users].sort());
    expect(await table().locator("th", { hasText: "User" }).locator(".tb-sort-arrow").getAttribute("class")).toBe(
      "tb-sort-arrow is-active",
    );
    await table().locator("th", { hasText: "File" }).click();
    await screenshots(page, "soulseek-transfers");
  });

  it("draws the speed curve from the second sample on, with the time left", { timeout: 60000 }, async () => {
    // The tab starts its samples afresh each time it opens: a row first shows without a curve.
    await toTab("Uploads");
    // Noted as they are drawn: the rows that show without a curve, and each curve's points when it first shows.
    await page.evaluate(() => {
      const w = window as unknown as { __bare?: string[]; __firstCurves?: [string, string][] };
      w.__bare = [];
      w.__firstCurves = [];
      const nameOf = (el: Element) => el.closest("tr")?.querySelector(".tb-slsk-filename")?.textContent ?? "";
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) {
            if (!(n instanceof Element)) continue;
            for (const tr of n.matches("tr") ? [n] : [...n.querySelectorAll("tr")])
              if (tr.getAttribute("data-state") === "downloading" && !tr.querySelector(".tb-sparkline"))
                w.__bare!.push(nameOf(tr));
            for (const svg of n.matches("svg.tb-sparkline") ? [n] : [...n.querySelectorAll("svg.tb-sparkline")])
              w.__firstCurves!.push([nameOf(svg), svg.querySelector("polyline")?.getAttribute("points") ?? ""]);
          }
      }).observe(document.body, { subtree: true, childList: true });
    });
    await toTab("Downloads");
    await row("01 - Slow Signal.flac").waitFor();
    const bare = await page.evaluate(() => (window as unknown as { __bare: string[] }).__bare);
    expect(bare).toContain("01 - Slow Signal.flac");

    const line = row("01 - Slow Signal.flac").locator("svg.tb-sparkline polyline");
    const points = await waitFor(
      "three samples of the running download",
      async () => ((await line.count()) ? ((await line.getAttribute("points")) ?? "").split(" ") : []),
      (p) => p.length >= 3,
    );
    // Growing bytes: the first sample lowest (at 13), the newest highest (at 3), across 84.
    expect(points[0]).toBe("0.0,13.0");
    expect(points.at(-1)).toBe("84.0,3.0");
    // The curve first showed at the second sample: two points, across the whole width.
    const curves = await page.evaluate(() => (window as unknown as { __firstCurves: string[][] }).__firstCurves);
    const first = curves.find(([name]) => name === "01 - Slow Signal.flac");
    expect(first?.[1].split(" ")).toEqual([expect.stringMatching(/^0\.0,/), expect.stringMatching(/^84\.0,/)]);
    expect(await line.getAttribute("stroke-width")).toBe("1.5");
    const speed = await row("01 - Slow Signal.flac").locator(".tb-transfer-speed").textContent();
    expect(speed).toMatch(/^156 KB\/s ~\d+:\d\d$/);
    // Held at 0 bytes: the speed 0 with no time left, and a flat curve.
    const held = row("Held Back.flac");
    expect(await held.locator(".tb-transfer-speed").textContent()).toBe("0 B/s");
    expect(await held.locator(".tb-transfer-eta").count()).toBe(0);
    await held.locator("svg.tb-sparkline").waitFor();
    expect(await held.locator(".tb-transfer-pct").textContent()).toBe("0%");
  });

  it("moves a waiting download to the front of the daemon's queue", { timeout: 60000 }, async () => {
    await row("02 - Second Light.flac").getByRole("button", { name: "Move to front of queue" }).click();
    await toastShown(page, "Moved to the front — 2 transfers re-queued");
    const order = await waitFor(
      "fay's files queued again",
      async () =>
        (
          await daemon.state<{ transfers: { username: string; filename: string; state: string; removed: boolean }[] }>()
        ).transfers
          .filter((t) => t.username === "fay" && !t.removed && t.state === "Queued, Locally")
          .map((t) => t.filename),
      (l) => l.length === 2,
    );
    expect(order).toEqual([F.fay2, F.fay1]);
    await stateOf("02 - Second Light.flac").filter({ hasText: "Waiting" }).waitFor();
    // Cancelling a waiting one takes it off the list.
    await row("01 - First Light.flac").getByRole("button", { name: "Cancel" }).click();
    await toastShown(page, "Download removed", "info");
    await row("01 - First Light.flac").waitFor({ state: "detached" });
  });

  it("pauses and resumes a download, and shows one the daemon cancelled", { timeout: 60000 }, async () => {
    await row("Held Back.flac").getByRole("button", { name: "Pause" }).click();
    await toastShown(page, "Download paused", "info");
    await stateOf("Held Back.flac").filter({ hasText: "Paused" }).waitFor();
    expect(await actionsOf("Held Back.flac")).toEqual(["Resume", "Remove"]);
    expect(await row("Held Back.flac").locator(".tb-transfer-speed").textContent()).toBe("—");
    // Its slot went to the file waiting behind it, which finished.
    await stateOf("02 - Second Light.flac").filter({ hasText: "Done" }).waitFor({ timeout: 30000 });
    await row("Held Back.flac").getByRole("button", { name: "Resume" }).click();
    await toastShown(page, "Download resumed", "info");
    await stateOf("Held Back.flac").filter({ hasText: "Downloading" }).waitFor({ timeout: 30000 });
    // Cancelled in the daemon's own interface: the row stays, to be removed.
    await daemon.post("/__test/cancel", { username: "dora", filename: F.dora });
    await stateOf("Held Back.flac").filter({ hasText: "Removed" }).waitFor({ timeout: 30000 });
    expect(await actionsOf("Held Back.flac")).toEqual(["Remove"]);
  });

  it("plays a finished download at the end of the play queue", async () => {
    await row("01 - Low Tide.flac").getByRole("button", { name: "Play" }).click();
    const queue = await waitFor(
      "the queue",
      async () => (await backend.ipc<{ queue: { path: string }[] }>("get_player_state")).value!.queue,
      (q) => q.length > 0,
    );
    expect(queue.at(-1)!.path).toMatch(/01 - Low Tide\.flac$/);
  });

  it("retries failed downloads, says when nothing could be retried, and clears them", { timeout: 90000 }, async () => {
    const toolbar = page.locator(".tb-slsk-toolbar");
    const failedRows = async () => (await stored()).filter((t) => t.username === "gus" && t.state === "failed").length;
    // With the peer offline the daemon takes none of them again.
    await daemon.scenario({ peers: peers({ gusOnline: false }) });
    await toolbar.locator(".tb-btn", { hasText: "Retry 2 failed" }).click();
    await toastShown(page, "Nothing to retry");
    await daemon.scenario({ peers: peers() });
    await toolbar.locator(".tb-btn", { hasText: "Clear failed" }).click();
    await toastShown(page, "2 failed downloads cleared");
    await row("01 - Opening.flac").first().waitFor({ state: "detached" });
    expect(await toolbar.locator(".tb-btn", { hasText: /^Retry/ }).count()).toBe(0);
    expect(await failedRows()).toBe(0);

    // Fetched again, they fail again; retried from a peer that now keeps them in its queue, they wait.
    await download("gus", [F.gus1, F.gus2], 2 * MB);
    await toolbar.locator(".tb-btn", { hasText: "Retry 2 failed" }).waitFor({ timeout: 30000 });
    await daemon.scenario({ peers: peers({ gusMode: "stall" }) });
    // The retry reads the rows: once the daemon has ended both, a whole sync after that has written them.
    await waitFor(
      "both ended at the daemon",
      async () =>
        (await daemon.state<{ transfers: { username: string; state: string; removed: boolean }[] }>()).transfers.filter(
          (t) => t.username === "gus" && !t.removed && t.state === "Completed, Errored",
        ).length,
      (n) => n === 2,
    );
    await transferSyncs(backend);
    expect(await failedRows()).toBe(2);
    await toolbar.locator(".tb-btn", { hasText: "Retry 2 failed" }).click();
    await toastShown(page, "Re-enqueued 2 failed downloads");
    await stateOf("01 - Opening.flac · CD1").filter({ hasText: "Waiting" }).waitFor({ timeout: 30000 });
    await stateOf("01 - Opening.flac · CD2").filter({ hasText: "Waiting" }).waitFor({ timeout: 30000 });
    await toolbar.locator(".tb-btn", { hasText: /^Retry/ }).waitFor({ state: "detached" });
  });

  it("clears the finished downloads, keeping those under way", { timeout: 60000 }, async () => {
    await page.locator(".tb-slsk-toolbar .tb-btn", { hasText: "Clear finished" }).click();
    await toastShown(page, "Finished downloads cleared", "info");
    await row("01 - Low Tide.flac").waitFor({ state: "detached" });
    await row("Held Back.flac").waitFor({ state: "detached" });
    await row("02 - Second Light.flac").waitFor({ state: "detached" });
    expect(await table().locator("tbody tr").count()).toBe(3);
    await stateOf("01 - Slow Signal.flac").filter({ hasText: "Downloading" }).waitFor();
    expect((await stored()).map((t) => t.state).sort()).toEqual(["downloading", "queued", "queued"]);
    expect(await downloadsBadge().textContent()).toBe("3");
  });
});

describe("the Uploads tab", () => {
  it("lists what peers fetch, read again every 3 s", { timeout: 60000 }, async () => {
    // The page's clock stands still, and each reading the page starts is counted as it starts: the
    // tab's readings are then counted against the clock exactly.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    // The clock runs again for the steps that follow, whatever happens here.
    onTestFinished(() => page.clock.resume());
    await page.evaluate(() => {
      const w = window as unknown as { __uploadReads?: number };
      w.__uploadReads = 0;
      const original = window.fetch;
      window.fetch = (input, init) => {
        if (typeof init?.body === "string" && init.body.startsWith('{"cmd":"slsk_uploads"')) w.__uploadReads!++;
        return original(input, init);
      };
    });
    const reads = () => page.evaluate(() => (window as unknown as { __uploadReads: number }).__uploadReads);
    await toTab("Uploads");
    const up = (label: string | RegExp) =>
      table().locator("tbody tr", { has: page.locator(".tb-slsk-filename", { hasText: label }) });
    const active = up(/^01 - Night Song\.flac$/);
    await active.waitFor();
    // One reading as the tab opens, then one more at each 3 s and none between.
    expect(await reads()).toBe(1);
    for (const n of [2, 3]) {
      await page.clock.runFor(2999);
      expect(await reads()).toBe(n - 1);
      await page.clock.runFor(1);
      expect(await reads()).toBe(n);
    }
    expect(await page.locator(".tb-slsk-count").textContent()).toBe("1 active upload · 2 total");
    expect(await active.locator(".tb-transfer-state").textContent()).toBe("Uploading");
    expect(await active.locator(".tb-state-dot").getAttribute("class")).toBe("tb-state-dot tb-state-dot--downloading");
    expect(await active.locator("td:nth-child(5)").textContent()).toBe("39.1 KB/s");
    const done = up("02 - River Night.flac");
    expect(await done.locator(".tb-transfer-state").textContent()).toBe("Done");
    expect(await done.locator(".tb-state-dot").getAttribute("class")).toBe("tb-state-dot tb-state-dot--completed");
    expect(await done.locator("td:nth-child(5)").textContent()).toBe("—");
    expect(await done.locator(".tb-transfer-pct").textContent()).toBe("0%");
    expect(await table().locator("thead th").allTextContents()).toEqual([
      "File ▲",
      "User ▲",
      "Online",
      "Progress",
      "Speed",
      "State ▲",
      "",
    ]);
    // A peer that starts fetching (once the daemon lists it) shows at the next reading, without leaving
    // the tab.
    await daemon.scenario({ uploads: [...UPLOADS, LATE_UPLOAD] });
    await waitFor(
      "kim's upload at the daemon",
      async () =>
        (await daemon.state<{ transfers: { username: string }[] }>()).transfers.some((t) => t.username === "kim"),
      (v) => v,
    );
    expect(await up("01 - Night Song.flac · Other").count()).toBe(0);
    await page.clock.runFor(3000);
    expect(await reads()).toBe(4);
    await up("01 - Night Song.flac · Other").waitFor();
    // Its file is named like ivy's: both now show their folders.
    await up("01 - Night Song.flac · Glass Album").waitFor();
    await page.locator(".tb-slsk-count", { hasText: "2 active uploads · 3 total" }).waitFor();
    await screenshots(page, "soulseek-uploads");
  });

  it("cancels an upload; the next reading shows it ended", { timeout: 60000 }, async () => {
    const kim = table().locator("tbody tr", { hasText: "kim" });
    const before = calls.length;
    await kim.getByRole("button", { name: "Cancel upload" }).click();
    await waitFor(
      "the cancel call",
      async () => calls.slice(before).find((c) => c.cmd === "slsk_cancel_upload"),
      (c) => !!c,
    );
    const sent = calls.slice(before).find((c) => c.cmd === "slsk_cancel_upload")!;
    const ids = (await daemon.state<{ transfers: { id: string; username: string }[] }>()).transfers;
    expect(sent.args).toEqual({ username: "kim", id: ids.find((t) => t.username === "kim")!.id });
    await kim.locator(".tb-transfer-state", { hasText: "Removed" }).waitFor({ timeout: 15000 });
    expect(await kim.locator(".tb-state-dot").getAttribute("class")).toBe("tb-state-dot tb-state-dot--cancelled");
    expect(await kim.locator("td:nth-child(5)").textContent()).toBe("—");
    await page.locator(".tb-slsk-count", { hasText: "1 active upload · 3 total" }).waitFor();
  });

  it("opens the private chat with a peer from its upload", async () => {
    await table().locator("tbody tr", { hasText: "ivy" }).getByRole("button", { name: "Message ivy" }).click();
    await page.locator(".tb-nav-item.is-active", { hasText: /^Chat/ }).waitFor();
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
