import { act, StrictMode, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastHost, toast } from "./toast";

function mount(element: ReactElement) {
  const div = document.createElement("div");
  document.body.append(div);
  const root = createRoot(div);
  act(() => root.render(element));
  return {
    div,
    unmount() {
      act(() => root.unmount());
      div.remove();
    },
  };
}

const messages = () => [...document.querySelectorAll(".tb-toast-msg")].map((e) => e.textContent);

describe("toasts", () => {
  let host: ReturnType<typeof mount>;
  beforeEach(() => {
    vi.useFakeTimers();
    host = mount(
      <StrictMode>
        <ToastHost>
          <p id="child">app</p>
        </ToastHost>
      </StrictMode>,
    );
  });
  afterEach(() => {
    host.unmount();
    vi.useRealTimers();
  });

  it("isolates every name the message quotes, its text unchanged", () => {
    const rlo = "\u202Eenoreno";
    act(() => toast(`Watching for \u201c${rlo}\u201d on the network`));
    act(() => toast("Moved \u201ca\u201d to \u201cb\u201d"));
    act(() => toast("Plain words"));
    expect(messages()).toEqual([
      `Watching for \u201c${rlo}\u201d on the network`,
      "Moved \u201ca\u201d to \u201cb\u201d",
      "Plain words",
    ]);
    const isolated = [...document.querySelectorAll(".tb-toast-msg")].map((m) =>
      [...m.querySelectorAll("bdi")].map((b) => b.textContent),
    );
    expect(isolated).toEqual([[rlo], ["a", "b"], []]);
  });

  it("keeps the last three plus the new one, and each leaves 3000 ms after its own push", () => {
    for (let i = 1; i <= 5; i++) {
      act(() => toast(`t${i}`));
      if (i === 4) expect(messages()).toEqual(["t1", "t2", "t3", "t4"]);
      if (i < 5) act(() => vi.advanceTimersByTime(200));
    }
    // The fifth arrived at 800 ms and pushed out the first at once.
    expect(messages()).toEqual(["t2", "t3", "t4", "t5"]);
    const timeline: [number, string[]][] = [
      [3199, ["t2", "t3", "t4", "t5"]],
      [3200, ["t3", "t4", "t5"]],
      [3400, ["t4", "t5"]],
      [3600, ["t5"]],
      [3799, ["t5"]],
      [3800, []],
    ];
    let now = 800;
    for (const [at, want] of timeline) {
      act(() => vi.advanceTimersByTime(at - now));
      now = at;
      expect(messages(), `at ${at} ms`).toEqual(want);
    }
  });

  it("renders after the children, oldest first, with the kind's class and a live region", () => {
    act(() => toast("saved", "success"));
    act(() => toast("plain"));
    act(() => toast("broke", "error"));
    const container = host.div.querySelector(".tb-toasts")!;
    expect(container.getAttribute("aria-live")).toBe("polite");
    expect(host.div.querySelector("#child")!.compareDocumentPosition(container)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    const classes = [...container.querySelectorAll(".tb-toast")].map((e) => e.className);
    expect(classes).toEqual(["tb-toast tb-toast--success", "tb-toast tb-toast--info", "tb-toast tb-toast--error"]);
    expect(container.querySelectorAll(".tb-toast-action")).toHaveLength(0);
  });

  it("runs a pressed action once and removes only that toast at once", () => {
    const onClick = vi.fn();
    act(() => toast("other"));
    act(() => toast("Track removed", "info", { label: "Undo", onClick }));
    const button = host.div.querySelector<HTMLButtonElement>(".tb-toast-action")!;
    expect(button.textContent).toBe("Undo");
    act(() => button.click());
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(messages()).toEqual(["other"]);
    // Its own timer firing later changes nothing for the others.
    act(() => vi.advanceTimersByTime(2999));
    expect(messages()).toEqual(["other"]);
  });
});

describe("a toast with an action", () => {
  let host: ReturnType<typeof mount>;
  beforeEach(() => {
    vi.useFakeTimers();
    host = mount(<ToastHost />);
  });
  afterEach(() => {
    host.unmount();
    vi.useRealTimers();
  });
  const undo = { label: "Undo", onClick: () => {} };
  const box = (i = 0) => host.div.querySelectorAll<HTMLElement>(".tb-toast")[i];
  // React derives enter and leave from over and out, as a browser's pointer sends them.
  const pointer = (el: HTMLElement, on: boolean) =>
    act(() => {
      el.dispatchEvent(
        new MouseEvent(on ? "pointerover" : "pointerout", { bubbles: true, relatedTarget: on ? document.body : null }),
      );
    });

  it("stays 10 s while a plain one beside it leaves after 3 s", () => {
    act(() => toast("12 files moved before the organiser stopped: create /a/very/long/path", "error", undo));
    act(() => toast("plain"));
    act(() => vi.advanceTimersByTime(3000));
    expect(messages()).toEqual(["12 files moved before the organiser stopped: create /a/very/long/path"]);
    act(() => vi.advanceTimersByTime(6999));
    expect(messages()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(messages()).toEqual([]);
  });

  it("holds its timer while the pointer is on it and runs the rest once it leaves", () => {
    act(() => toast("Moved 222 files — library updated", "success", undo));
    act(() => vi.advanceTimersByTime(4000));
    pointer(box(), true);
    act(() => vi.advanceTimersByTime(60000));
    expect(messages()).toHaveLength(1);
    pointer(box(), false);
    act(() => vi.advanceTimersByTime(5999));
    expect(messages()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(messages()).toEqual([]);
  });

  it("closes at once by its close button without running the action", () => {
    const onClick = vi.fn();
    act(() => toast("Moved 3 files — library updated", "success", { label: "Undo", onClick }));
    const close = host.div.querySelector<HTMLButtonElement>(".tb-toast-close")!;
    expect(close.getAttribute("aria-label")).toBe("Close");
    act(() => close.click());
    expect(messages()).toEqual([]);
    expect(onClick).not.toHaveBeenCalled();
  });

  it("a plain toast held by the pointer stays too, and has no close button", () => {
    act(() => toast("Rated 3/5", "success"));
    expect(host.div.querySelector(".tb-toast-close")).toBeNull();
    pointer(box(), true);
    act(() => vi.advanceTimersByTime(10000));
    expect(messages()).toEqual(["Rated 3/5"]);
    pointer(box(), false);
    act(() => vi.advanceTimersByTime(3000));
    expect(messages()).toEqual([]);
  });
});

describe("toast without a host", () => {
  it("does nothing before a host mounts and after it unmounts", () => {
    expect(() => toast("nobody listens")).not.toThrow();
    const h = mount(<ToastHost />);
    act(() => toast("seen"));
    expect(messages()).toEqual(["seen"]);
    h.unmount();
    expect(() => toast("gone")).not.toThrow();
    const again = mount(<ToastHost />);
    expect(messages()).toEqual([]);
    again.unmount();
  });
});
