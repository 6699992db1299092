// The chat page and the listening-party panel against the real program in serve mode, with the daemon
// stand-in as the network: the offline state and Connect, the room directory, room messages (the user's
// own as "me", peers' texts and names shown as text, never as markup), the now-playing share and its
// search, the auto-join star, a private conversation, and a party hosted here and one followed here,
// the other side played by the stand-in's room members sending party messages into the room.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  daemonControl,
  installDaemonStandin,
  makeLibrary,
  openShell,
  recordCalls,
  scanLibrary,
  screenshots,
  startBackend,
  startBrowser,
  toastShown,
  waitFor,
  type Backend,
  type Browser,
  type DaemonControl,
} from "./harness";

const ME = "dana";
const MARKER = "[tb-party]";
const INVITE = "[party] Listening party is on — join to listen along.";
const END_QUESTION = "End the party? Everyone in the room stops following.";

// The library (makeLibrary's first album): two one-minute tracks.
const NIGHT = { title: "Night Drive", artist: "The Embers", album: "Night Sessions" };
const SIGNAL = { title: "Signal Song", artist: "The Embers", album: "Night Sessions" };

// A directory of 100 rooms; the first three are the ones joined, "hideout" is private.
const filler = Array.from({ length: 96 }, (_, i) => `room-${String(i).padStart(2, "0")}`);
const ROOMS = [
  { name: "lobby", users: ["rhea", "zoe", "Abe"] },
  { name: "listening", users: ["rhea"] },
  { name: "jazz", users: ["zoe"] },
  { name: "hideout", users: ["zoe"], private: true },
  ...filler.map((name, i) => ({ name, users: Array.from({ length: (i % 7) + 1 }, (_, u) => `u${u}`) })),
];

let backend: Backend;
let browser: Browser;
let daemon: DaemonControl;
let page: Page;
let errors: string[];
let calls: ReturnType<typeof recordCalls>;

interface PlayerState {
  state: string;
  position_secs: number;
  queue: { title: string | null }[];
  index: number | null;
}
const player = async () => (await backend.ipc<PlayerState>("get_player_state")).value!;

/** A room message from another user, as the server relays it. */
const say = (room: string, username: string, message: string) =>
  daemon.post("/__test/room-message", { room, username, message });
const party = (room: string, username: string, message: Record<string, unknown>) =>
  say(room, username, MARKER + JSON.stringify(message));

/** The texts the user posted into a room through the daemon, in order. */
async function posted(room: string): Promise<string[]> {
  return (await daemon.log())
    .filter((r) => r.method === "POST" && r.path === `/api/v0/rooms/joined/${room}/messages`)
    .map((r) => JSON.parse(r.body) as string);
}

const panel = () => page.locator(".tb-chat-users");
const messages = () => page.locator(".tb-chat-messages .tb-chat-msg");
const exactly = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
/** The open thread's message whose text is exactly this one. */
const message = (text: string | RegExp) =>
  messages().filter({
    has: page.locator(".tb-chat-msg-text", { hasText: typeof text === "string" ? exactly(text) : text }),
  });
const thread = (name: string) =>
  page.locator(".tb-chat-threads > .tb-chat-thread", { has: page.locator(".tb-chat-thread-name", { hasText: name }) });

const chatBadge = () => page.locator(".tb-nav-item", { hasText: /^Chat/ }).locator(".tb-nav-badge");

async function toChat() {
  await page.locator(".tb-nav-item", { hasText: /^Chat/ }).click();
  await page.locator(".tb-chat, .tb-empty").first().waitFor();
}

async function openRoom(room: string) {
  await thread(`# ${room}`).click();
  await page.locator(".tb-chat-title", { hasText: new RegExp(`^${room}$`) }).waitFor();
}

/** Waits until a message has shown in the open thread; party messages before it have been handled. */
async function barrier(room: string, text: string) {
  await say(room, "zoe", text);
  await message(text).waitFor();
}

beforeAll(async () => {
  backend = await startBackend({
    prepare: (data) => installDaemonStandin(data),
    env: {
      TB_SLSKD_SCENARIO: JSON.stringify({ rooms: ROOMS }),
    },
  });
  browser = await startBrowser();
  const music = join(backend.data, "music");
  await makeLibrary(music, { albums: 1, perAlbum: 2, seconds: 60 });
  await scanLibrary(backend, 2, music);
  expect((await backend.ipc("slsk_set_credentials", { username: ME, password: "secret" })).ok).toBe(true);
  ({ page, errors, calls } = await openShell(browser, backend));
  // A text or name that a page read as markup would set this.
  await page.evaluate(() => ((window as unknown as { __pwned?: number }).__pwned = 0));
}, 120000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe("the chat page", () => {
  it("is offline until connected; Connect logs in and shows the rooms", { timeout: 60000 }, async () => {
    await toChat();
    await page.locator(".tb-empty-title", { hasText: "Chat is offline" }).waitFor();
    await screenshots(page, "chat-offline");
    await page.locator(".tb-empty-action", { hasText: "Connect" }).click();
    await page.locator(".tb-chat-section-label", { hasText: "Rooms" }).waitFor({ timeout: 30000 });
    daemon = await daemonControl(backend.data);
    await page.locator(".tb-chat-hint", { hasText: "Join a room from the directory below." }).waitFor();
    await page.locator(".tb-chat-hint", { hasText: "Private conversations appear here." }).waitFor();
    await page.locator(".tb-empty-title", { hasText: "Pick a conversation" }).waitFor();
  });

  it("lists at most 60 rooms of the directory, none of the joined ones", async () => {
    const toggle = page.locator(".tb-chat-directory-toggle");
    await toggle.filter({ hasText: "Public rooms (100)" }).waitFor();
    await toggle.click();
    const entries = page.locator(".tb-chat-directory .tb-chat-thread");
    expect(await entries.count()).toBe(60);
    expect(await entries.nth(3).getAttribute("title")).toBe("Private room");
    expect(await entries.nth(4).getAttribute("title")).toBe("1 users");
    await screenshots(page, "chat-directory");
    // Joining from the directory opens the room.
    await entries.filter({ hasText: "# lobby" }).click();
    await toastShown(page, "Joined lobby");
    await page.locator(".tb-chat-title", { hasText: /^lobby$/ }).waitFor();
    for (const room of ["listening", "jazz"])
      expect((await backend.ipc("slsk_join_room", { name: room })).ok).toBe(true);
    await thread("# jazz").waitFor();
    expect(await page.locator(".tb-chat-threads > .tb-chat-thread .tb-chat-thread-name").allTextContents()).toEqual(
      expect.arrayContaining(["# lobby", "# listening", "# jazz"]),
    );
    await toggle.filter({ hasText: "Public rooms (100)" }).waitFor();
    await waitFor(
      "the directory without the joined rooms",
      () => entries.locator(".tb-chat-thread-name").allTextContents(),
      (names) => names.length === 60 && names[0] === "# hideout",
    );
    expect(await entries.locator(".tb-chat-thread-name").allTextContents()).toEqual(
      ROOMS.slice(3, 63).map((r) => `# ${r.name}`),
    );
    await toggle.click();
    expect(await entries.count()).toBe(0);
  });

  it("shows the user's own posts as “me” and sends nothing for blank text", async () => {
    const box = page.getByRole("textbox", { name: "Message" });
    expect(await box.getAttribute("placeholder")).toBe("Message #lobby");
    await box.fill("hello room");
    await box.press("Enter");
    expect(await box.inputValue()).toBe("");
    const own = message("hello room");
    await own.waitFor();
    expect(await own.getAttribute("class")).toBe("tb-chat-msg is-own");
    expect(await own.locator(".tb-chat-msg-user").textContent()).toBe("me");
    expect(await own.locator(".tb-chat-msg-time").textContent()).toMatch(/^\d\d:\d\d/);
    expect(await posted("lobby")).toEqual(["hello room"]);
    // Only spaces: the button stays off, Enter sends nothing and the field keeps its text.
    await box.fill("   ");
    expect(await page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    await box.press("Enter");
    expect(await box.inputValue()).toBe("   ");
    expect(calls.filter((c) => c.cmd === "slsk_send_room_message")).toHaveLength(1);
    await box.fill("");
    // The room's history keeps the post as the user's own when the room is opened again.
    await openRoom("jazz");
    await openRoom("lobby");
    expect(await message("hello room").getAttribute("class")).toBe("tb-chat-msg is-own");
  });

  it("shows peers' texts and names as text: no markup, no links, nothing runs", { timeout: 60000 }, async () => {
    const img = `<img src=x onerror="window.__pwned=1">`;
    const link = `[click me](javascript:window.__pwned=2) <a href="javascript:window.__pwned=3">here</a>`;
    const name = `<b onmouseover="window.__pwned=4">zed</b>`;
    await say("lobby", name, img);
    await say("lobby", "rhea", link);
    await say("lobby", "rhea", `javascript:window.__pwned=5`);
    await message("javascript:window.__pwned=5").waitFor();
    expect(await message(img).locator(".tb-chat-msg-text").textContent()).toBe(img);
    expect(await message(img).locator(".tb-chat-msg-user").textContent()).toBe(name);
    expect(await message(link).locator(".tb-chat-msg-text").textContent()).toBe(link);
    expect(await message(img).getAttribute("class")).toBe("tb-chat-msg");
    expect(await page.locator(".tb-chat-messages img, .tb-chat-messages a, .tb-chat-messages b").count()).toBe(0);
    // The sender joined the room's users; a fresh read of them shows the name as text too.
    await openRoom("jazz");
    await openRoom("lobby");
    const users = page.locator(".tb-chat-user-list .tb-chat-user");
    await users.filter({ hasText: "zed" }).waitFor();
    expect(await page.locator(".tb-chat-users b, .tb-chat-users img").count()).toBe(0);
    expect(await users.locator(".tb-chat-user-name").allTextContents()).toContain(name);
    // The own name first, marked, even though other names sort before it.
    expect(await users.first().getAttribute("class")).toBe("tb-chat-user is-you");
    expect(await users.first().textContent()).toBe(`${ME}you`);
    await page.locator(".tb-chat-header-meta", { hasText: "5 users here" }).waitFor();
    await message(img).locator(".tb-chat-msg-user").hover();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBe(0);
    await screenshots(page, "chat-room");
  });

  it("shares what plays, and finds a peer's now-playing post on Soulseek", { timeout: 60000 }, async () => {
    const share = page.locator(".tb-chat-actions .tb-btn", { hasText: "Share now playing" });
    expect(await share.isDisabled()).toBe(true);
    const tracks = (await backend.ipc<{ id: number; title: string }[]>("all_tracks")).value!;
    const night = tracks.find((t) => t.title === NIGHT.title)!;
    expect((await backend.ipc("set_queue_and_play", { trackIds: [night.id], startIndex: 0 })).ok).toBe(true);
    await waitFor(
      "the share button",
      () => share.isDisabled(),
      (off) => !off,
    );
    await share.click();
    const text = `[now playing] ${NIGHT.title} — ${NIGHT.artist} (${NIGHT.album})`;
    const own = message(text);
    await own.waitFor();
    expect(await own.getAttribute("class")).toBe("tb-chat-msg is-own");
    expect(await own.locator(".tb-chat-msg-user").textContent()).toBe("me");
    expect((await posted("lobby")).at(-1)).toBe(text);
    expect((await backend.ipc("player_stop")).ok).toBe(true);

    // A peer's post in capitals gets a find button; one of the prefix and spaces gets none.
    const theirs = "[Now Playing] Ember Waltz — The Tides [Harbor Lines]";
    await say("lobby", "rhea", "[now playing]    ");
    await say("lobby", "rhea", theirs);
    await message(theirs).waitFor();
    const blank = await page.evaluate(() =>
      [...document.querySelectorAll(".tb-chat-msg")]
        .filter((m) => m.querySelector(".tb-chat-msg-text")?.textContent === "[now playing]    ")
        .map((m) => m.querySelectorAll(".tb-chat-msg-search").length),
    );
    expect(blank).toEqual([0]);
    await page.locator(".tb-chat-autoshare input").check();
    await toastShown(page, "Auto-sharing now playing in lobby", "info");
    expect((await backend.ipc("get_room_auto_share", { room: "lobby" })).value).toBe(true);
    await message(theirs).getByRole("button", { name: "Find on Soulseek" }).click();
    await page.locator(".tb-slsk-head").waitFor();
    await waitFor(
      "the search of the post",
      async () => calls.filter((c) => c.cmd === "slsk_search").map((c) => c.args.query),
      (q) => q.includes("Ember Waltz — The Tides [Harbor Lines]"),
    );
    // A message that comes while another page shows is unread until the chat page shows its room.
    expect(await chatBadge().count()).toBe(0);
    await say("lobby", "rhea", "back in a minute");
    await chatBadge().filter({ hasText: /^1$/ }).waitFor();
    await toChat();
    await page.locator(".tb-chat-title", { hasText: /^lobby$/ }).waitFor();
    await message("back in a minute").waitFor();
    await chatBadge().waitFor({ state: "detached" });
    expect(await page.locator(".tb-chat-autoshare input").isChecked()).toBe(true);
    await page.locator(".tb-chat-autoshare input").uncheck();
    await toastShown(page, "Auto-share off for lobby", "info");
  });

  it("stars a room for auto-join without opening it, and unstars it", async () => {
    const star = thread("# jazz").locator(".tb-chat-thread-star");
    expect(await star.getAttribute("aria-label")).toBe("Auto-join jazz on connect");
    expect(await star.getAttribute("title")).toBe("Auto-join on connect");
    await star.click();
    await thread("# jazz").locator(".tb-chat-thread-star.is-on").waitFor();
    expect(await star.getAttribute("aria-label")).toBe("Stop auto-joining jazz");
    expect(await star.getAttribute("title")).toBe("Auto-joins on connect");
    expect(await page.locator(".tb-chat-title").textContent()).toBe("lobby");
    const autoJoin = async () =>
      (await backend.ipc<{ soulseek: { auto_join_rooms: string[] } }>("get_config")).value!.soulseek.auto_join_rooms;
    await waitFor("the saved auto-join list", autoJoin, (rooms) => rooms.join() === "jazz");
    await screenshots(page, "chat-auto-join");
    // Taken off the list, the room is left at once, as the list is the rooms to be in.
    await star.click();
    await waitFor("the emptied auto-join list", autoJoin, (rooms) => rooms.length === 0);
    await waitFor(
      "the rooms",
      () => thread("# jazz").count(),
      (n) => n === 0,
    );
    expect(await page.locator(".tb-chat-title").textContent()).toBe("lobby");
  });

  it("holds a private conversation: a peer's message arrives, the reply goes out", { timeout: 60000 }, async () => {
    const psst = `psst <script>window.__pwned=6</script> <img src=x onerror="window.__pwned=7">`;
    await daemon.post("/__test/private-message", { username: "rhea", message: psst });
    const peer = page.locator(".tb-chat-threads > .tb-chat-thread", { hasText: "@ rhea" });
    await peer.waitFor();
    // Another thread's message is unread even on the chat page, until its conversation is opened.
    await chatBadge().filter({ hasText: /^1$/ }).waitFor();
    await peer.click();
    await page.locator(".tb-chat-title", { hasText: /^@rhea$/ }).waitFor();
    await chatBadge().waitFor({ state: "detached" });
    expect(await page.locator(".tb-chat-users").count()).toBe(0);
    const theirs = message(/^psst /);
    await theirs.waitFor();
    expect(await theirs.locator(".tb-chat-msg-text").textContent()).toBe(psst);
    expect(await theirs.locator(".tb-chat-msg-user").textContent()).toBe("rhea");
    const box = page.getByRole("textbox", { name: "Message" });
    expect(await box.getAttribute("placeholder")).toBe("Private message");
    await box.fill("hi rhea");
    await page.getByRole("button", { name: "Send" }).click();
    const mine = message("hi rhea");
    await mine.waitFor();
    expect(await mine.getAttribute("class")).toBe("tb-chat-msg is-own");
    expect(await mine.locator(".tb-chat-msg-user").textContent()).toBe("me");
    const sent = (await daemon.log()).filter((r) => r.method === "POST" && r.path === "/api/v0/conversations/rhea");
    expect(sent.map((r) => JSON.parse(r.body))).toEqual(["hi rhea"]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBe(0);
    await screenshots(page, "chat-private");
    // The users column's message button opens the same conversation from a room.
    await openRoom("lobby");
    await page.getByRole("button", { name: "Message rhea" }).click();
    await page.locator(".tb-chat-title", { hasText: /^@rhea$/ }).waitFor();
    await message("hi rhea").waitFor();
  });

  it("leaves a room with its cross", async () => {
    expect((await backend.ipc("slsk_join_room", { name: "jazz" })).ok).toBe(true);
    await thread("# jazz").getByRole("button", { name: "Leave jazz" }).click();
    await toastShown(page, "Left jazz", "info");
    await waitFor(
      "the rooms",
      () => thread("# jazz").count(),
      (n) => n === 0,
    );
    expect(await page.locator(".tb-chat-title").textContent()).toBe("@rhea");
  });
});

describe("the party panel", () => {
  const state = () => page.locator(".tb-party-state");

  it("hosts a party: start, a guest joins, tracks added, played, paused, ended", { timeout: 90000 }, async () => {
    await openRoom("listening");
    await panel().locator(".tb-party-none .tb-chat-hint", { hasText: "Start a listening party" }).waitFor();
    await panel().locator(".tb-btn", { hasText: "Start party" }).click();
    await toastShown(page, "Party started — you're the host");
    await page.locator(".tb-party-host", { hasText: "you're the host" }).waitFor();
    expect(await state().textContent()).toBe("⏸ paused");
    expect(await page.locator(".tb-party-members .tb-party-label").textContent()).toBe("1 listener");
    expect(await page.locator(".tb-party-queue .tb-party-label").textContent()).toBe("0 tracks in the queue");
    expect(await page.locator(".tb-party-controls").count()).toBe(0);
    const create = (await posted("listening")).find((t) => t.startsWith(MARKER));
    expect(JSON.parse(create!.slice(MARKER.length))).toMatchObject({ t: "create", host: ME });

    // A guest joins through the room.
    await party("listening", "rhea", { t: "join", id: "", member: "rhea" });
    await page.locator(".tb-party-members .tb-party-label", { hasText: "2 listeners" }).waitFor();
    expect(await page.locator(".tb-party-member").allTextContents()).toEqual([ME, "rhea"]);

    // One character asks nothing, a second asks the library; the search finds whole words.
    const add = page.getByRole("textbox", { name: "Add from your library" });
    const searches = () => calls.filter((c) => c.cmd === "search_tracks").map((c) => c.args);
    await add.fill("S");
    await add.fill("Si");
    await waitFor(
      "the search",
      async () => searches(),
      (s) => s.length === 1,
    );
    expect(searches()).toEqual([{ query: "Si", limit: 10 }]);
    await add.fill("Signal");
    const result = page.locator(".tb-party-result", { hasText: SIGNAL.title });
    await result.waitFor();
    await result.click();
    await toastShown(page, `Added “${SIGNAL.title}”`);
    expect(await add.inputValue()).toBe("");
    await add.fill(NIGHT.title);
    await page.locator(".tb-party-result", { hasText: NIGHT.title }).click();
    await page.locator(".tb-party-queue .tb-party-label", { hasText: "2 tracks in the queue" }).waitFor();
    const titles = () => page.locator(".tb-party-track-title").allTextContents();
    expect(await titles()).toEqual([SIGNAL.title, NIGHT.title]);

    // Playing an entry plays it here and shows it with the controls.
    await page.locator(".tb-party-track-main", { hasText: NIGHT.title }).click();
    await state().filter({ hasText: "▶ playing" }).waitFor();
    expect(await page.locator(".tb-party-now-title").textContent()).toBe(NIGHT.title);
    expect(await page.locator(".tb-party-track.is-current .tb-party-track-title").textContent()).toBe(NIGHT.title);
    await waitFor(
      "the host's player",
      player,
      (p) => p.state === "playing" && p.queue[p.index ?? 0]?.title === NIGHT.title,
    );
    await page.getByRole("button", { name: "Move up" }).nth(1).click();
    await waitFor("the moved queue", titles, (t) => t.join() === [NIGHT.title, SIGNAL.title].join());
    await page.locator(".tb-party-controls .tb-btn", { hasText: "Pause" }).click();
    await state().filter({ hasText: "⏸ paused" }).waitFor();
    await waitFor("the paused player", player, (p) => p.state === "paused");
    await page.locator(".tb-party-controls .tb-btn", { hasText: "Resume" }).waitFor();
    await page.getByRole("button", { name: "Invite the room" }).click();
    await toastShown(page, "Invite sent to the room");
    // The party's own syncs go out on a timer of their own, so the invite is the last of the rest.
    expect((await posted("listening")).filter((t) => !t.startsWith(MARKER)).at(-1)).toBe(INVITE);
    await screenshots(page, "party-host");

    // Ending asks first; declining sends nothing.
    const asked: string[] = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole("button", { name: "End party" }).click();
    await waitFor(
      "the question",
      async () => asked.length,
      (n) => n === 1,
    );
    expect(asked).toEqual([END_QUESTION]);
    expect(calls.filter((c) => c.cmd === "party_end")).toHaveLength(0);
    expect(await page.locator(".tb-party-host").textContent()).toBe("you're the host");
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "End party" }).click();
    await panel().locator(".tb-btn", { hasText: "Start party" }).waitFor();
    await waitFor(
      "the end message",
      async () => (await posted("listening")).filter((t) => t.startsWith(MARKER)).map((t) => JSON.parse(t.slice(10)).t),
      (kinds) => kinds.includes("end"),
    );
    expect((await backend.ipc("player_stop")).ok).toBe(true);
  });

  it(
    "follows another user's party only after Join; Sync seeks the player; Leave stops following",
    { timeout: 90000 },
    async () => {
      const id = "rhea-party-1";
      const track = { ...NIGHT, duration: 60, track_id: 991 };
      // A party in another room leaves this room's panel as it was.
      await party("lobby", "rhea", { t: "create", id: "rhea-lobby", host: "rhea" });
      await barrier("listening", "a party next door");
      expect(await panel().locator(".tb-party-none .tb-btn", { hasText: "Start party" }).count()).toBe(1);
      await party("listening", "rhea", { t: "create", id, host: "rhea" });
      await page.locator(".tb-party-host", { hasText: "host: rhea" }).waitFor();
      expect(await page.locator(".tb-party-host").getAttribute("title")).toBe("Host: rhea");
      const join = panel().locator(".tb-btn", { hasText: /^Join$/ });
      await join.waitFor();
      expect(await panel().locator(".tb-btn", { hasText: "Sync" }).count()).toBe(0);
      expect(await page.getByRole("button", { name: "End party" }).count()).toBe(0);
      expect(await page.getByRole("button", { name: "Invite the room" }).count()).toBe(0);

      // The host plays: the panel shows it, but nothing here follows without Join.
      // The host is 30 s in: a follower that started from 0 without seeking cannot get there within the
      // 15 s its wait below allows.
      await party("listening", "rhea", { t: "sync", id, queue: [track], index: 0, position: 30, playing: true });
      await state().filter({ hasText: "▶ playing" }).waitFor();
      expect(await page.locator(".tb-party-times").textContent()).toMatch(/^0:3[0-2] \/ 1:00$/);
      // A playing party's time moves on from where the host reported it.
      await page.locator(".tb-party-times", { hasText: /^0:3[1-9] \/ 1:00$/ }).waitFor();
      expect(await page.locator(".tb-party-track-main").isDisabled()).toBe(true);
      expect(await page.getByRole("button", { name: "Move up" }).count()).toBe(0);
      expect(await page.getByRole("button", { name: "Remove" }).count()).toBe(0);
      expect(await page.locator(".tb-party-controls").count()).toBe(0);
      await barrier("listening", "anyone listening?");
      expect((await player()).state).toBe("stopped");
      // The room shows the party's dot once the page reads the parties again.
      await page.locator(".tb-nav-item", { hasText: /^Home/ }).click();
      await toChat();
      await thread("# listening").locator(".tb-party-dot").waitFor();
      expect(await thread("# lobby").locator(".tb-party-dot").getAttribute("title")).toBe(
        "A listening party is live in this room",
      );
      await openRoom("listening");
      await page.locator(".tb-chat-header-meta .tb-party-dot").waitFor();

      await join.click();
      await toastShown(page, "Joined the party in listening");
      await waitFor(
        "the follower's player",
        player,
        (p) => p.state === "playing" && p.queue[p.index ?? 0]?.title === NIGHT.title && p.position_secs >= 29,
        15000,
      );
      const sent = (await posted("listening")).filter((t) => t.startsWith(MARKER)).map((t) => JSON.parse(t.slice(10)));
      expect(sent.filter((m) => m.t === "join")).toEqual([{ t: "join", id: "", member: ME }]);
      const sync = panel().locator(".tb-btn", { hasText: "Sync" });
      await sync.waitFor();
      expect(await sync.getAttribute("title")).toBe("Force position sync with the host");

      // The host pauses at 0:30; Sync moves this player to a second past it.
      await party("listening", "rhea", { t: "pause", id, position: 30 });
      await state().filter({ hasText: "⏸ paused" }).waitFor();
      expect(await page.locator(".tb-party-times").textContent()).toBe("0:30 / 1:00");
      await waitFor("the follower paused", player, (p) => p.state === "paused");
      await sync.click();
      await toastShown(page, "Syncing with the host…", "info");
      expect(calls.filter((c) => c.cmd === "player_seek").map((c) => c.args)).toEqual([{ secs: 31 }]);
      await waitFor("the synced position", player, (p) => Math.abs(p.position_secs - 31) < 0.5);
      await screenshots(page, "party-guest");

      // Leaving: the panel clears, the host hears of it, and the host's next moves reach no player here.
      await page.getByRole("button", { name: "Leave party" }).click();
      await panel().locator(".tb-btn", { hasText: "Start party" }).waitFor();
      await waitFor(
        "the leave message",
        async () => (await posted("listening")).filter((t) => t.startsWith(MARKER)).map((t) => JSON.parse(t.slice(10))),
        (m) => m.some((x) => x.t === "leave" && x.member === ME),
      );
      await party("listening", "rhea", { t: "sync", id, queue: [track], index: 0, position: 50, playing: true });
      await join.waitFor();
      await barrier("listening", "still there?");
      const after = await player();
      expect(after.state).toBe("paused");
      expect(Math.abs(after.position_secs - 31)).toBeLessThan(0.5);
      await party("listening", "rhea", { t: "end", id });
      await panel().locator(".tb-btn", { hasText: "Start party" }).waitFor();
    },
  );

  it(
    "with chat history off, shows a private message from someone new under that peer",
    { timeout: 90000 },
    async () => {
      await toChat();
      expect((await backend.ipc("set_privacy", { sharingPaused: false, keepChatHistory: false })).ok).toBe(true);
      // The setting restarted the daemon, on a port of its own.
      daemon = await daemonControl(backend.data);
      await daemon.post("/__test/private-message", { username: "quinn", message: "hello from someone new" });
      const peer = page.locator(".tb-chat-threads > .tb-chat-thread", { hasText: "@ quinn" });
      await peer.waitFor();
      await peer.click();
      await page.locator(".tb-chat-title", { hasText: /^@quinn$/ }).waitFor();
      const theirs = message("hello from someone new");
      await theirs.waitFor();
      expect(await theirs.locator(".tb-chat-msg-user").textContent()).toBe("quinn");
      await screenshots(page, "chat-private-unstored");
      // Nothing was stored, yet the conversation still shows it after another one was open.
      const stored = await backend.ipc<unknown[]>("chat_history_private", { peer: "quinn", limit: 200 });
      expect(stored.value).toEqual([]);
      await page.locator(".tb-chat-threads > .tb-chat-thread", { hasText: "@ rhea" }).click();
      await page.locator(".tb-chat-title", { hasText: /^@rhea$/ }).waitFor();
      await peer.click();
      await page.locator(".tb-chat-title", { hasText: /^@quinn$/ }).waitFor();
      await theirs.waitFor();
      expect(await messages().count()).toBe(1);
    },
  );

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
