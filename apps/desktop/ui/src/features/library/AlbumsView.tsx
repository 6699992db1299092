import { AlbumCard } from "../../components/AlbumCard";
import { EmptyState } from "../../components/EmptyState";
import { MusicIcon } from "../../components/icons";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";

export function AlbumsView({ navigate }: { navigate: Navigate }) {
  const { albums, addFolders } = useLibrary();
  if (albums.length === 0) {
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
      <div className="tb-grid">
        {albums.map((a) => (
          <AlbumCard key={a.id} album={a} onOpen={(id) => navigate({ name: "album", albumId: id })} />
        ))}
      </div>
    </div>
  );
}
