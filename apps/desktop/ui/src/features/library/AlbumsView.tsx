import { useCallback, useLayoutEffect, useRef } from "react";
import { AlbumCard } from "../../components/AlbumCard";
import { EmptyState } from "../../components/EmptyState";
import { MusicIcon } from "../../components/icons";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";

export function AlbumsView({ navigate }: { navigate: Navigate }) {
  const { albums, addFolders } = useLibrary();
  // One callback for every card, so a library reload re-renders only the cards whose album changed.
  const open = useCallback((id: number) => navigate({ name: "album", albumId: id }), [navigate]);
  const grid = useRef<HTMLDivElement>(null);
  const shown = albums.length > 0;

  // The cards far from the screen stand in at the height of a drawn one (see the style sheet): taken
  // from the first card before the page is painted or its scroll position restored, and again
  // whenever the width of the window changes it.
  useLayoutEffect(() => {
    const g = grid.current;
    const first = g?.firstElementChild;
    if (!g || !first) return;
    const measure = () => {
      // The stand-in size is that of the content: the card's padding and border come on top of it.
      const style = getComputedStyle(first);
      const edges = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"] as const;
      const h = first.getBoundingClientRect().height - edges.reduce((sum, k) => sum + (parseFloat(style[k]) || 0), 0);
      if (h > 0) g.style.setProperty("--tb-card-height", `${h}px`);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const sized = new ResizeObserver(measure);
    sized.observe(first);
    return () => sized.disconnect();
  }, [shown]);
  if (!shown) {
    return (
      <EmptyState
        icon={<MusicIcon size={44} />}
        title="No albums yet"
        subtitle="Albums appear here once you scan a music folder."
        actionLabel="Add your music"
        onAction={() => void addFolders()}
      />
    );
  }
  return (
    <div className="tb-view">
      <div className="tb-grid" ref={grid}>
        {albums.map((a) => (
          <AlbumCard key={a.id} album={a} onOpen={open} />
        ))}
      </div>
    </div>
  );
}
