import { describe, expect, it } from "vitest";
import type { TransferRecord } from "../../shell/bridge";
import { groupTransfersByFolder, passesFilter } from "./DownloadsView";

const t = (id: number, filename: string, over: Partial<TransferRecord> = {}): TransferRecord => ({
  id,
  username: "alice",
  filename,
  size_bytes: 100,
  bytes_transferred: 25,
  speed_bps: 0,
  state: "queued",
  error: null,
  local_path: null,
  created_at: 0,
  finished_at: null,
  ...over,
});

describe("groupTransfersByFolder", () => {
  it.each([
    ["two files of one user in one folder make a group", [t(1, "a\\Album\\1.flac"), t(2, "a\\Album\\2.flac")], 1, 0],
    ["one file alone is a single row", [t(1, "a\\Album\\1.flac")], 0, 1],
    ["files at the top of a share are single rows", [t(1, "1.flac"), t(2, "2.flac")], 0, 2],
    ["an @ folder is no album", [t(1, "@@share\\1.flac"), t(2, "@@share\\2.flac")], 0, 2],
    ["a # folder is no album", [t(1, "#x\\1.flac"), t(2, "#x\\2.flac")], 0, 2],
    [
      "two users in one folder name are two singles",
      [t(1, "a\\Album\\1.flac"), t(2, "a\\Album\\2.flac", { username: "bob" })],
      0,
      2,
    ],
  ])("%s", (_, list, groups, singles) => {
    const g = groupTransfersByFolder(list);
    expect([g.groups.length, g.singles.length]).toEqual([groups, singles]);
  });

  it("sums a group's bytes and takes the most active state", () => {
    const [g] = groupTransfersByFolder([
      t(1, "a/Album/1.flac", { state: "paused" }),
      t(2, "a/Album/2.flac", { state: "downloading", bytes_transferred: 50 }),
    ]).groups;
    expect(g).toMatchObject({ title: "Album", user: "alice", bytes: 75, size: 200, state: "downloading" });
  });
});

describe("passesFilter", () => {
  const now = 1_700_000_000;
  it.each([
    ["week keeps a track of exactly 168 hours ago", { date_added: now - 604800, format: "mp3" }, "week", true],
    ["week drops an older one", { date_added: now - 604801, format: "mp3" }, "week", false],
    ["lossless keeps FLAC in any case", { date_added: 0, format: "FLAC" }, "lossless", true],
    ["lossless keeps AIF", { date_added: 0, format: "aif" }, "lossless", true],
    ["lossless drops MP3", { date_added: 0, format: "mp3" }, "lossless", false],
    ["all keeps everything", { date_added: 0, format: "mp3" }, "all", true],
  ] as const)("%s", (_, track, filter, kept) => expect(passesFilter(track, filter, now)).toBe(kept));
});
