import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle, type FakeShell } from "../test/fakeShell";
import { ToastHost, type Track } from "../shell/bridge";
import { LibraryProvider } from "../shell/state/library";
import { PlayerProvider } from "../shell/state/player";
import { changedTagFields, keptTagFields, tagsSavedText } from "./dialogs";
import { formatTrackFormat, nextSelection, sortRows, TrackList, type TrackListProps } from "./TrackList";

const track = (id: number, title: string, over: Partial<Track> = {}): Track =>
  ({
    id,
    path: `/m/${id}.flac`,
    title,
    artist: null,
    album: null,
    album_artist: null,
    track_no: null,
    disc_no: null,
    duration_ms: 1000,
    sample_rate: null,
    bit_depth: null,
    channels: null,
    bitrate_kbps: null,
    format: "FLAC",
    year: null,
    genre: null,
    art_path: null,
    file_size: 0,
    mtime: 0,
    date_added: 0,
    last_played: null,
    play_count: 0,
    rating: 0,
    loved: false,
    ...over,
  }) as Track;

describe("formatTrackFormat", () => {
  it.each<[Partial<Track>, string]>([
    [{ format: "FLAC", bit_depth: 24, sample_rate: 88200 }, "FLAC 24 bit / 88.2 kHz"],
    [{ format: "FLAC", bit_depth: 24, sample_rate: 48000 }, "FLAC 24 bit / 48 kHz"],
    [{ format: "MP3", bit_depth: null, sample_rate: 44100 }, "MP3 / 44.1 kHz"],
    [{ format: "MP3", bit_depth: 0, sample_rate: 0 }, "MP3"],
    [{ format: "FLAC", bit_depth: 16, sample_rate: null }, "FLAC 16 bit"],
  ])("%j gives %s", (over, text) => {
    expect(formatTrackFormat(track(1, "x", over))).toBe(text);
  });
});

describe("sortRows", () => {
  const list = [
    track(1, "beta", { duration_ms: 5 }),
    track(2, "Alpha", { duration_ms: 9 }),
    track(3, "alpha", { duration_ms: 5 }),
  ];
  it.each<["title" | "duration", boolean, number[]]>([
    ["title", true, [2, 3, 1]],
    ["title", false, [1, 2, 3]],
    ["duration", true, [1, 3, 2]],
    ["duration", false, [2, 1, 3]],
  ])("by %s ascending=%s keeps equal keys in the caller's order", (key, asc, ids) => {
    const rows = sortRows(list, key, asc);
    expect(rows.map((r) => r.track.id)).toEqual(ids);
    expect(rows.map((r) => list[r.index].id)).toEqual(ids);
  });
});

describe("nextSelection", () => {
  const ids = [10, 11, 12, 13];
  it.each<[string, number[], number, boolean, number | null, number[]]>([
    ["Shift with no anchor only toggles", [], 2, true, null, [12]],
    ["a click toggles on", [12], 0, false, 2, [12, 10]],
    ["a click toggles off", [12, 10], 0, false, 0, [12]],
    ["a Shift range adds in display order and keeps what is inside", [11], 3, true, 0, [11, 10, 12, 13]],
    ["a Shift range upwards", [], 0, true, 2, [10, 11, 12]],
  ])("%s", (_, selected, at, shift, anchor, want) => {
    expect(nextSelection(selected, ids, at, shift, anchor)).toEqual(want);
  });
});

describe("changedTagFields", () => {
  type Values = Parameters<typeof changedTagFields>[0];
  const loaded: Values = {
    title: "T",
    artist: "A",
    album: "B",
    album_artist: null,
    genre: "Rock",
    track_no: 3,
    year: 1999,
  };
  it.each<[string, Partial<Values>, Record<string, unknown>]>([
    ["nothing touched sends nothing", {}, {}],
    ["a genre fix sends the genre alone", { genre: "Pop" }, { genre: "Pop" }],
    ["an emptied title is written empty", { title: null }, { title: "" }],
    ["an emptied genre is written empty", { genre: null }, { genre: "" }],
    ["a new track number alone", { track_no: 4 }, { track_no: 4 }],
    ["an emptied year is not sent: a number has no empty form", { year: null }, {}],
  ])("%s", (_, edit, want) => {
    expect(changedTagFields(loaded, { ...loaded, ...edit })).toEqual(want);
  });

  it("says which emptied numbers were kept", () => {
    expect(tagsSavedText(keptTagFields(loaded, { ...loaded, genre: null }))).toBe("Tags saved — library refreshed");
    expect(tagsSavedText(keptTagFields(loaded, { ...loaded, year: null, track_no: null }))).toBe(
      "Tags saved — kept Track # 3 and Year 1999: a number cannot be written empty",
    );
  });
});

let shell: FakeShell;
let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  removeFakeShell();
});

// The list inside the providers it needs; `draw` gives it other tracks, as a reload does.
function mountList(
  tracks: Track[],
  props: Partial<TrackListProps> = {},
): { div: HTMLDivElement; draw: (tracks: Track[], props?: Partial<TrackListProps>) => void } {
  const div = document.createElement("div");
  document.body.append(div);
  root = createRoot(div);
  const draw = (list: Track[], more: Partial<TrackListProps> = props) =>
    act(() =>
      root!.render(
        <ToastHost>
          <LibraryProvider>
            <PlayerProvider>
              <TrackList tracks={list} {...more} />
            </PlayerProvider>
          </LibraryProvider>
        </ToastHost>,
      ),
    );
  draw(tracks);
  return { div, draw };
}

describe("TrackList", () => {
  it("sends bulk ratings in the order the rows were ticked, Shift ranges adding to it", async () => {
    shell = installFakeShell((c) => (c.cmd === "bulk_set_rating" ? { ok: true, value: 3 } : { ok: true, value: null }));
    const { div } = mountList([track(1, "a"), track(2, "b"), track(3, "c"), track(4, "d")]);
    await settle();
    const box = (i: number) => div.querySelectorAll<HTMLInputElement>(".tb-row-select")[i];
    const click = (el: HTMLElement, shiftKey = false) =>
      act(() => {
        el.dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey }));
      });
    click(box(3));
    click(box(1));
    click(box(1));
    click(box(2), true); // anchor 1: rows 1 and 2
    expect(div.querySelector(".tb-bulkbar-count")?.textContent).toBe("3 selected");
    click(div.querySelector<HTMLElement>(".tb-bulkbar-rating .tb-star[aria-label='Rate 2']")!);
    await settle();
    expect(shell.named("bulk_set_rating")).toEqual([
      { cmd: "bulk_set_rating", args: { trackIds: [4, 2, 3], rating: 2 } },
    ]);
    expect(div.querySelector(".tb-bulkbar")).toBeNull();
    expect([...div.querySelectorAll(".tb-toast-msg")].map((e) => e.textContent)).toContain("3 tracks rated 2/5");
  });

  it("says in the bar that a batch is on its way, its buttons waiting, until it ends", async () => {
    shell = installFakeShell((c) => (c.cmd === "bulk_set_loved" ? "hold" : { ok: true, value: null }));
    const { div } = mountList([track(1, "a"), track(2, "b")]);
    await settle();
    for (const b of div.querySelectorAll<HTMLElement>(".tb-row-select"))
      act(() => {
        b.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      });
    const love = [...div.querySelectorAll<HTMLButtonElement>(".tb-bulkbar .tb-btn")].find((b) =>
      b.textContent?.includes("Love"),
    )!;
    act(() => love.click());
    await settle();
    expect(div.querySelector(".tb-bulkbar-working")?.textContent).toBe(" Loving 2 tracks…");
    expect(
      [...div.querySelectorAll<HTMLButtonElement>(".tb-bulkbar button:not([aria-label='Clear selection'])")].every(
        (b) => b.disabled,
      ),
    ).toBe(true);
    act(() => shell.held[0].release({ ok: true, value: 2 }));
    await settle();
    expect(div.querySelector(".tb-bulkbar-working")).toBeNull();
    expect([...div.querySelectorAll(".tb-toast-msg")].map((e) => e.textContent)).toContain("2 tracks loved");
  });

  it("keeps Unlove in an open menu when a reload brings the loved mark the list had set", async () => {
    shell = installFakeShell(() => ({ ok: true, value: null }));
    const { div, draw } = mountList([track(2, "cherry")]);
    await settle();
    const openMenu = () =>
      act(() => {
        div
          .querySelector(".tb-track-row")!
          .dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 }));
      });
    const loveItem = () =>
      [...div.querySelectorAll<HTMLElement>(".tb-track-menu .tb-menu-item")].find((b) =>
        /Love|Unlove/.test(b.textContent ?? ""),
      )!;
    openMenu();
    act(() => loveItem().click());
    await settle();
    expect(shell.named("track_set_loved")).toEqual([{ cmd: "track_set_loved", args: { id: 2, loved: true } }]);
    // The menu opened again holds the row as the list had it when it opened: not loved, but marked here.
    openMenu();
    expect(loveItem().textContent).toBe(" Unlove");
    // The reload that agrees arrives while the menu is open.
    draw([track(2, "cherry", { loved: true })]);
    await settle();
    expect(loveItem().textContent).toBe(" Unlove");
  });

  it("opens a history in the caller's order, sorts by a header, and opens another list in its own order", async () => {
    shell = installFakeShell(() => ({ ok: true, value: null }));
    // Newest played first, as the history answers it.
    const played = [track(1, "Zebra"), track(2, "apple"), track(3, "Mango")];
    const { div, draw } = mountList(played, { sortable: true, initialSort: null });
    await settle();
    const titles = () => [...div.querySelectorAll(".tb-track-title")].map((e) => e.textContent);
    const arrows = () => [...div.querySelectorAll(".tb-sort-arrow.is-active")].map((e) => e.textContent);
    const header = (label: string) =>
      [...div.querySelectorAll<HTMLButtonElement>(".tb-sort-label")].find((b) => b.textContent?.startsWith(label))!;
    expect(titles()).toEqual(["Zebra", "apple", "Mango"]);
    expect(arrows()).toEqual([]);
    act(() => header("Title").click());
    expect(titles()).toEqual(["apple", "Mango", "Zebra"]);
    expect(arrows()).toEqual(["▲"]);
    act(() => header("Title").click());
    expect(titles()).toEqual(["Zebra", "Mango", "apple"]);
    // Another tab's list, one sorted by title from the start, then back to a list in its own order.
    draw(played, { sortable: true, initialSort: "title" });
    expect(titles()).toEqual(["apple", "Mango", "Zebra"]);
    draw([track(3, "Mango"), track(1, "Zebra")], { sortable: true, initialSort: null });
    expect(titles()).toEqual(["Mango", "Zebra"]);
    // Without the choice a sortable list opens by title.
    draw(played, { sortable: true });
    expect(titles()).toEqual(["apple", "Mango", "Zebra"]);
  });
});
