// The full-albums cards, laid out a line at a time and drawn only for the lines in view and a margin,
// so a reply with a thousand albums costs what a screenful costs. A line holds as many cards as fit at
// the cards' minimum width; the open album takes a line of its own, as a full-width grid item would.
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { scrollParent } from "../../components/rowWindow";

// The cards' minimum width (three across a full-width page, two at the smallest window) and the gap.
export const CARD_MIN = 340;
export const CARD_GAP = 12;
// Until a line has been measured: a closed card's height plus the gap; an open card's is read once drawn.
const LINE_ESTIMATE = 94;
const OPEN_ESTIMATE = 320;
// Lines drawn beyond each edge of the view.
const OVERSCAN = 3;
// Before the first measurement (and without layout at all), the first lines.
const INITIAL_LINES = 12;

/** How many cards fit across `width` pixels, as the grid's auto-fill would place them. */
export const columnsFor = (width: number) => Math.max(1, Math.floor((width + CARD_GAP) / (CARD_MIN + CARD_GAP)));

/** The albums in lines of `cols`, the open one alone on its line, the order kept. */
export function albumLines<T extends { key: string }>(albums: T[], cols: number, openKey: string | null): T[][] {
  const lines: T[][] = [];
  let line: T[] = [];
  for (const a of albums) {
    if (a.key === openKey) {
      if (line.length > 0) lines.push(line);
      lines.push([a]);
      line = [];
      continue;
    }
    line.push(a);
    if (line.length === cols) {
      lines.push(line);
      line = [];
    }
  }
  if (line.length > 0) lines.push(line);
  return lines;
}

/** Where line i starts, from the top of the grid, with every line of one height but the open one. */
const lineTop = (i: number, h: { line: number; open: number }, openLine: number) =>
  i * h.line + (openLine >= 0 && i > openLine ? h.open - h.line : 0);

export function AlbumGrid<T extends { key: string }>({
  albums,
  openKey,
  render,
}: {
  albums: T[];
  openKey: string | null;
  render: (album: T) => ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [cols, setCols] = useState(2);
  const [heights, setHeights] = useState({ line: LINE_ESTIMATE, open: OPEN_ESTIMATE });
  const [span, setSpan] = useState({ from: 0, to: INITIAL_LINES });
  const lines = useMemo(() => albumLines(albums, cols, openKey), [albums, cols, openKey]);
  const openLine = openKey === null ? -1 : lines.findIndex((l) => l.length === 1 && l[0].key === openKey);
  const topOf = (i: number) => lineTop(i, heights, openLine);
  const latest = useRef({ lines, span, heights, openLine });
  latest.current = { lines, span, heights, openLine };

  const measure = useCallback(() => {
    const b = box.current;
    if (!b) return;
    const { lines: all, span: drawn, heights: h, openLine: open } = latest.current;
    const width = b.clientWidth;
    if (width > 0) setCols((c) => (columnsFor(width) === c ? c : columnsFor(width)));
    // The drawn lines say how tall a line is; a line's box ends where the next one starts.
    let line = h.line;
    let openH = h.open;
    for (const el of b.querySelectorAll<HTMLElement>(":scope > .tb-search-albums-line")) {
      const i = Number(el.dataset.line);
      const height = el.getBoundingClientRect().height;
      if (!(height > 0)) continue;
      if (i === open) openH = height;
      else line = height;
    }
    if (Math.abs(line - h.line) > 0.5 || Math.abs(openH - h.open) > 0.5) setHeights({ line, open: openH });
    const at = b.getBoundingClientRect();
    if (at.width === 0 && at.height === 0) return;
    let viewTop = 0;
    let viewBottom = window.innerHeight;
    if (scroller.current) {
      const s = scroller.current.getBoundingClientRect();
      viewTop = Math.max(viewTop, s.top);
      viewBottom = Math.min(viewBottom, s.bottom);
    }
    const lo = viewTop - at.top;
    const hi = viewBottom - at.top;
    const place = (i: number) => lineTop(i, { line, open: openH }, open);
    let from = 0;
    while (from < all.length && place(from + 1) <= lo) from++;
    let to = from;
    while (to < all.length && place(to) < hi) to++;
    from = Math.max(0, from - OVERSCAN);
    to = Math.min(all.length, Math.max(to, from + 1) + OVERSCAN);
    if (from !== drawn.from || to !== drawn.to) setSpan({ from, to });
  }, []);

  useLayoutEffect(() => {
    const b = box.current;
    if (!b) return;
    const region = (scroller.current = scrollParent(b));
    const onScroll = () => measure();
    (region ?? window).addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onScroll);
    sized?.observe(b);
    if (region) sized?.observe(region);
    return () => {
      (region ?? window).removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
      sized?.disconnect();
    };
  }, [measure]);

  // New albums, another open one or new heights settle the span before the frame is painted.
  useLayoutEffect(() => measure(), [lines, heights, measure]);

  const from = Math.min(span.from, Math.max(0, lines.length - 1));
  const to = Math.min(span.to, lines.length);
  const spacer = (key: string, height: number) =>
    height > 0 && <div key={key} className="tb-search-albums-spacer" aria-hidden="true" style={{ height }} />;
  return (
    <div ref={box} className="tb-search-albums" data-album-count={albums.length}>
      {spacer("above", topOf(from))}
      {lines.slice(from, to).map((line, n) => {
        const i = from + n;
        const alone = i === openLine;
        return (
          <div
            key={line[0].key}
            className="tb-search-albums-line"
            data-line={i}
            style={{ gridTemplateColumns: `repeat(${alone ? 1 : cols}, minmax(0, 1fr))` }}
          >
            {line.map(render)}
          </div>
        );
      })}
      {spacer("below", topOf(lines.length) - topOf(to))}
    </div>
  );
}
