import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle, type Call, type FakeShell } from "../../test/fakeShell";
import { dispatch, installEventReceiver, ToastHost, type SearchResult } from "../../shell/bridge";
import { ChatProvider } from "../../shell/state/chat";
import { SlskProvider } from "../../shell/state/slsk";
import { SoulseekSearchTab } from "./SearchTab";

const file = (filename: string, bitrate: number | null = 320) => ({ filename, size: 1000, bitrate, length: 100 });
const reply = (over: SearchResult[] = []): SearchResult[] => [
  {
    username: "alice",
    upload_speed: 5000,
    has_free_slot: true,
    files: [
      file("a\\Band - One.mp3"),
      file("a\\Band - Two.mp3"),
      file("a\\Band - Three.flac", null),
      file("a\\Band - One.mp3"),
    ],
  },
  { username: "bob", upload_speed: 100, has_free_slot: false, files: [file("a\\Band - One.mp3"), file("b\\Four.mp3")] },
  ...over,
];

let shell: FakeShell;
let root: Root | null = null;
let host: HTMLElement;
let answer: (call: Call) => unknown;

function mount() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <ToastHost>
        <SlskProvider>
          <ChatProvider>
            <SoulseekSearchTab navigate={() => {}} onUserMenu={() => {}} />
          </ChatProvider>
        </SlskProvider>
      </ToastHost>,
    ),
  );
}

const input = () => host.querySelector<HTMLInputElement>('input[aria-label="Search Soulseek"]')!;
const button = (text: string | RegExp) =>
  [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) =>
    typeof text === "string" ? b.textContent?.trim() === text : text.test(b.textContent ?? ""),
  )!;
const filenames = () => [...host.querySelectorAll(".tb-slsk-filename")].map((e) => e.textContent);
const searches = () => shell.named("slsk_search").map((c) => c.args);

async function type(text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input(), text);
    input().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function search(text: string) {
  await type(text);
  act(() => input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  await settle();
  await settle();
}

beforeEach(async () => {
  installEventReceiver();
  answer = (c) => (c.cmd === "slsk_search" ? reply() : c.cmd === "library_match_batch" ? [] : []);
  shell = installFakeShell((c) => ({ ok: true, value: answer(c) }));
  mount();
  await settle();
  act(() => dispatch("slsk://status", { running: true, connected: true, logged_in: true }));
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  removeFakeShell();
});

describe("the search tab", () => {
  it("sends nothing for a one-character query", async () => {
    await search("a");
    expect(searches()).toEqual([]);
    expect(button("Search").disabled).toBe(true);
  });

  it("lists one row per user and path, and counts the filtered rows against the total", async () => {
    await search("band");
    expect(searches()).toEqual([{ query: "band", limit: 200, searchKey: expect.stringMatching(/^ui-\d+$/) }]);
    expect(filenames()).toEqual([
      "a\\Band - One.mp3",
      "a\\Band - One.mp3",
      "a\\Band - Three.flac",
      "a\\Band - Two.mp3",
      "b\\Four.mp3",
    ]);
    expect(host.querySelector(".tb-slsk-count")!.textContent).toBe("5 results");
    act(() => button("FLAC").click());
    expect(host.querySelector(".tb-slsk-count")!.textContent).toBe("1 result (5 total)");
  });

  it("loads more with a limit of 400, keeping the listed rows first", async () => {
    await search("band");
    answer = (c) =>
      c.cmd === "slsk_search"
        ? reply([{ username: "carol", upload_speed: 1, has_free_slot: true, files: [file("0\\Band - Zero.mp3")] }])
        : [];
    act(() => button(/^Load more results \(200 shown\)$/).click());
    await settle();
    await settle();
    expect(searches()[1].limit).toBe(400);
    expect(button(/^Load more results/).textContent).toBe("Load more results (400 shown)");
    // The answer's one new row joins the five listed.
    expect(host.querySelector(".tb-slsk-table")!.getAttribute("data-row-count")).toBe("6");
    expect(host.querySelector(".tb-slsk-count")!.textContent).toBe("6 results");
  });

  it("downloads the selected rows shown, one call per user in order, and clears the selection", async () => {
    await search("band");
    for (const box of host.querySelectorAll<HTMLInputElement>('tbody input[type="checkbox"]')) act(() => box.click());
    expect(host.querySelector(".tb-slsk-bulkbar")!.textContent).toMatch(/^5 files selected/);
    act(() => button("MP3").click());
    answer = (c) => (c.cmd === "slsk_download" ? [1, 0] : []);
    act(() => button(/Download selected/).click());
    await settle();
    await settle();
    expect(shell.named("slsk_download").map((c) => c.args)).toEqual([
      {
        username: "alice",
        files: [
          { filename: "a\\Band - One.mp3", size: 1000 },
          { filename: "a\\Band - Two.mp3", size: 1000 },
        ],
      },
      {
        username: "bob",
        files: [
          { filename: "a\\Band - One.mp3", size: 1000 },
          { filename: "b\\Four.mp3", size: 1000 },
        ],
      },
    ]);
    expect(host.querySelector(".tb-slsk-bulkbar")).toBeNull();
  });

  it("stops the latest search by its key, and a new tab never reuses a key", async () => {
    answer = (c) => (c.cmd === "slsk_search" ? "hold" : []);
    shell.respond = (c) => (c.cmd === "slsk_search" ? "hold" : { ok: true, value: [] });
    await search("band");
    act(() => button("Stop").click());
    await settle();
    const key = searches()[0].searchKey;
    expect(shell.named("slsk_search_cancel").map((c) => c.args)).toEqual([{ searchKey: key }]);
    act(() => root!.unmount());
    mount();
    await settle();
    act(() => dispatch("slsk://status", { running: true, connected: true, logged_in: true }));
    await search("other");
    expect(searches()[1].searchKey).not.toBe(key);
    expect(Number(String(searches()[1].searchKey).slice(3))).toBe(Number(String(key).slice(3)) + 1);
  });
});

describe("the full-albums view", () => {
  it("reads its numbered tracks by the file-name rule: a track number is no artist, a band's number is", async () => {
    const dir = "s\\3 Doors Down - Away from the Sun";
    answer = (c) => {
      if (c.cmd === "slsk_search")
        return [
          {
            username: "erin",
            upload_speed: 5000,
            has_free_slot: true,
            files: [file(`${dir}\\01 - Intro.flac`, null), file(`${dir}\\02 Kryptonite.flac`, null)],
          },
        ];
      // The library holds "Kryptonite" by no known artist: only a file read that way is marked.
      if (c.cmd === "library_match_batch")
        return (c.args.files as { title: string; artist: string | null }[]).map(
          (f) => f.title === "Kryptonite" && !f.artist,
        );
      return [];
    };
    await search("kryptonite");
    act(() => button("Full albums").click());
    const card = host.querySelector(".tb-search-album")!;
    expect(card.querySelector(".tb-search-album-artist")!.textContent).toBe("3 Doors Down · erin");
    act(() => button("Contents").click());
    expect(card.querySelector(".tb-search-album-head-title")!.textContent).toBe("Away from the Sun — 3 Doors Down");
    const cells = [...card.querySelectorAll(".tb-search-album-contents tbody td:first-child")];
    expect(cells.map((td) => [td.textContent, td.querySelector(".tb-slsk-inlib") !== null])).toEqual([
      ["01 - Intro.flac", false],
      [expect.stringMatching(/^02 Kryptonite\.flac/), true],
    ]);
    expect(card.textContent).not.toMatch(/— 0\d|0\d ·/);
  });
});
