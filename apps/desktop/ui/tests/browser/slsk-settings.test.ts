// The settings page's Soulseek and Privacy cards against the real program in serve mode, with the daemon
// stand-in installed as the daemon and the release host and address lookup stand-ins as the web: the
// transfer limits and the low-profile preset, the privacy switches, the purges, the public-address
// check, and a daemon update checked, downloaded, verified and installed while connected.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  buildDir,
  daemonControl,
  installDaemonStandin,
  openShell,
  recordCalls,
  screenshotPath,
  screenshots,
  startBackend,
  startBrowser,
  startReleaseStandin,
  toastShown,
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
  type LineStandin,
} from "./harness";

const run = promisify(execFile);

let backend: Backend;
let browser: Browser;
let release: LineStandin;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;
let scratch: string;

interface SoulseekConfig {
  upload_slots: number;
  download_slots: number;
  upload_speed_limit_kbps: number;
  download_speed_limit_kbps: number;
  sharing_paused: boolean;
  keep_chat_history: boolean | null;
  share_folders: string[];
}
const soulseek = async () => (await backend.ipc<{ soulseek: SoulseekConfig }>("get_config")).value!.soulseek;
const card = (title: string) =>
  page.locator(".tb-settings-card", { has: page.locator(".tb-section-title", { hasText: title }) });
const limitValue = (label: string) =>
  card("Soulseek").locator(".tb-limit", { hasText: label }).locator(".tb-settings-value");
const limitsShown = async () =>
  Promise.all(
    ["Upload slots", "Download slots", "Upload limit", "Download limit"].map((l) => limitValue(l).textContent()),
  );
const check = (name: string) => card("Privacy").getByRole("checkbox", { name });
const lobbyHistory = async () =>
  (await backend.ipc<{ text: string }[]>("chat_history_room", { room: "lobby", limit: 50 })).value!;

/** A release archive as the code-hosting service publishes it: the daemon stand-in as `slskd`, reporting
 * `version` as its build. Answers the archive's SHA-256. */
async function releaseArchive(version: string): Promise<{ zip: string; sha256: string }> {
  const dir = join(scratch, `release-${version}`);
  mkdirSync(dir, { recursive: true });
  copyFileSync(join(buildDir(), "tests/standins/slskd/slskd-standin"), join(dir, "slskd"));
  chmodSync(join(dir, "slskd"), 0o755);
  writeFileSync(join(dir, "standin-version"), `${version}.0\n`);
  const zip = join(scratch, `slskd-${version}-linux-x64.zip`);
  await run("zip", ["-q", "-X", zip, "slskd", "standin-version"], { cwd: dir });
  return { zip, sha256: createHash("sha256").update(readFileSync(zip)).digest("hex") };
}

async function publishLatest(version: string) {
  const { zip, sha256 } = await releaseArchive(version);
  const reply = JSON.stringify({
    tag_name: version,
    name: version,
    assets: [{ name: `slskd-${version}-linux-x64.zip`, size: 1, digest: `sha256:${sha256}` }],
  });
  await release.send({
    op: "serve",
    path: `/slskd/slskd/releases/download/${version}/slskd-${version}-linux-x64.zip`,
    file: zip,
  });
  await release.send({ op: "serve", path: "/repos/slskd/slskd/releases/latest", body: reply });
  await release.send({ op: "serve", path: `/repos/slskd/slskd/releases/tags/${version}`, body: reply });
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "tb-ui-release-"));
  release = await startReleaseStandin();
  await release.send({ op: "ip", status: 200, body: '{"ip":"203.0.113.7"}' });
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: {
      ...release.env,
      TB_SLSKD_SCENARIO: JSON.stringify({
        tick_ms: 50,
        peers: { alice: { transfer: "complete" } },
      }),
    },
  });
  browser = await startBrowser();
  // A music folder, so the page opens on the shell rather than on the first-run guide.
  const music = join(backend.data, "music");
  mkdirSync(music, { recursive: true });
  expect((await backend.ipc("set_music_folders", { folders: [music] })).ok).toBe(true);
  expect((await backend.ipc("slsk_set_credentials", { username: "me", password: "secret" })).ok).toBe(true);
  expect(
    (
      await backend.ipc("set_soulseek_limits", {
        uploadSlots: 3,
        downloadSlots: 4,
        uploadSpeedLimitKbps: 1250,
        downloadSpeedLimitKbps: 990,
      })
    ).ok,
  ).toBe(true);
  ({ page, errors, calls } = await openShell(browser, backend));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await release?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function openSettings() {
  await page.locator(".tb-nav-item", { hasText: /^Settings/ }).click();
  await card("Privacy").waitFor();
}

describe("the Soulseek card", () => {
  it("shows the saved limits, applies moved sliders and reads them back", { timeout: 60000 }, async () => {
    await openSettings();
    await card("Privacy").getByText("Hide your 0 shared folders from the network.", { exact: false }).waitFor();
    await limitValue("Upload limit").filter({ hasText: "1.3 MB/s" }).waitFor();
    expect(await limitsShown()).toEqual(["3", "4", "1.3 MB/s", "990 KB/s"]);
    await card("Soulseek").getByRole("slider", { name: "Download limit" }).fill("1000");
    await card("Soulseek").getByRole("slider", { name: "Upload slots" }).fill("5");
    expect(await limitsShown()).toEqual(["5", "4", "1.3 MB/s", "1 MB/s"]);
    // Nothing is saved before Apply.
    expect((await soulseek()).download_speed_limit_kbps).toBe(990);
    await card("Soulseek").locator(".tb-btn", { hasText: "Apply limits" }).click();
    await toastShown(page, "Limits applied — the connection restarts to pick them up");
    expect(await soulseek()).toMatchObject({
      upload_slots: 5,
      download_slots: 4,
      upload_speed_limit_kbps: 1250,
      download_speed_limit_kbps: 1000,
    });
    expect(calls.filter((c) => c.cmd === "set_soulseek_limits").at(-1)!.args).toEqual({
      uploadSlots: 5,
      downloadSlots: 4,
      uploadSpeedLimitKbps: 1250,
      downloadSpeedLimitKbps: 1000,
    });
  });

  it("connects, and checks for a daemon update, installs it and restarts on it", { timeout: 120000 }, async () => {
    await publishLatest("0.26.1");
    await card("Soulseek").locator(".tb-slsk-status-row .tb-btn", { hasText: "Connect" }).click();
    await waitForLogin(backend);
    await card("Soulseek").locator(".tb-slsk-pill", { hasText: "Connected as me" }).waitFor({ timeout: 30000 });
    const row = card("Soulseek").locator(".tb-slskd-version");
    // Checked again once connected: the running daemon names its own build.
    await row.locator(".tb-btn", { hasText: "Check for updates" }).click();
    await row.locator("span", { hasText: "slskd v0.26.0.0 → v0.26.1 available" }).waitFor({ timeout: 30000 });
    await fullShot("settings-soulseek-update");
    await row.locator(".tb-btn", { hasText: "Update slskd" }).click();
    await toastShown(page, "slskd v0.26.1 installed — the connection restarts");
    // The new build runs and says so; a release tag without the fourth number is the same release.
    await row.locator("span", { hasText: "slskd v0.26.1.0 (up to date)" }).waitFor({ timeout: 30000 });
    await row.locator(".tb-btn", { hasText: "Check for updates" }).waitFor();
    const bin = join(backend.data, "Tambrel", "bin");
    expect(readFileSync(join(bin, ".version"), "utf8").trim()).toBe("0.26.1");
    expect(readFileSync(join(bin, "standin-version"), "utf8").trim()).toBe("0.26.1.0");
    await waitForLogin(backend);
    await card("Soulseek").evaluate((el) => el.scrollIntoView({ block: "start" }));
    await page.locator(".tb-toast").first().waitFor({ state: "detached" });
    await screenshots(page, "settings-soulseek");
    const requests = await release.send<string[]>({ op: "requests" });
    expect(requests).toContain("/slskd/slskd/releases/download/0.26.1/slskd-0.26.1-linux-x64.zip");
  });

  it("refuses an archive whose digest is not the published one, and keeps the daemon", { timeout: 60000 }, async () => {
    await publishLatest("0.26.2");
    // The archive served is another build than the one the release lists.
    const other = await releaseArchive("0.26.9");
    await release.send({
      op: "serve",
      path: "/slskd/slskd/releases/download/0.26.2/slskd-0.26.2-linux-x64.zip",
      file: other.zip,
    });
    const row = card("Soulseek").locator(".tb-slskd-version");
    await row.locator(".tb-btn", { hasText: "Check for updates" }).click();
    await row.locator(".tb-btn", { hasText: "Update slskd" }).click();
    await page.waitForFunction(() =>
      ((window as unknown as { __toasts: string[] }).__toasts ?? []).some(
        (t) => t.includes("tb-toast--error") && /expected|SHA-256|digest/i.test(t),
      ),
    );
    expect(readFileSync(join(backend.data, "Tambrel", "bin", "standin-version"), "utf8").trim()).toBe("0.26.1.0");
    await row.locator(".tb-btn", { hasText: "Update slskd" }).waitFor();
  });
});

describe("the Soulseek card's account and folders", () => {
  it("shares folders chosen in the dialog and stops sharing one", { timeout: 90000 }, async () => {
    const a = join(backend.data, "share-a");
    const b = join(backend.data, "share-b");
    mkdirSync(a, { recursive: true });
    mkdirSync(b, { recursive: true });
    const slsk = card("Soulseek");
    await backend.scriptDialogs([[a, b]]);
    await slsk.locator(".tb-btn", { hasText: "Add share folder" }).click();
    await toastShown(page, "Share folders updated");
    // The dialog says what the folders are for.
    expect(calls.filter((c) => c.cmd === "plugin:dialog|open").at(-1)!.args.options).toMatchObject({
      title: "Choose folders to share",
    });
    await slsk.locator(".tb-folder-row", { hasText: b }).waitFor();
    expect((await soulseek()).share_folders).toEqual([a, b]);
    await slsk.getByRole("button", { name: `Stop sharing ${b}` }).click();
    await slsk.locator(".tb-folder-row", { hasText: b }).waitFor({ state: "detached" });
    expect((await soulseek()).share_folders).toEqual([a]);
    await card("Privacy").getByText("Hide your 1 shared folder from the network.", { exact: false }).waitFor();
    await waitForLogin(backend);
  });

  it("saves the trimmed account, empties the password and keeps the name", { timeout: 90000 }, async () => {
    const slsk = card("Soulseek");
    const name = slsk.getByRole("textbox", { name: "Soulseek username" });
    const secret = slsk.getByLabel("Soulseek password");
    await name.fill("  me ");
    await secret.fill("secret");
    await slsk.locator(".tb-btn", { hasText: "Save & Connect" }).click();
    await toastShown(page, "Credentials saved");
    await waitFor(
      "the password emptied",
      () => secret.inputValue(),
      (v) => v === "",
    );
    expect(await name.inputValue()).toBe("  me ");
    expect(calls.filter((c) => c.cmd === "slsk_set_credentials").at(-1)!.args).toEqual({
      username: "me",
      password: "secret",
    });
    expect(await slsk.locator(".tb-btn", { hasText: "Save & Connect" }).isDisabled()).toBe(true);
    await waitForLogin(backend);
  });

  it("switches automatic organising on with the saved pattern", async () => {
    await card("Soulseek").getByRole("checkbox", { name: "Auto-organize downloads" }).click();
    await waitFor(
      "the switch saved",
      async () =>
        (await backend.ipc<{ organize: { auto_organize_downloads: boolean } }>("get_config")).value!.organize
          .auto_organize_downloads,
      (v) => v,
    );
    expect(calls.filter((c) => c.cmd === "set_organize_config").at(-1)!.args).toEqual({
      pattern: "%albumartist%/%album%/%track% - %title%",
      autoOrganizeDownloads: true,
    });
  });
});

describe("the Privacy card", () => {
  it("pauses sharing and switches off the chat history kept until then", { timeout: 60000 }, async () => {
    const privacy = card("Privacy");
    // While history is kept, a room's messages are stored: the user's own post and one from a peer.
    expect((await backend.ipc("slsk_join_room", { name: "lobby" })).ok).toBe(true);
    expect((await backend.ipc("slsk_send_room_message", { name: "lobby", text: "hello lobby" })).ok).toBe(true);
    const daemon = await daemonControl(backend.data);
    await daemon.post("/__test/room-message", { room: "lobby", username: "alice", message: "hi me" });
    await waitFor(
      "the stored room messages",
      async () => (await lobbyHistory()).map((m) => m.text),
      (texts) => [...texts].sort().join("|") === "hello lobby|hi me",
    );
    expect(await check("Pause sharing").isChecked()).toBe(false);
    expect(await check("Keep chat history").isChecked()).toBe(true);
    await check("Pause sharing").click(); // checked once the setting is saved and read back
    await toastShown(page, "Sharing paused — your folders are hidden from the network");
    await waitFor(
      "sharing paused",
      async () => (await soulseek()).sharing_paused,
      (v) => v === true,
    );
    await waitFor(
      "the box ticked",
      () => check("Pause sharing").isChecked(),
      (v) => v,
    );
    await check("Pause sharing").click();
    await toastShown(page, "Sharing resumed — your folders are visible again");
    await check("Keep chat history").click();
    await waitFor(
      "chat history off",
      async () => (await soulseek()).keep_chat_history,
      (v) => v === false,
    );
    await waitFor(
      "the box cleared",
      () => check("Keep chat history").isChecked(),
      (v) => !v,
    );
    expect(calls.filter((c) => c.cmd === "set_privacy").map((c) => c.args)).toEqual([
      { sharingPaused: true, keepChatHistory: true },
      { sharingPaused: false, keepChatHistory: true },
      { sharingPaused: false, keepChatHistory: false },
    ]);
    // What peers see: the account and the daemon's listening port.
    await privacy.locator(".tb-privacy-grid dd", { hasText: /^me$/ }).waitFor();
    expect(await privacy.locator(".tb-privacy-grid dd").nth(1).textContent()).toMatch(/^\d+$/);
  });

  it("fetches the public address only when asked", { timeout: 60000 }, async () => {
    const privacy = card("Privacy");
    expect(await release.send<string[]>({ op: "ip_requests" })).toEqual([]);
    expect(await privacy.locator(".tb-privacy-ip").textContent()).toBe("not checked");
    await privacy.locator(".tb-btn", { hasText: "Check now" }).click();
    await privacy.locator(".tb-privacy-ip", { hasText: "203.0.113.7" }).waitFor();
    await privacy.locator(".tb-btn", { hasText: "Re-check" }).waitFor();
    expect(await release.send<string[]>({ op: "ip_requests" })).toEqual(["/?format=json"]);
    // A lookup that fails says so and keeps the last address.
    await release.send({ op: "ip", status: 503, body: "" });
    await privacy.locator(".tb-btn", { hasText: "Re-check" }).click();
    await page.waitForFunction(() =>
      ((window as unknown as { __toasts: string[] }).__toasts ?? []).some(
        (t) => t.includes("tb-toast--error") && t.includes("503"),
      ),
    );
    expect(await privacy.locator(".tb-privacy-ip").textContent()).toBe("203.0.113.7");
  });

  it("clears the local traces", { timeout: 90000 }, async () => {
    // The privacy switches restarted the daemon.
    await waitForLogin(backend);
    // One finished download and one search leave rows behind.
    expect(
      (
        await backend.ipc("slsk_download", {
          username: "alice",
          files: [{ filename: "@@alice\\a\\x.flac", size: 100 }],
        })
      ).ok,
    ).toBe(true);
    await waitFor(
      "the finished download's row",
      async () => (await backend.ipc<{ state: string }[]>("list_transfers")).value!.map((t) => t.state),
      (s) => s.length === 1 && s[0] === "completed",
    );
    expect((await backend.ipc("slsk_search", { query: "night drive", limit: 10, searchKey: "t-1" })).ok).toBe(true);
    expect((await backend.ipc<unknown[]>("search_history", { limit: 10 })).value!.length).toBe(1);
    const privacy = card("Privacy");
    await privacy.locator(".tb-btn", { hasText: "Clear chat history" }).click();
    await toastShown(page, "2 chat messages deleted");
    expect(await lobbyHistory()).toEqual([]);
    await privacy.locator(".tb-btn", { hasText: "Clear transfer history" }).click();
    await toastShown(page, "1 transfer row deleted");
    expect((await backend.ipc<unknown[]>("list_transfers")).value).toEqual([]);
    await privacy.locator(".tb-btn", { hasText: "Clear search history" }).click();
    await toastShown(page, "Search history cleared");
    expect((await backend.ipc<unknown[]>("search_history", { limit: 10 })).value).toEqual([]);
  });

  it("applies the low-profile limits, download side included", { timeout: 60000 }, async () => {
    await card("Privacy").locator(".tb-btn", { hasText: "Apply low-profile limits" }).click();
    await toastShown(page, "Low-profile limits applied");
    expect(await soulseek()).toMatchObject({
      upload_slots: 1,
      download_slots: 2,
      upload_speed_limit_kbps: 100,
      download_speed_limit_kbps: 1000,
    });
    await limitValue("Upload limit").filter({ hasText: "100 KB/s" }).waitFor();
    expect(await limitsShown()).toEqual(["1", "2", "100 KB/s", "1 MB/s"]);
    await card("Privacy").scrollIntoViewIfNeeded();
    // The toasts of the purges and the preset run out first, so that the picture shows the card.
    await page.locator(".tb-toast").first().waitFor({ state: "detached" });
    await screenshots(page, "settings-privacy");
    await fullShot("settings-soulseek-privacy");
  });

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});

/** A full-height picture of the page at 1280 wide: the window made tall enough for the whole column. */
async function fullShot(name: string) {
  const before = page.viewportSize();
  const height = await page.locator(".tb-content-scroll").evaluate((el) => el.scrollHeight + 200);
  await page.setViewportSize({ width: 1280, height: Math.max(800, height) });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath(`${name}.png`) });
  if (before) await page.setViewportSize(before);
}
