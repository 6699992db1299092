// Which cards of a long grid to draw: the rows in view plus a margin; padding above and below the drawn
// cards stands for the rest, so the grid is as tall as with every card drawn and a grid of thousands
// costs what a screenful costs. Cards of one grid share one height; the columns are the grid's own.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { scrollParent } from "./rowWindow";

/** The drawn cards, `from` up to, not including, `to`, and the padding that stands for the others. */
export interface GridSpan {
  from: number;
  to: number;
  padTop: number;
  padBottom: number;
}

// Rows drawn beyond each edge of the view.
export const GRID_OVERSCAN = 3;
// Before the first measurement (and without layout at all), the first cards.
export const GRID_INITIAL = 60;

/** The span for a view from `top` to `bottom` (pixels from the grid's top) over `count` cards in
 * `columns` columns whose rows are `rowStep` apart (a card's height and the gap below it). */
export function gridSpanFor(top: number, bottom: number, rowStep: number, columns: number, count: number): GridSpan {
  const rows = Math.ceil(count / columns);
  if (count <= 0 || rowStep <= 0) return { from: 0, to: Math.min(count, GRID_INITIAL), padTop: 0, padBottom: 0 };
  const first = Math.max(0, Math.min(rows - 1, Math.floor(Math.max(0, top) / rowStep) - GRID_OVERSCAN));
  const last = Math.max(first, Math.min(rows - 1, Math.ceil(Math.max(0, bottom) / rowStep) + GRID_OVERSCAN));
  return {
    from: first * columns,
    to: Math.min(count, (last + 1) * columns),
    padTop: first * rowStep,
    padBottom: (rows - 1 - last) * rowStep,
  };
}

/** The span of `count` cards to draw in the grid element `grid`, following scrolling and resizing. */
export function useGridWindow(grid: RefObject<HTMLElement | null>, count: number): GridSpan {
  const [span, setSpan] = useState<GridSpan>(() => ({
    from: 0,
    to: Math.min(count, GRID_INITIAL),
    padTop: 0,
    padBottom: 0,
  }));
  const latest = useRef({ count });
  latest.current = { count };

  const measure = useCallback(() => {
    const g = grid.current;
    if (!g) return;
    const n = latest.current.count;
    const box = g.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) return; // not laid out: keep what is drawn
    const style = getComputedStyle(g);
    const columns = Math.max(1, style.gridTemplateColumns.split(" ").filter((c) => c !== "").length);
    const card = g.firstElementChild;
    const gap = parseFloat(style.rowGap) || 0;
    const rowStep = card ? card.getBoundingClientRect().height + gap : 0;
    const region = scrollParent(g);
    const view = region ? region.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    // Row r starts r steps below the grid's top whatever is drawn: the padding above stands for whole rows.
    const next = gridSpanFor(view.top - box.top, view.bottom - box.top, rowStep, columns, n);
    setSpan((s) =>
      s.from === next.from && s.to === next.to && s.padTop === next.padTop && s.padBottom === next.padBottom ? s : next,
    );
  }, [grid]);

  useLayoutEffect(() => {
    const g = grid.current;
    if (!g) return;
    const region = scrollParent(g);
    (region ?? window).addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    sized?.observe(g);
    if (region) sized?.observe(region);
    return () => {
      (region ?? window).removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
      sized?.disconnect();
    };
  }, [grid, measure, count > 0]);

  useLayoutEffect(() => {
    measure();
  }, [count, measure]);

  return span.to > count || span.from >= count ? { ...span, from: 0, to: Math.min(count, GRID_INITIAL) } : span;
}
