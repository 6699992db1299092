import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle, type Call, type FakeShell } from "../../test/fakeShell";
import { dispatch, installEventReceiver, ToastHost } from "../bridge";
import { NAVIGATE_EVENT } from "../navigation";
import { LibraryProvider, useLibrary, type LibraryValue } from "./library";

let shell: FakeShell;
let lib: LibraryValue;
let root: ReturnType<typeof createRoot> | null = null;
let folders: string[];
let dialogAnswer: unknown;
let failing: Set<string>;

function Probe() {
  lib = useLibrary();
  return null;
}

const STATS = { track_count: 3, album_count: 1, artist_count: 1, total_duration_ms: 1000 };

function respond(c: Call) {
  if (failing.has(c.cmd)) return { ok: false as const, error: `${c.cmd} failed` };
  switch (c.cmd) {
    case "get_config":
      return { ok: true as const, value: { music_folders: [...folders], playback: { volume: 1 } } };
    case "set_music_folders":
      folders = c.args.folders as string[];
      return { ok: true as const, value: null };
    case "get_stats":
      return { ok: true as const, value: STATS };
    case "plugin:dialog|open":
      return { ok: true as const, value: dialogAnswer };
    case "plugin:event|listen":
      return { ok: true as const, value: 1 };
    case "create_playlist":
      return { ok: true as const, value: 17 };
    default:
      return { ok: true as const, value: c.cmd.startsWith("list_") ? [] : null };
  }
}

async function mount() {
  const div = document.createElement("div");
  document.body.append(div);
  root = createRoot(div);
  act(() =>
    root!.render(
      <ToastHost>
        <LibraryProvider>
          <Probe />
        </LibraryProvider>
      </ToastHost>,
    ),
  );
  await settle();
  await settle();
}

const toastList = () =>
  [...document.querySelectorAll(".tb-toast")].map((e) => [
    e.className.replace("tb-toast tb-toast--", ""),
    e.querySelector(".tb-toast-msg")!.textContent,
  ]);
const sent = (cmd: string) => shell.named(cmd).map((c) => c.args);

beforeEach(() => {
  folders = ["/music"];
  dialogAnswer = null;
  failing = new Set();
  shell = installFakeShell(respond);
  installEventReceiver();
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  removeFakeShell();
});

describe("LibraryProvider start-up", () => {
  it("reads the settings, becomes ready and loads the library once", async () => {
    await mount();
    expect(lib.ready).toBe(true);
    expect(lib.folders).toEqual(["/music"]);
    expect(lib.stats).toEqual(STATS);
    expect(lib.version).toBe(1);
    expect(shell.named("get_stats")).toHaveLength(1);
  });

  it("becomes ready with no settings when reading them fails", async () => {
    failing.add("get_config");
    await mount();
    expect(lib.ready).toBe(true);
    expect(lib.config).toBeNull();
    expect(lib.folders).toEqual([]);
    expect(toastList()).toEqual([["error", "Failed to read config: get_config failed"]]);
  });

  it.each<[string, string[]]>([
    ["get_stats", ["Couldn't load library data"]],
    ["list_albums", ["Couldn't load library data"]],
    ["list_playlists", []],
    ["list_artists", []],
  ])("with %s failing toasts %j and still moves the version on", async (cmd, want) => {
    failing.add(cmd);
    await mount();
    expect(toastList().map((t) => t[1])).toEqual(want);
    expect(lib.version).toBe(1);
  });
});

describe("scan events", () => {
  it.each<[number, string, string]>([
    [0, "success", "Scan finished — 3 added, 1 updated, 2 removed"],
    [2, "error", "Scan finished — 3 added, 1 updated, 2 removed, 2 errors"],
  ])("a scan ending with %d errors toasts %s", async (errors, kind, text) => {
    await mount();
    act(() =>
      dispatch("scan://progress", { phase: "scanning", processed: 25, total: 40, added: 1, updated: 0, errors: 0 }),
    );
    expect(lib.scan).toEqual({ active: true, phase: "scanning", processed: 25, total: 40 });
    act(() => dispatch("scan://done", { added: 3, updated: 1, unchanged: 0, removed: 2, errors, total: 6 }));
    await settle();
    expect(lib.scan).toEqual({ active: false, phase: "", processed: 0, total: null });
    expect(toastList()).toEqual([[kind, text]]);
    expect(lib.version).toBe(2);

    const routes: unknown[] = [];
    const listen = (e: Event) => routes.push((e as CustomEvent).detail);
    window.addEventListener(NAVIGATE_EVENT, listen);
    const action = document.querySelector<HTMLButtonElement>(".tb-toast-action")!;
    expect(action.textContent).toBe("Library health");
    act(() => action.click());
    window.removeEventListener(NAVIGATE_EVENT, listen);
    expect(routes).toEqual([{ name: "health" }]);
  });
});

describe("folders", () => {
  it("a cancelled dialog answers false, sends nothing and toasts nothing", async () => {
    await mount();
    dialogAnswer = null;
    let answer: boolean | undefined;
    await act(async () => {
      answer = await lib.addFolders();
    });
    expect(answer).toBe(false);
    expect(sent("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: true, title: "Choose music folders" } },
    ]);
    expect(sent("set_music_folders")).toEqual([]);
    expect(toastList()).toEqual([]);
  });

  it("adds chosen folders once each at their first place, saves, reloads and scans", async () => {
    await mount();
    dialogAnswer = ["/music", "/more", "", "/more"];
    await act(async () => {
      expect(await lib.addFolders()).toBe(true);
    });
    expect(sent("set_music_folders")).toEqual([{ folders: ["/music", "/more"] }]);
    expect(lib.folders).toEqual(["/music", "/more"]);
    expect(shell.named("scan_library")).toHaveLength(1);
    const order = shell.calls
      .map((c) => c.cmd)
      .filter((c) => ["set_music_folders", "get_config", "get_stats", "scan_library"].includes(c));
    expect(order.slice(-4)).toEqual(["set_music_folders", "get_config", "get_stats", "scan_library"]);
  });

  it("a single chosen path counts as a list of one; a failing scan call only toasts", async () => {
    await mount();
    dialogAnswer = "/solo";
    failing.add("scan_library");
    await act(async () => {
      expect(await lib.addFolders()).toBe(true);
    });
    expect(sent("set_music_folders")).toEqual([{ folders: ["/music", "/solo"] }]);
    expect(toastList().map((t) => t[1])).toEqual(["scan_library failed"]);
  });

  it("removing the last folder saves an empty list and does not scan", async () => {
    await mount();
    await act(() => lib.removeFolder("/music"));
    expect(sent("set_music_folders")).toEqual([{ folders: [] }]);
    expect(shell.named("scan_library")).toEqual([]);
  });
});

describe("createPlaylist", () => {
  it("answers the new id and reloads the playlists, or null with a toast", async () => {
    await mount();
    let id: number | null = null;
    await act(async () => {
      id = await lib.createPlaylist("Mix");
    });
    expect(id).toBe(17);
    expect(shell.named("list_playlists")).toHaveLength(2);
    failing.add("create_playlist");
    await act(async () => {
      id = await lib.createPlaylist("Mix");
    });
    expect(id).toBeNull();
    expect(toastList().map((t) => t[1])).toEqual(["create_playlist failed"]);
  });
});
