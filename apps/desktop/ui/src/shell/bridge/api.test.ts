import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commandTableRows, OUTSIDE_API } from "../../test/commandTable";
import { installFakeShell, removeFakeShell, type FakeShell } from "../../test/fakeShell";
import { api } from "./api";
import { COMMAND_GROUPS, COMMANDS, methodName } from "./commands";
import { invoke } from "./invoke";

const SPECIAL = new Set(["slsk_search", "wishlist_add", "wishlist_update", "play_local_path", "search_history"]);

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell((c) => ({ ok: true, value: `answer of ${c.cmd}` }));
});
afterEach(removeFakeShell);

describe("the command list", () => {
  it("holds each owner's commands once, as many as the backend's table lists for it (the two outside `api` aside)", () => {
    const sizes = Object.fromEntries(Object.entries(COMMAND_GROUPS).map(([k, v]) => [k, v.length]));
    const table: Record<string, number> = {};
    for (const r of commandTableRows()) if (!OUTSIDE_API.has(r.name)) table[r.owner] = (table[r.owner] ?? 0) + 1;
    expect(sizes).toEqual(table);
    const names = COMMANDS.map((c) => c.name);
    expect(new Set(names).size).toBe(names.length);
    for (const outside of OUTSIDE_API) expect(names).not.toContain(outside);
  });

  it.each([
    ["get_config", "getConfig"],
    ["slskd_update_check", "slskdUpdateCheck"],
    ["reveal_in_finder", "revealInFinder"],
    ["export_playlist_m3u", "exportPlaylistM3u"],
    ["lastfm_set_api_credentials", "lastfmSetApiCredentials"],
    ["duplicates", "duplicates"],
  ])("names %s as %s", (command, method) => {
    expect(methodName(command)).toBe(method);
  });
});

describe("api", () => {
  it("has exactly one method per listed command", () => {
    expect(Object.keys(api).sort()).toEqual(COMMANDS.map((c) => methodName(c.name)).sort());
    for (const unused of [
      "allTracks",
      "slskListConversations",
      "slskConversationMessages",
      "downloadsClearMoved",
      "searchDelete",
      "partyJoin",
    ]) {
      expect(api).toHaveProperty(unused);
    }
  });

  it("sends every plain command with its parameters under its keys, in order, and answers its value", async () => {
    for (const { name: command, keys } of COMMANDS) {
      if (SPECIAL.has(command)) continue;
      const values = keys.map((k, i) => ({ k, i }));
      const method = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[methodName(command)];
      await expect(method(...values)).resolves.toBe(`answer of ${command}`);
      const call = shell.calls.at(-1)!;
      expect(call.cmd).toBe(command);
      expect(Object.keys(call.args)).toEqual(keys);
      keys.forEach((k, i) => expect(call.args[k]).toEqual({ k, i }));
    }
  });

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    [
      "slskSearch without a key",
      () => api.slskSearch("aphex", 200),
      "slsk_search",
      { query: "aphex", limit: 200, searchKey: null },
    ],
    [
      "slskSearch with a key",
      () => api.slskSearch("aphex", 200, "k1"),
      "slsk_search",
      { query: "aphex", limit: 200, searchKey: "k1" },
    ],
    ["searchHistory without a limit", () => api.searchHistory(), "search_history", { limit: 8 }],
    ["searchHistory with a limit", () => api.searchHistory(20), "search_history", { limit: 20 }],
    [
      "playLocalPath with a path only",
      () => api.playLocalPath("/m/a.flac"),
      "play_local_path",
      { path: "/m/a.flac", next: false },
    ],
    [
      "playLocalPath next",
      () => api.playLocalPath("/m/a.flac", true),
      "play_local_path",
      { path: "/m/a.flac", next: true },
    ],
    [
      "wishlistAdd spreads the entry",
      () =>
        api.wishlistAdd({
          title: "Tri Repetae",
          artist: "Autechre",
          minBitrate: 320,
          losslessOnly: false,
          minSize: null,
          maxSize: null,
        }),
      "wishlist_add",
      { title: "Tri Repetae", artist: "Autechre", minBitrate: 320, losslessOnly: false, minSize: null, maxSize: null },
    ],
  ])("%s", async (_, call, cmd, args) => {
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("wishlistUpdate sends a copy of the entry under one key", async () => {
    const entry = {
      id: 4,
      title: "t",
      artist: null,
      minBitrate: null,
      losslessOnly: true,
      minSize: 1,
      maxSize: 2,
      enabled: true,
    };
    await api.wishlistUpdate(entry);
    expect(shell.calls).toEqual([{ cmd: "wishlist_update", args: { entry } }]);
    expect(shell.calls[0].args.entry).not.toBe(entry);
  });
});

describe("invoke", () => {
  it.each<[string, unknown, string]>([
    ["the command's error text, unchanged", { ok: false, error: "Command nope not found" }, "Command nope not found"],
    ["a malformed envelope", { value: 1 }, "invalid answer from the backend"],
    ["no envelope at all", undefined, "invalid answer from the backend"],
    ["an envelope sent as JSON text", '{"ok":false,"error":"bad"}', "bad"],
    ["text that is no JSON", "{ok", "invalid answer from the backend"],
  ])("fails with %s", async (_, envelope, text) => {
    shell.respond = () => envelope as never;
    await expect(invoke("x")).rejects.toBe(text);
  });

  it("sends an empty object when no arguments are given", async () => {
    await invoke("get_app_version");
    expect(shell.calls).toEqual([{ cmd: "get_app_version", args: {} }]);
  });

  it("turns a rejected message into its text", async () => {
    window.webkit!.messageHandlers!.tambrel!.postMessage = () => Promise.reject(new Error("handler gone"));
    await expect(invoke("x")).rejects.toBe("handler gone");
  });
});
