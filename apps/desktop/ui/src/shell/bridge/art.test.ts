import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle } from "../../test/fakeShell";
import { readArtCached } from "./art";

afterEach(removeFakeShell);

describe("readArtCached", () => {
  it("asks once for a path whose answer was null", async () => {
    const shell = installFakeShell(() => ({ ok: true, value: null }));
    expect(await readArtCached("/art/none.jpg")).toBeNull();
    expect(await readArtCached("/art/none.jpg")).toBeNull();
    expect(shell.named("read_art")).toEqual([{ cmd: "read_art", args: { path: "/art/none.jpg" } }]);
  });

  it.each([[""], [null], [undefined]])("answers null for %j without a call", async (path) => {
    const shell = installFakeShell();
    expect(await readArtCached(path)).toBeNull();
    expect(shell.calls).toEqual([]);
  });

  it("keeps nothing for a failed read, so the next request asks again", async () => {
    let fail = true;
    const shell = installFakeShell(() =>
      fail ? { ok: false, error: "read failed" } : { ok: true, value: "data:image/jpeg;base64,AA" },
    );
    await expect(readArtCached("/art/flaky.jpg")).rejects.toBe("read failed");
    fail = false;
    expect(await readArtCached("/art/flaky.jpg")).toBe("data:image/jpeg;base64,AA");
    expect(await readArtCached("/art/flaky.jpg")).toBe("data:image/jpeg;base64,AA");
    expect(shell.named("read_art")).toHaveLength(2);
  });

  it("lets two overlapping first requests both ask, keeping the answer that arrived last", async () => {
    const shell = installFakeShell(() => "hold");
    const first = readArtCached("/art/race.jpg");
    const second = readArtCached("/art/race.jpg");
    await settle();
    expect(shell.held).toHaveLength(2);
    shell.held[1].release({ ok: true, value: "data:second" });
    shell.held[0].release({ ok: true, value: "data:first" });
    expect(await first).toBe("data:first");
    expect(await second).toBe("data:second");
    expect(await readArtCached("/art/race.jpg")).toBe("data:first");
    expect(shell.calls).toHaveLength(2);
  });
});
