// A listening party between two programs, each with a daemon stand-in of its own at its real timing, the
// two daemons on one chat network: the guest follows the host's track when it ends by itself and when
// the host presses Next, Resume after a pause goes on from where the party paused on both, and the
// party's control messages never become chat rows on either side.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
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
  waitFor,
  waitForLogin,
  type Backend,
  type Browser,
} from "./harness";

const ROOM = "listening lounge";
const network = mkdtempSync(join(tmpdir(), "tb-party-net-"));
const scenario = JSON.stringify({ network: { dir: network }, rooms: [{ name: ROOM, users: [] }] });

interface PlayerState {
  state: string;
  position_secs: number;
  queue: { title: string | null }[];
  index: number | null;
}
interface Party {
  index: number | null;
  position: number;
  playing: boolean;
  queue: { title: string; track_id: number }[];
}

let host: Backend;
let guest: Backend;
let browser: Browser;
let page: Page;

const value = async <T>(on: Backend, cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
  const r = await on.ipc<T>(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value as T;
};
const player = (on: Backend) => value<PlayerState>(on, "get_player_state");
const party = (on: Backend) => value<Party | null>(on, "party_status", { room: ROOM });
const playing = (p: PlayerState) => (p.state === "playing" && p.index !== null ? p.queue[p.index]?.title : null);

async function program(user: string): Promise<Backend> {
  const b = await startBackend({ prepare: (data) => installDaemonStandin(data), env: { TB_SLSKD_SCENARIO: scenario } });
  const music = join(b.data, "music");
  // Three tracks of 8 s: long enough to pause in, short enough to end by themselves.
  await makeLibrary(music, { albums: 1, perAlbum: 3, seconds: 8 });
  await scanLibrary(b, 3, music);
  await value(b, "slsk_set_credentials", { username: user, password: "secret" });
  await value(b, "slsk_setup");
  await waitForLogin(b);
  await value(b, "slsk_join_room", { name: ROOM });
  return b;
}

beforeAll(async () => {
  [host, guest] = await Promise.all([program("hostess"), program("guest")]);
  browser = await startBrowser();
  ({ page } = await openShell(browser, guest));
}, 180000);

afterAll(async () => {
  await browser?.close();
  await Promise.all([host?.stop(), guest?.stop()]);
  rmSync(network, { recursive: true, force: true });
});

describe("a party between two programs", () => {
  it(
    "follows every track change of the host, resumes where it paused, keeps control out of chat",
    { timeout: 150000 },
    async () => {
      await value(host, "party_start", { room: ROOM });
      const tracks = await value<{ id: number; title: string }[]>(host, "all_tracks");
      const order = [...tracks].sort((a, b) => a.id - b.id);
      for (const t of order) await value(host, "party_add", { room: ROOM, trackId: t.id });
      await waitFor(
        "the guest seeing the party",
        () => party(guest),
        (p) => (p?.queue.length ?? 0) === 3,
      );
      await value(guest, "party_join", { room: ROOM });
      await value(host, "party_play", { room: ROOM, index: 0 });
      await waitFor(
        "the guest playing the first track",
        () => player(guest),
        (p) => playing(p) === order[0].title,
      );

      // The host's first track ends by itself: the guest moves on with it.
      await waitFor(
        "the host on the second track",
        () => player(host),
        (p) => playing(p) === order[1].title,
        30000,
      );
      await waitFor(
        "the guest on the second track",
        () => player(guest),
        (p) => playing(p) === order[1].title,
        10000,
      );
      expect((await party(host))?.index).toBe(1);

      // The host presses the player bar's Next.
      await value(host, "player_next");
      await waitFor(
        "the guest on the third track",
        () => player(guest),
        (p) => playing(p) === order[2].title,
        10000,
      );
      expect((await party(host))?.index).toBe(2);

      // Pause a few seconds in, then Resume: both go on from the paused position.
      await waitFor(
        "the host some way in",
        () => player(host),
        (p) => p.position_secs >= 2,
      );
      await value(host, "party_pause", { room: ROOM });
      const paused = (await player(host)).position_secs;
      await waitFor(
        "the guest paused",
        () => player(guest),
        (p) => p.state === "paused",
      );
      await value(host, "party_play", { room: ROOM, index: 2 });
      const resumed = await player(host);
      expect(resumed.state).toBe("playing");
      expect(resumed.position_secs).toBeGreaterThanOrEqual(paused - 0.3);
      const followed = await waitFor(
        "the guest playing on",
        () => player(guest),
        (p) => p.state === "playing",
        10000,
      );
      expect(followed.position_secs).toBeGreaterThan(paused - 2.5);

      // The guest's panel shows the party where it is, not where its last play put it.
      await page.locator(".tb-nav-item", { hasText: /^Chat/ }).click();
      await page.locator(".tb-chat-threads .tb-chat-thread-name", { hasText: ROOM }).click();
      await page.locator(".tb-party-now-title", { hasText: order[2].title }).waitFor();
      await page.locator(".tb-party-times", { hasText: /^0:0[1-8] \/ 0:08$/ }).waitFor();
      await screenshots(page, "party-two-guest");

      // Neither side holds a chat row of the party's control messages.
      for (const on of [host, guest]) {
        const rows = await value<{ text: string }[]>(on, "chat_history_room", { room: ROOM, limit: 500 });
        expect(rows.filter((r) => r.text.startsWith("[tb-party]"))).toEqual([]);
      }
      const seen = await page.locator(".tb-chat-msg-text").allTextContents();
      expect(seen.filter((t) => t.startsWith("[tb-party]"))).toEqual([]);
    },
  );
});
