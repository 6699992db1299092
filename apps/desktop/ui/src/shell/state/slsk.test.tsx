import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, settle, type FakeShell } from "../../test/fakeShell";
import { dispatch, installEventReceiver, ToastHost, type ChatMessage, type TransferRecord } from "../bridge";
import { appendMessage, ChatProvider, THREAD_LIMIT, useChat, withUnstored, type ChatValue } from "./chat";
import {
  connectHintText,
  DEFAULT_STATUS,
  downloadToast,
  reconcileStatus,
  SlskProvider,
  uniqueTransfers,
  useSlsk,
  type HeldStatus,
  type SlskValue,
} from "./slsk";

const transfer = (id: number, username: string, filename: string): TransferRecord => ({
  id,
  username,
  filename,
  size_bytes: 10,
  bytes_transferred: 0,
  speed_bps: 0,
  state: "queued",
  error: null,
  local_path: null,
  created_at: 0,
  finished_at: null,
});
const msg = (id: number, over: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  kind: "room",
  room: "jazz",
  peer: null,
  username: "bob",
  text: `m${id}`,
  ts: 0,
  ...over,
});

describe("pure rules", () => {
  it("keeps the later of two transfers of one user and file, at the later one's place", () => {
    const list = [transfer(1, "a", "x"), transfer(2, "b", "y"), transfer(3, "a", "x"), transfer(4, "c", "z")];
    expect(uniqueTransfers(list).map((t) => t.id)).toEqual([2, 3, 4]);
  });

  it.each([
    [0, "Connecting to the Soulseek server"],
    [14, "Connecting to the Soulseek server"],
    [15, "The Soulseek server isn't accepting these credentials"],
  ])("after %i s connecting the hint begins %j", (secs, start) =>
    expect(connectHintText(secs)).toMatch(new RegExp(`^${start}`)),
  );

  const full: HeldStatus = { ...DEFAULT_STATUS, running: true, username: "me", version: "0.26.0" };
  it.each([
    ["with no newer event the answer stands", null, full],
    [
      "a newer event's connection members win",
      { ...full, logged_in: true, connected: true, state: "Connected, LoggedIn", soulseek_address: "s:1" },
      { ...full, logged_in: true, connected: true, state: "Connected, LoggedIn", soulseek_address: "s:1" },
    ],
    [
      "a newer short note leaves the members it lacks absent",
      { running: true, connected: true, logged_in: true },
      { binary_installed: false, running: true, connected: true, logged_in: true, username: "me" },
    ],
  ])("%s", (_, event, expected) => expect(reconcileStatus(full, event as HeldStatus | null)).toEqual(expected));

  it("appends a thread message once per stored id, always when unstored, keeping the last 300", () => {
    expect(appendMessage(appendMessage([], msg(5)), msg(5))).toHaveLength(1);
    expect(appendMessage(appendMessage([], msg(0)), msg(0))).toHaveLength(2);
    const full = Array.from({ length: THREAD_LIMIT }, (_, i) => msg(i + 1));
    const next = appendMessage(full, msg(999));
    expect(next).toHaveLength(THREAD_LIMIT);
    expect(next[0].id).toBe(2);
  });
});

let shell: FakeShell;
let slsk: SlskValue;
let chat: ChatValue;
let root: ReturnType<typeof createRoot> | null = null;

function Probe() {
  slsk = useSlsk();
  chat = useChat();
  return null;
}

function mount() {
  const div = document.createElement("div");
  document.body.append(div);
  root = createRoot(div);
  act(() =>
    root!.render(
      <ToastHost>
        <SlskProvider>
          <ChatProvider>
            <Probe />
          </ChatProvider>
        </SlskProvider>
      </ToastHost>,
    ),
  );
}

const toasts = () => [...document.querySelectorAll(".tb-toast-msg")].map((e) => e.textContent);
const answers: Record<string, unknown> = {
  slsk_status: DEFAULT_STATUS,
  list_transfers: [],
  wishlist_list: [],
  get_config: { soulseek: { auto_join_rooms: ["jazz"] } },
};

beforeEach(() => installEventReceiver());
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  removeFakeShell();
  vi.useRealTimers();
});

describe("SlskProvider", () => {
  it("throws outside its provider", () => {
    const div = document.createElement("div");
    const r = createRoot(div);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => act(() => r.render(<Probe />))).toThrow("useSlsk must be used within SlskProvider");
    spy.mockRestore();
  });

  it("keeps a newer status event's login over a status answer begun before it", async () => {
    shell = installFakeShell((c) => (c.cmd === "slsk_status" ? "hold" : { ok: true, value: answers[c.cmd] ?? null }));
    mount();
    await settle();
    act(() =>
      dispatch("slsk://status", { ...DEFAULT_STATUS, running: true, logged_in: true, connected: true, username: "me" }),
    );
    const held = shell.held.find((h) => h.call.cmd === "slsk_status")!;
    held.release({ ok: true, value: { ...DEFAULT_STATUS, running: true, username: "me" } });
    await settle();
    expect(slsk.status.logged_in).toBe(true);
    expect(slsk.status.username).toBe("me");
  });

  it("drops a username a later short note lacks", async () => {
    shell = installFakeShell((c) => ({ ok: true, value: answers[c.cmd] ?? null }));
    mount();
    await settle();
    act(() => dispatch("slsk://status", { ...DEFAULT_STATUS, running: true, username: "me" }));
    act(() => dispatch("slsk://status", { running: false, connected: false, logged_in: false }));
    expect("username" in slsk.status).toBe(false);
  });

  it("shows the first connecting hint at 14 s and the credentials text from 15 s", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
    shell = installFakeShell((c) => ({ ok: true, value: answers[c.cmd] ?? null }));
    mount();
    await settle();
    act(() => dispatch("slsk://status", { running: true, connected: true, logged_in: false }));
    act(() => vi.advanceTimersByTime(14000));
    expect(slsk.connectingSecs).toBe(14);
    expect(slsk.connectHint).toMatch(/^Connecting to the Soulseek server/);
    act(() => vi.advanceTimersByTime(1000));
    expect(slsk.connectHint).toMatch(/^The Soulseek server isn't accepting/);
    act(() => dispatch("slsk://status", { running: true, connected: true, logged_in: true }));
    expect(slsk.connectHint).toBeNull();
    expect(slsk.connectingSecs).toBe(0);
  });

  it("toasts a download of three with one skipped as 2 files and 1 skipped", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "slsk_download" ? { ok: true, value: [2, 1] } : { ok: true, value: answers[c.cmd] ?? null },
    );
    mount();
    await settle();
    await act(() =>
      slsk.download("alice", [
        { filename: "a", size: 1 },
        { filename: "b", size: 1 },
        { filename: "c", size: 1 },
      ]),
    );
    expect(toasts()).toContain("Downloading 2 files from alice — 1 skipped (already queued or downloading)");
  });

  it.each([
    [
      "one refused by name",
      [2, 0, ["..\\..\\x.exe"]],
      'Downloading 2 files from bo — refused "..\\..\\x.exe": its name would climb out of the download folder',
    ],
    [
      "two refused, one skipped",
      [1, 1, ["a\\..\\b", "../c"]],
      "Downloading 1 file from bo — 1 skipped (already queued or downloading) — 2 refused: their names would climb out of the download folder",
    ],
    ["an answer without refusals", [3, 0], "Downloading 3 files from bo"],
  ] as const)("tells a download with %s", (_, [queued, skipped, refused], text) =>
    expect(downloadToast(queued, skipped, "bo", refused ? [...refused] : [])).toBe(text),
  );

  it("answers all false when the library check fails", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "library_match_batch" ? { ok: false, error: "db" } : { ok: true, value: answers[c.cmd] ?? null },
    );
    mount();
    await settle();
    let marks: boolean[] = [];
    await act(async () => {
      marks = await slsk.checkInLibrary([
        { title: "a", artist: null },
        { title: "b", artist: null },
      ]);
    });
    expect(marks).toEqual([false, false]);
  });

  it("plays a download asked to play next once it completes, once", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "slsk_download") return { ok: true, value: [1, 0] };
      if (c.cmd === "play_local_path") return { ok: true, value: null };
      return { ok: true, value: answers[c.cmd] ?? null };
    });
    mount();
    await settle();
    await act(() => slsk.downloadNext("alice", { filename: "x\\song.flac", size: 1 }));
    const done = { ...transfer(7, "alice", "x\\song.flac"), state: "completed", local_path: "/d/song.flac" };
    act(() => dispatch("transfer://update", [done]));
    await settle();
    act(() => dispatch("transfer://update", [done]));
    await settle();
    expect(shell.named("play_local_path")).toEqual([
      { cmd: "play_local_path", args: { path: "/d/song.flac", next: true } },
    ]);
    expect(toasts()).toContain("“x\\song.flac” is up next");
  });
});

describe("ChatProvider", () => {
  const chatShell = (extra: Record<string, unknown> = {}) =>
    installFakeShell((c) => {
      if (c.cmd in extra)
        return extra[c.cmd] === "fail" ? { ok: false, error: "nope" } : { ok: true, value: extra[c.cmd] };
      return { ok: true, value: answers[c.cmd] ?? [] };
    });

  it("counts a message of another room as unread even while the page shows", async () => {
    shell = chatShell({ chat_history_room: [], get_room_auto_share: false, slsk_room_users: [] });
    mount();
    await settle();
    await act(() => chat.openRoom("jazz"));
    act(() => chat.setChatVisible(true));
    act(() => dispatch("chat://message", msg(1, { room: "rock" })));
    expect(chat.messages).toEqual([]);
    expect(chat.unread).toBe(1);
    act(() => dispatch("chat://message", msg(2)));
    expect(chat.messages.map((m) => m.id)).toEqual([2]);
    expect(chat.unread).toBe(1);
  });

  it("keeps a message pushed while the room's history was read, and drops a history of a room left", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "chat_history_room" ? "hold" : { ok: true, value: c.cmd === "get_room_auto_share" ? false : [] },
    );
    mount();
    await settle();
    // The history is read before the intake stores a new message, whose push then arrives first.
    void chat.openRoom("jazz");
    await settle();
    act(() => dispatch("chat://message", msg(5)));
    act(() => dispatch("chat://message", msg(2)));
    const jazz = shell.held.find((h) => h.call.cmd === "chat_history_room")!;
    jazz.release({ ok: true, value: [msg(1), msg(2)] });
    await settle();
    expect(chat.messages.map((m) => m.id)).toEqual([1, 2, 5]);

    // A history that answers after its room was left does not replace the room opened since.
    void chat.openRoom("jazz");
    await settle();
    void chat.openRoom("rock");
    await settle();
    const [late, rock] = shell.held.filter((h) => h.call.cmd === "chat_history_room").slice(1);
    rock.release({ ok: true, value: [msg(9, { room: "rock" })] });
    await settle();
    late.release({ ok: true, value: [msg(1)] });
    await settle();
    expect(chat.activeRoom).toBe("rock");
    expect(chat.messages.map((m) => m.id)).toEqual([9]);
  });

  it("raises unread twice for the same message when the page is not shown", async () => {
    shell = chatShell({ chat_history_room: [], get_room_auto_share: false, slsk_room_users: [] });
    mount();
    await settle();
    await act(() => chat.openRoom("jazz"));
    act(() => dispatch("chat://message", msg(3)));
    act(() => dispatch("chat://message", msg(3)));
    expect(chat.messages).toHaveLength(1);
    expect(chat.unread).toBe(2);
  });

  it("sends nothing for a text of spaces", async () => {
    shell = chatShell({ chat_history_room: [], get_room_auto_share: false, slsk_room_users: [] });
    mount();
    await settle();
    await act(() => chat.openRoom("jazz"));
    await act(() => chat.sendRoomMessage("   "));
    expect(shell.named("slsk_send_room_message")).toEqual([]);
  });

  it("turns auto-share back and toasts when the change fails", async () => {
    shell = chatShell({
      chat_history_room: [],
      get_room_auto_share: false,
      slsk_room_users: [],
      set_room_auto_share: "fail",
    });
    mount();
    await settle();
    await act(() => chat.openRoom("jazz"));
    await act(() => chat.setAutoShare(true));
    expect(chat.autoShare).toBe(false);
    expect(toasts()).toContain("nope");
  });

  it("keeps the rooms of the latest reading when two readings answer in the other order", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "slsk_rooms_joined" || c.cmd === "slsk_rooms_available"
        ? "hold"
        : { ok: true, value: answers[c.cmd] ?? [] },
    );
    mount();
    await settle();
    // Two joins in a row: two readings, the later one begun once both rooms were joined.
    act(() => dispatch("chat://rooms", null));
    act(() => dispatch("chat://rooms", null));
    await settle();
    const held = (cmd: string) => shell.held.filter((h) => h.call.cmd === cmd);
    expect(held("slsk_rooms_joined")).toHaveLength(2);
    const [first, second] = held("slsk_rooms_joined");
    await act(async () => second.release({ ok: true, value: ["listening", "jazz"] }));
    await settle();
    await act(async () => first.release({ ok: true, value: ["listening"] }));
    await settle();
    expect(chat.joinedRooms).toEqual(["listening", "jazz"]);
    // Each reading asks for the directory once its joined rooms came back: the later reading asked first.
    const [laterDir, earlierDir] = held("slsk_rooms_available");
    await act(async () => laterDir.release({ ok: true, value: [{ name: "rock", user_count: 2 }] }));
    await settle();
    await act(async () => earlierDir.release({ ok: true, value: [] }));
    await settle();
    expect(chat.availableRooms.map((r) => r.name)).toEqual(["rock"]);
  });

  it("lists a new sender of an unstored message and keeps the session's unstored messages per thread", async () => {
    // Chat history off: no stored conversation names the sender, and no history read holds the message.
    shell = chatShell({ chat_private_peers: ["old"], chat_history_private: [], chat_history_room: [] });
    mount();
    await settle();
    const pm = (id: number, peer: string, ts: number) =>
      msg(id, { kind: "private_in", room: null, peer, username: peer, ts });
    act(() => dispatch("chat://message", pm(-1, "quinn", 10)));
    await settle();
    expect(chat.peers).toEqual(["old", "quinn"]);
    act(() => dispatch("chat://message", pm(-2, "old", 11)));
    await settle();
    await act(() => chat.openPeer("quinn"));
    expect(chat.messages.map((m) => m.id)).toEqual([-1]);
    // While the thread is open a second one arrives; it is shown once, also after the thread is reopened.
    act(() => dispatch("chat://message", pm(-3, "quinn", 12)));
    act(() => dispatch("chat://message", pm(-3, "quinn", 12)));
    expect(chat.messages.map((m) => m.id)).toEqual([-1, -3]);
    await act(() => chat.openPeer("old"));
    expect(chat.messages.map((m) => m.id)).toEqual([-2]);
    await act(() => chat.openPeer("quinn"));
    expect(chat.messages.map((m) => m.id)).toEqual([-1, -3]);
  });

  it("shows a thread's stored history and its unstored messages in time order", () => {
    expect(
      withUnstored([msg(1, { ts: 5 }), msg(2, { ts: 20 })], [msg(-1, { ts: 10 }), msg(-2, { ts: 30 })]).map(
        (m) => m.id,
      ),
    ).toEqual([1, -1, 2, -2]);
  });

  it("reads the auto-join rooms from the settings and room names from either shape", async () => {
    shell = chatShell({ slsk_rooms_joined: ["a", { name: "b" }, {}, { name: "" }], slsk_rooms_available: [] });
    mount();
    await settle();
    expect(chat.autoJoinRooms).toEqual(["jazz"]);
    await act(() => chat.refreshRooms());
    expect(chat.joinedRooms).toEqual(["a", "b", "?"]);
  });
});
