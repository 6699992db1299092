import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { settle } from "../test/fakeShell";
import { useLoaded, type LoadedOptions } from "./useLoaded";

// Requests the test answers by hand, in any order.
function deferred() {
  const pending: { key: string; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const load = (key: string) => () =>
    new Promise<string>((resolve, reject) => {
      pending.push({ key, resolve, reject });
    });
  const find = (key: string) => pending.find((p) => p.key === key)!;
  return { load, find };
}

let root: Root | null = null;
let host: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function Shown({
  k,
  load,
  options,
}: {
  k: string;
  load: (k: string) => () => Promise<string>;
  options?: LoadedOptions<string>;
}) {
  const value = useLoaded(load(k), "initial", [k], options);
  return <span>{value}</span>;
}

function show(k: string, load: (k: string) => () => Promise<string>, options?: LoadedOptions<string>) {
  act(() => {
    if (!root) {
      host = document.createElement("div");
      root = createRoot(host);
    }
    root.render(<Shown k={k} load={load} options={options} />);
  });
}

describe("useLoaded", () => {
  it("keeps the newest request's answer when an older one arrives last", async () => {
    const d = deferred();
    show("a", d.load);
    show("b", d.load);
    d.find("b").resolve("answer b");
    await settle();
    d.find("a").resolve("answer a");
    await settle();
    expect(host.textContent).toBe("answer b");
  });

  it.each([
    ["keeps what is shown without a fallback", undefined, "answer a"],
    ["shows the fallback when one is given", { fallback: "fallback" }, "fallback"],
  ])("on a failure %s", async (_, options, shown) => {
    const d = deferred();
    show("a", d.load, options);
    d.find("a").resolve("answer a");
    await settle();
    show("b", d.load, options);
    d.find("b").reject(new Error("boom"));
    await settle();
    expect(host.textContent).toBe(shown);
  });

  it("tells onError of the newest request's failure only", async () => {
    const d = deferred();
    const told: unknown[] = [];
    const options = { onError: (e: unknown) => told.push(e) };
    show("a", d.load, options);
    show("b", d.load, options);
    d.find("a").reject("stale");
    d.find("b").reject("newest");
    await settle();
    expect(told).toEqual(["newest"]);
  });
});
