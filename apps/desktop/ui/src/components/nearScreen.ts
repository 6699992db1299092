// One IntersectionObserver per scrolling region for every picture in it, rather than one per picture:
// a grid of 2,000 covers then costs one observer, and each batch of pictures coming near is handled in
// one callback, those on the screen first.
type Seen = (onScreen: boolean) => void;

// How far outside the visible area a picture counts as near, so that scrolling finds it ready.
export const NEAR_PX = 300;

interface Watch {
  io: IntersectionObserver;
  waiting: Map<Element, Seen>;
}
// By region, held weakly: a region that leaves the page takes its observer with it.
const byRoot = new WeakMap<Element, Watch>();
let forWindow: Watch | null = null;

function observerFor(root: Element | null): Watch {
  const found = root ? byRoot.get(root) : forWindow;
  if (found) return found;
  const waiting = new Map<Element, Seen>();
  const io = new IntersectionObserver(
    (entries) => {
      const near = entries.filter((e) => e.isIntersecting && waiting.has(e.target));
      // The root's own rectangle is the margin's less the margin on every side.
      const onScreen = (e: IntersectionObserverEntry) => {
        const r = e.rootBounds;
        const b = e.boundingClientRect;
        return (
          !r ||
          (b.bottom > r.top + NEAR_PX &&
            b.top < r.bottom - NEAR_PX &&
            b.right > r.left + NEAR_PX &&
            b.left < r.right - NEAR_PX)
        );
      };
      const first = near.filter(onScreen);
      const later = near.filter((e) => !first.includes(e));
      for (const e of [...first, ...later]) {
        const seen = waiting.get(e.target)!;
        waiting.delete(e.target);
        io.unobserve(e.target);
        seen(first.includes(e));
      }
    },
    { root, rootMargin: `${NEAR_PX}px` },
  );
  const o = { io, waiting };
  if (root) byRoot.set(root, o);
  else forWindow = o;
  return o;
}

/** Calls `seen` once, when `el` first comes near the visible part of `root` (the window when null),
 * telling whether it is on the screen itself. The returned function stops watching. */
export function whenNear(el: Element, root: Element | null, seen: Seen): () => void {
  if (typeof IntersectionObserver === "undefined") {
    seen(true);
    return () => {};
  }
  const o = observerFor(root);
  o.waiting.set(el, seen);
  o.io.observe(el);
  return () => {
    if (o.waiting.delete(el)) o.io.unobserve(el);
  };
}
