// Which rows of a long table to draw: those in view plus a margin, with the rest stood in for by two
// spacers of the same height, so a list of thousands costs what a screenful costs. Rows all have one
// height (the table's cells are fixed-height); it is measured from the rows drawn.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

/** The drawn rows: positions `from` up to, not including, `to`. */
export interface RowSpan {
  from: number;
  to: number;
}

// Rows drawn beyond each edge of the view, and the step the span moves by, so scrolling re-renders the
// list once every few rows rather than on every pixel.
export const OVERSCAN = 12;
export const STEP = 8;
// Until a row has been measured: the cells' height plus the border between rows.
export const ROW_ESTIMATE = 53;
// Before the first measurement (and without layout at all), the first rows.
export const INITIAL_ROWS = 40;

/** The span to draw for a view from `top` to `bottom`, in pixels from the top of the list's body. */
export function spanFor(top: number, bottom: number, rowHeight: number, count: number): RowSpan {
  if (count <= 0) return { from: 0, to: 0 };
  const h = rowHeight > 0 ? rowHeight : ROW_ESTIMATE;
  if (!(bottom > top)) {
    // Nothing of the list is in view: keep a screenful at the nearer end ready.
    const near = top >= count * h ? Math.max(0, count - INITIAL_ROWS) : 0;
    return { from: near, to: Math.min(count, near + INITIAL_ROWS) };
  }
  const first = Math.floor(Math.max(0, top) / h) - OVERSCAN;
  const last = Math.ceil(Math.max(0, bottom) / h) + OVERSCAN;
  const from = Math.max(0, Math.floor(first / STEP) * STEP);
  const to = Math.min(count, Math.ceil(last / STEP) * STEP);
  return from < to ? { from, to } : { from: Math.max(0, count - INITIAL_ROWS), to: count };
}

/** The nearest ancestor that scrolls vertically, or none (the window scrolls). */
export function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

/**
 * The span of `count` rows to draw in the table body `body`, and the measured row height. `rowClass`
 * names the drawn rows (the spacers lack it). The span follows scrolling, resizing and anything that
 * moves the list (content above it growing), and is recomputed before paint when `count` changes.
 */
export function useRowWindow(
  body: RefObject<HTMLTableSectionElement | null>,
  count: number,
  rowClass: string,
): { span: RowSpan; rowHeight: number } {
  const [span, setSpan] = useState<RowSpan>(() => ({ from: 0, to: Math.min(count, INITIAL_ROWS) }));
  const [rowHeight, setRowHeight] = useState(ROW_ESTIMATE);
  const latest = useRef({ count, span, rowHeight });
  latest.current = { count, span, rowHeight };
  // Found once the body is in the page; the scrolling region does not change under a mounted list.
  const scroller = useRef<HTMLElement | null>(null);

  const measure = useCallback(
    (urgent: boolean) => {
      const b = body.current;
      if (!b) return;
      const { count: n, span: drawn } = latest.current;
      let h = latest.current.rowHeight;
      const rows = b.getElementsByClassName(rowClass);
      if (rows.length > 1) {
        const a = rows[0].getBoundingClientRect();
        const z = rows[rows.length - 1].getBoundingClientRect();
        const measured = (z.bottom - a.top) / rows.length;
        if (measured > 0 && Math.abs(measured - h) > 0.01) {
          h = measured;
          setRowHeight(measured);
        }
      }
      const box = b.getBoundingClientRect();
      // A body without layout (not shown, or no layout engine) keeps what it has.
      if (box.height === 0 && box.width === 0) return;
      let top = 0;
      let bottom = window.innerHeight;
      if (scroller.current) {
        const s = scroller.current.getBoundingClientRect();
        top = Math.max(top, s.top);
        bottom = Math.min(bottom, s.bottom);
      }
      const next = spanFor(top - box.top, bottom - box.top, h, n);
      if (next.from === drawn.from && next.to === drawn.to) return;
      // When the view has left what is drawn, draw before the frame is painted, not a frame late.
      const viewFirst = Math.floor(Math.max(0, top - box.top) / h);
      const viewLast = Math.ceil(Math.max(0, bottom - box.top) / h);
      const uncovered = viewFirst < drawn.from || Math.min(n, viewLast) > drawn.to;
      if (urgent && uncovered) flushSync(() => setSpan(next));
      else setSpan(next);
    },
    [body, rowClass],
  );

  useLayoutEffect(() => {
    const b = body.current;
    if (!b) return;
    const region = (scroller.current = scrollParent(b));
    const onScroll = () => measure(true);
    const onResize = () => measure(false);
    (region ?? window).addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onResize);
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onResize);
    sized?.observe(b);
    if (region) sized?.observe(region);
    // Content above the list growing or shrinking moves it without a scroll: the spacers coming into
    // view says so.
    const seen =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && measure(false), {
            root: region,
          });
    const watch = () => {
      seen?.disconnect();
      for (const s of b.querySelectorAll(":scope > .tb-row-spacer")) seen?.observe(s);
    };
    watch();
    const spacers = typeof MutationObserver === "undefined" ? null : new MutationObserver(watch);
    spacers?.observe(b, { childList: true });
    return () => {
      (region ?? window).removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onResize);
      sized?.disconnect();
      seen?.disconnect();
      spacers?.disconnect();
    };
    // An empty list draws no body: the listeners come with the first rows.
  }, [body, measure, count > 0]);

  // A new count (a page appended, a filter) settles the span before the frame is painted.
  useLayoutEffect(() => {
    measure(false);
  }, [count, measure]);

  // The span never runs past the rows there are (the list shrank; the next measurement places it).
  const shown =
    span.from < count
      ? { from: span.from, to: Math.min(span.to, count) }
      : { from: Math.max(0, count - INITIAL_ROWS), to: count };
  return { span: shown, rowHeight };
}
