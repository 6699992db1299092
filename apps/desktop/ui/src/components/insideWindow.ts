import { useLayoutEffect, type RefObject } from "react";

/** The room kept between a pop-up and the window's edges. */
export const EDGE_PX = 8;

export interface Placement {
  left: number;
  top: number;
  /** The most the pop-up may be tall; it scrolls inside beyond that. */
  maxHeight: number;
}

/**
 * Where a pop-up of the given size goes when asked to open with its top-left corner at a point: there,
 * or moved left and up just enough that it lies wholly inside the window; one taller or wider than the
 * window starts at its top or left edge.
 */
export function placeInside(
  at: { x: number; y: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
): Placement {
  const maxHeight = Math.max(0, view.height - 2 * EDGE_PX);
  const height = Math.min(size.height, maxHeight);
  const left = Math.max(EDGE_PX, Math.min(at.x, view.width - size.width - EDGE_PX));
  const top = Math.max(EDGE_PX, Math.min(at.y, view.height - height - EDGE_PX));
  return { left, top, maxHeight };
}

/**
 * Keeps a fixed pop-up inside the window: placed before it is drawn, again whenever one of `deps`
 * changes (its contents grew) and when the window is resized.
 */
export function useInsideWindow(
  ref: RefObject<HTMLElement | null>,
  at: { x: number; y: number },
  deps: readonly unknown[],
): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const place = () => {
      // Measured at its natural size: at the window's left edge and with no height limit, since a
      // fixed box near the right edge shrinks to the room left of it.
      el.style.maxHeight = "";
      el.style.left = "0px";
      el.style.top = "0px";
      const p = placeInside(
        at,
        { width: el.offsetWidth, height: el.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
      );
      el.style.maxHeight = `${p.maxHeight}px`;
      el.style.left = `${p.left}px`;
      el.style.top = `${p.top}px`;
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [ref, at.x, at.y, ...deps]);
}
