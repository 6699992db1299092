import { describe, expect, it } from "vitest";
import {
  bestCopy,
  fileExtension,
  flattenResults,
  groupByRelease,
  groupFullAlbums,
  matchesFormatFilter,
  releaseFromPath,
  sortRows,
  titleArtistFromName,
  type ResultRow,
} from "./resultRules";

const MB = 1048576;
const row = (filename: string, over: Partial<ResultRow> = {}): ResultRow => ({
  username: "alice",
  upload_speed: 1000,
  has_free_slot: true,
  filename,
  size: 5 * MB,
  bitrate: 320,
  length: 200,
  ...over,
});

describe("fileExtension", () => {
  it.each([
    ["share\\Music\\song", ""],
    ["Song.MP3", "mp3"],
    ["Mr. X\\track", " x\\track"],
    ["a\\b.flac", "flac"],
  ])("%s gives %j", (path, ext) => expect(fileExtension(path)).toBe(ext));

  it("reads a dotted folder above a file without a dot as no filter's value", () => {
    expect(["flac", "mp3", "m4a", "ogg"].some((f) => matchesFormatFilter(row("Mr. X\\track"), f as "flac"))).toBe(
      false,
    );
  });
});

describe("titleArtistFromName", () => {
  it.each([
    ["share\\Music\\Band - Song.mp3", { title: "Song", artist: "Band" }],
    ["Song.mp3", { title: "Song", artist: null }],
    [" - Song.mp3", { title: " - Song", artist: null }],
    ["A - B - C.flac", { title: "B - C", artist: "A" }],
    ["Artist - Title.flac", { title: "Title", artist: "Artist" }],
    ["music/sub/Band - Song.ogg", { title: "Song", artist: "Band" }],
    // A leading number is the track's when "-" or "." follows it, or when it is written as one: with a
    // leading zero or as disc and track, where a blank may follow it too.
    ["share\\Album\\01 - Ember Waltz.flac", { title: "Ember Waltz", artist: null }],
    ["04 - Band - Song.mp3", { title: "Song", artist: "Band" }],
    ["01. Ember Waltz.flac", { title: "Ember Waltz", artist: null }],
    ["01 Ember Waltz.flac", { title: "Ember Waltz", artist: null }],
    ["01-Ember Waltz.flac", { title: "Ember Waltz", artist: null }],
    ["07.Band - Song.mp3", { title: "Song", artist: "Band" }],
    ["1-02 Ember Waltz.flac", { title: "Ember Waltz", artist: null }],
    ["1-02 - Band - Song.flac", { title: "Song", artist: "Band" }],
    ["2-11. Song.flac", { title: "Song", artist: null }],
    // Digits that are the whole name, or that run into letters, stay what they were.
    ["01.flac", { title: "01", artist: null }],
    ["1-02.flac", { title: "1-02", artist: null }],
    ["2Pac - Song.mp3", { title: "Song", artist: "2Pac" }],
    ["Band 01 - Song.mp3", { title: "Song", artist: "Band 01" }],
    // Any other leading number belongs to the name: bands whose names begin with one.
    ["share\\3 Doors Down - Kryptonite.mp3", { title: "Kryptonite", artist: "3 Doors Down" }],
    ["50 Cent - In da Club.mp3", { title: "In da Club", artist: "50 Cent" }],
    ["10 Years - Wasteland.flac", { title: "Wasteland", artist: "10 Years" }],
    ["07 3 Doors Down - Kryptonite.mp3", { title: "Kryptonite", artist: "3 Doors Down" }],
    ["12. 50 Cent - In da Club.mp3", { title: "In da Club", artist: "50 Cent" }],
    ["3 Song.mp3", { title: "3 Song", artist: null }],
    // "-" follows the number, so it reads as track 311: a band of that name loses its artist here, as
    // the name alone cannot tell it from track 11 of an album ("11 - Amber").
    ["311 - Amber.mp3", { title: "Amber", artist: null }],
    ["1 - Intro.flac", { title: "Intro", artist: null }],
  ])("%j", (path, expected) => expect(titleArtistFromName(path)).toEqual(expected));
});

describe("releaseFromPath", () => {
  it.each([
    ["share\\Band - Album\\01 - Song.flac", { artist: "Band", album: "Album" }],
    ["share\\Album\\01.flac", { artist: null, album: "Album" }],
    ["@@share\\Band - Album - 01 Song.flac", { artist: "Band", album: "Album" }],
    ["#root\\Band - Album - 01 Song.flac", { artist: "Band", album: "Album" }],
    ["Band - Album - 01 Song.flac", { artist: "Band", album: "Album" }],
    ["Band - Song.mp3", null],
    ["01 - Band - Album - Song.flac", { artist: "Band", album: "Album" }],
    ["01 - Band - Song.flac", null],
    ["share\\  \\Band - Song.mp3", null],
    ["3 Doors Down - Away from the Sun - Kryptonite.mp3", { artist: "3 Doors Down", album: "Away from the Sun" }],
    ["01 - 3 Doors Down - Away from the Sun - Intro.flac", { artist: "3 Doors Down", album: "Away from the Sun" }],
    ["10 Years - The Autumn Effect - Wasteland.flac", { artist: "10 Years", album: "The Autumn Effect" }],
  ])("%j", (path, expected) => expect(releaseFromPath(path)).toEqual(expected));
});

describe("matchesFormatFilter", () => {
  it.each([
    ["320", row("a.mp3", { bitrate: 320 }), true],
    ["320", row("a.mp3", { bitrate: 256 }), false],
    ["320", row("a.flac", { bitrate: null }), false],
    ["lossless", row("a.WV"), true],
    ["lossless", row("a.mp3"), false],
    ["flac", row("x\\a.FLAC"), true],
    ["mp3", row("x\\a.flac"), false],
    ["any", row("noext"), true],
  ] as const)("%s on %j", (filter, r, kept) => expect(matchesFormatFilter(r, filter)).toBe(kept));
});

describe("sorting", () => {
  const rows = [
    row("c", { bitrate: 256, username: "bob" }),
    row("a", { bitrate: null, username: "Carol" }),
    row("b", { bitrate: 0, username: "alice" }),
    row("d", { bitrate: null, username: "Alice" }),
  ];
  it("puts rows without a bit rate first ascending, then 0, then the rest; last descending", () => {
    expect(sortRows(rows, "bitrate", 1).map((r) => r.filename)).toEqual(["a", "d", "b", "c"]);
    expect(sortRows(rows, "bitrate", -1).map((r) => r.filename)).toEqual(["c", "b", "a", "d"]);
  });
  it("sorts users ignoring letter case, ties keeping their order", () => {
    expect(sortRows(rows, "username", 1).map((r) => r.username)).toEqual(["alice", "Alice", "bob", "Carol"]);
  });
});

describe("bestCopy", () => {
  it.each([
    ["the larger of two equal bit rates", [row("a", { size: 9 * MB }), row("b", { size: 11 * MB })], "b"],
    ["the first of two equal copies", [row("a"), row("b")], "a"],
    [
      "any MP3 with a bit rate over a FLAC without",
      [row("x.flac", { bitrate: null, size: 40 * MB }), row("y.mp3", { bitrate: 128 })],
      "y.mp3",
    ],
  ])("%s", (_, rows, best) => expect(bestCopy(rows).filename).toBe(best));
});

describe("groupByRelease", () => {
  it("gathers one title across users, best copy first among groups", () => {
    const groups = groupByRelease([
      row("x\\Band - Song.mp3", { username: "u1", bitrate: 192 }),
      row("y\\Other - Tune.flac", { username: "u2", bitrate: null }),
      row("z\\band - song.mp3", { username: "u3", bitrate: 320 }),
    ]);
    expect(groups.map((g) => [g.title, g.artist, g.files.length, g.best.username])).toEqual([
      ["Song", "Band", 2, "u3"],
      ["Tune", "Other", 1, "u2"],
    ]);
    expect(groups[0].totalSize).toBe(10 * MB);
  });
});

describe("groupFullAlbums", () => {
  it.each([
    ["one audio file is no album", [row("s\\Band - Album\\01.flac")], 0],
    ["two names equal ignoring case are one", [row("s\\Band - Album\\01.flac"), row("s\\Band - Album\\01.FLAC")], 0],
    ["a cover beside one track is no album", [row("s\\Band - Album\\01.flac"), row("s\\Band - Album\\cover.jpg")], 0],
    [
      "the same album from two users is two",
      [
        row("s\\Band - Album\\01.flac"),
        row("s\\Band - Album\\02.flac"),
        row("t\\Band - Album\\01.flac", { username: "bob" }),
        row("t\\Band - Album\\02.flac", { username: "bob" }),
      ],
      2,
    ],
  ])("%s", (_, rows, count) => expect(groupFullAlbums(rows)).toHaveLength(count));

  it("lists the files by name and takes the best copy in walk order", () => {
    const [album] = groupFullAlbums([
      row("s\\Band - Album\\02 - B.flac", { bitrate: 900 }),
      row("s\\Band - Album\\01 - A.flac", { bitrate: 900 }),
    ]);
    expect(album.files.map((f) => f.filename)).toEqual([
      "s\\Band - Album\\01 - A.flac",
      "s\\Band - Album\\02 - B.flac",
    ]);
    expect(album.best.filename).toBe("s\\Band - Album\\02 - B.flac");
    expect([album.title, album.artist, album.username]).toEqual(["Album", "Band", "alice"]);
  });

  it("reads an album's numbered tracks by the same rule: the number is no artist, a band's is", () => {
    const [album] = groupFullAlbums([
      row("s\\3 Doors Down - Away from the Sun\\01 - Intro.flac"),
      row("s\\3 Doors Down - Away from the Sun\\02 Kryptonite.flac"),
    ]);
    expect([album.title, album.artist]).toEqual(["Away from the Sun", "3 Doors Down"]);
    expect(album.files.map((f) => titleArtistFromName(f.filename))).toEqual([
      { title: "Intro", artist: null },
      { title: "Kryptonite", artist: null },
    ]);
  });
});

describe("flattenResults", () => {
  it("gives one row per file with its user's speed and slot, absent values null", () => {
    const rows = flattenResults([
      {
        username: "bob",
        upload_speed: 7,
        has_free_slot: false,
        files: [{ filename: "a.mp3", size: 3, bitrate: null, length: null }],
      },
    ]);
    expect(rows).toEqual([
      {
        username: "bob",
        upload_speed: 7,
        has_free_slot: false,
        filename: "a.mp3",
        size: 3,
        bitrate: null,
        length: null,
      },
    ]);
  });
});
