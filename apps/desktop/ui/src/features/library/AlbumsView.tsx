import { useCallback, useRef } from "react";
import { AlbumCard } from "../../components/AlbumCard";
import { EmptyState } from "../../components/EmptyState";
import { useGridWindow } from "../../components/gridWindow";
import { MusicIcon } from "../../components/icons";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";

export function AlbumsView({ navigate }: { navigate: Navigate }) {
  const { albums, addFolders } = useLibrary();
  // One callback for every card, so a library reload re-renders only the cards whose album changed.
  const open = useCallback((id: number) => navigate({ name: "album", albumId: id }), [navigate]);
  const grid = useRef<HTMLDivElement>(null);
  const shown = albums.length > 0;
  // Only the rows of cards in view and a margin are drawn.
  const span = useGridWindow(grid, albums.length);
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
      <div className="tb-grid" ref={grid} style={{ paddingTop: span.padTop, paddingBottom: span.padBottom }}>
        {albums.slice(span.from, span.to).map((a) => (
          <AlbumCard key={a.id} album={a} onOpen={open} />
        ))}
      </div>
    </div>
  );
}
