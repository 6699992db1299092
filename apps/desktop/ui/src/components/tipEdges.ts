// Tips are centred over their element; one whose bubble would pass the window's edge is held inside it
// instead. The bubble is drawn by the style sheet (data-tip), so its width is estimated from its text.
const TIP_CHAR_PX = 6.6; // 11.5px text, average character
const TIP_PAD_PX = 22; // its padding and border
const MARGIN_PX = 8;

/** Which side the tip of an element at `left`..`right` must align to in a window `width` wide. */
export function tipAlign(left: number, right: number, text: string, width: number): "start" | "end" | null {
  const half = (text.length * TIP_CHAR_PX + TIP_PAD_PX) / 2;
  const centre = (left + right) / 2;
  if (centre + half > width - MARGIN_PX) return "end";
  if (centre - half < MARGIN_PX) return "start";
  return null;
}

/** Marks each tipped element the pointer reaches; answers the function that stops it. */
export function installTipEdges(doc: Document = document): () => void {
  const over = (e: Event) => {
    const el = (e.target as Element | null)?.closest?.("[data-tip]");
    if (!el) return;
    const r = el.getBoundingClientRect();
    const side = tipAlign(r.left, r.right, el.getAttribute("data-tip") ?? "", doc.documentElement.clientWidth);
    if (side) el.setAttribute("data-tip-align", side);
    else el.removeAttribute("data-tip-align");
  };
  doc.addEventListener("pointerover", over, true);
  return () => doc.removeEventListener("pointerover", over, true);
}
