import { act, StrictMode, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, settle, type FakeShell } from "../../test/fakeShell";
import { dispatch, installEventReceiver, listenerCount, subscribe } from "./events";
import { useBackendEvent } from "./useBackendEvent";
import type { EventName } from "./eventNames";

let shell: FakeShell;
let nextEventId: number;
beforeEach(() => {
  nextEventId = 100;
  shell = installFakeShell((c) =>
    c.cmd === "plugin:event|listen" ? { ok: true, value: nextEventId++ } : { ok: true, value: null },
  );
  installEventReceiver();
});
afterEach(removeFakeShell);

const listens = () => shell.named("plugin:event|listen");
const unlistens = () => shell.named("plugin:event|unlisten").map((c) => c.args);

describe("subscribe", () => {
  it("registers with the shell, filters by name and unlistens by the shell's id", async () => {
    const seen: unknown[] = [];
    const sub = subscribe("scan://done", (p) => seen.push(p));
    expect(await sub.ready).toBe(true);
    expect(listens()).toEqual([
      {
        cmd: "plugin:event|listen",
        args: { event: "scan://done", target: { kind: "Any" }, handler: expect.any(Number) },
      },
    ]);
    window.__TAMBREL__!.dispatch("scan://done", { added: 3 });
    window.__TAMBREL__!.dispatch("scan://progress", { done: 1 });
    expect(seen).toEqual([{ added: 3 }]);
    sub.end();
    sub.end();
    dispatch("scan://done", { added: 4 });
    expect(seen).toEqual([{ added: 3 }]);
    expect(unlistens()).toEqual([{ event: "scan://done", eventId: 100 }]);
  });

  it("receives nothing when the shell refuses the subscription, and reports nothing", async () => {
    shell.respond = () => ({ ok: false, error: "Command plugin:event|listen not allowed by ACL" });
    const handler = vi.fn();
    const sub = subscribe("player://event", handler);
    expect(await sub.ready).toBe(false);
    dispatch("player://event", {});
    expect(handler).not.toHaveBeenCalled();
    expect(listenerCount("player://event")).toBe(0);
  });

  it("keeps delivering to the others when one listener throws", async () => {
    vi.useFakeTimers();
    const good = vi.fn();
    const a = subscribe("chat://message", () => {
      throw new Error("bad listener");
    });
    const b = subscribe("chat://message", good);
    dispatch("chat://message", 1);
    expect(good).toHaveBeenCalledWith(1);
    expect(() => vi.runAllTimers()).toThrow("bad listener"); // rethrown on its own, reported as uncaught
    a.end();
    b.end();
    vi.useRealTimers();
  });
});

function render(element: React.ReactElement): { root: Root; unmount(): void } {
  const div = document.createElement("div");
  document.body.append(div);
  const root = createRoot(div);
  act(() => root.render(element));
  return { root, unmount: () => act(() => root.unmount()) };
}

describe("useBackendEvent", () => {
  it("calls the latest handler without subscribing again, and re-subscribes when the name changes", async () => {
    const got: string[] = [];
    let setTag: (s: string) => void = () => {};
    let setName: (s: EventName) => void = () => {};
    function Probe() {
      const [tag, t] = useState("first");
      const [name, n] = useState<EventName>("library://changed");
      setTag = t;
      setName = n;
      useBackendEvent(name, (p) => got.push(`${tag}:${String(p)}`));
      return null;
    }
    const r = render(<Probe />);
    await settle();
    dispatch("library://changed", 1);
    act(() => setTag("second"));
    dispatch("library://changed", 2);
    expect(got).toEqual(["first:1", "second:2"]);
    expect(listens()).toHaveLength(1);

    act(() => setName("party://update"));
    await settle();
    dispatch("library://changed", 3);
    dispatch("party://update", 4);
    expect(got).toEqual(["first:1", "second:2", "second:4"]);
    expect(listens().map((c) => c.args.event)).toEqual(["library://changed", "party://update"]);
    expect(unlistens()).toEqual([{ event: "library://changed", eventId: 100 }]);

    r.unmount();
    await settle();
    expect(unlistens()).toEqual([
      { event: "library://changed", eventId: 100 },
      { event: "party://update", eventId: 101 },
    ]);
  });

  it("ends a subscription whose answer arrives after the component unmounted", async () => {
    shell.respond = (c) => (c.cmd === "plugin:event|listen" ? "hold" : { ok: true, value: null });
    const handler = vi.fn();
    function Probe() {
      useBackendEvent("transfer://update", handler);
      return null;
    }
    const r = render(<Probe />);
    expect(shell.held).toHaveLength(1);
    r.unmount();
    dispatch("transfer://update", { id: 1 });
    expect(handler).not.toHaveBeenCalled();
    expect(unlistens()).toEqual([]);

    shell.held[0].release({ ok: true, value: 77 });
    await settle();
    expect(unlistens()).toEqual([{ event: "transfer://update", eventId: 77 }]);
    expect(listenerCount("transfer://update")).toBe(0);
  });

  it("leaves exactly one live subscription under StrictMode's doubled effects", async () => {
    shell.respond = (c) => (c.cmd === "plugin:event|listen" ? "hold" : { ok: true, value: null });
    const handler = vi.fn();
    function Probe() {
      useBackendEvent("slsk://status", handler);
      return null;
    }
    const r = render(
      <StrictMode>
        <Probe />
      </StrictMode>,
    );
    expect(shell.held).toHaveLength(2);
    // Answers may come back in either order.
    shell.held[1].release({ ok: true, value: 9 });
    shell.held[0].release({ ok: true, value: 8 });
    await settle();
    expect(unlistens()).toEqual([{ event: "slsk://status", eventId: 8 }]);
    expect(listenerCount("slsk://status")).toBe(1);
    dispatch("slsk://status", { connected: true });
    expect(handler).toHaveBeenCalledTimes(1);
    r.unmount();
    await settle();
    expect(unlistens()).toEqual([
      { event: "slsk://status", eventId: 8 },
      { event: "slsk://status", eventId: 9 },
    ]);
    expect(listenerCount("slsk://status")).toBe(0);
  });
});
