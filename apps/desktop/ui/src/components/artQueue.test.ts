import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle } from "../test/fakeShell";
import { MAX_ART_IN_FLIGHT, requestArt } from "./artQueue";

afterEach(removeFakeShell);

describe("requestArt", () => {
  it("keeps at most 32 reads in flight, starts the next as one ends, and never asks for a cancelled one", async () => {
    const shell = installFakeShell(() => "hold");
    const reqs = Array.from({ length: 40 }, (_, i) => requestArt(`/art/q${i}.jpg`));
    const outcomes = reqs.map((r) =>
      r.result.then(
        () => "ok",
        () => "failed",
      ),
    );
    await settle();
    expect(shell.held).toHaveLength(MAX_ART_IN_FLIGHT);
    reqs[32].cancel();
    shell.held[0].release({ ok: true, value: "data:0" });
    expect(await reqs[0].result).toBe("data:0");
    await settle();
    // The 33rd waited; it was cancelled, so the 34th takes the free place.
    expect(shell.held.map((h) => h.call.args.path)).toContain("/art/q33.jpg");
    expect(shell.calls.map((c) => c.args.path)).not.toContain("/art/q32.jpg");
    expect(shell.calls).toHaveLength(MAX_ART_IN_FLIGHT + 1);
    for (const h of shell.held.slice(1)) h.release({ ok: false, error: "gone" });
    await settle();
    for (const h of shell.held.slice(MAX_ART_IN_FLIGHT)) h.release({ ok: true, value: null });
    await settle();
    expect(shell.calls).toHaveLength(39);
    expect((await Promise.all(outcomes.filter((_, i) => i !== 32))).filter((o) => o === "ok")).toHaveLength(7); // the first and the last six
  });

  it("lets pictures on the screen overtake those only near it, each line in its order", async () => {
    const shell = installFakeShell(() => "hold");
    const busy = Array.from({ length: MAX_ART_IN_FLIGHT }, (_, i) => requestArt(`/art/busy${i}.jpg`));
    requestArt("/art/near1.jpg");
    requestArt("/art/near2.jpg");
    requestArt("/art/shown1.jpg", true);
    requestArt("/art/shown2.jpg", true);
    await settle();
    expect(shell.held).toHaveLength(MAX_ART_IN_FLIGHT);
    for (let i = 0; i < 4; i++) {
      shell.held[i].release({ ok: true, value: null });
      await settle();
    }
    expect(shell.calls.slice(MAX_ART_IN_FLIGHT).map((c) => c.args.path)).toEqual([
      "/art/shown1.jpg",
      "/art/shown2.jpg",
      "/art/near1.jpg",
      "/art/near2.jpg",
    ]);
    for (const h of shell.held.slice(4)) h.release({ ok: true, value: null });
    await Promise.all(busy.map((b) => b.result));
  });
});
