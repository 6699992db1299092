import type { AlbumSummary, Id } from "../shell/bridge";
import { memo } from "react";
import { AlbumArt } from "./AlbumArt";
import { albumArtistLabel } from "./format";
import { countRender } from "./renderCount";

export const AlbumCard = memo(function AlbumCard({ album, onOpen }: { album: AlbumSummary; onOpen: (id: Id) => void }) {
  countRender("AlbumCard");
  return (
    <button type="button" className="tb-album-card" onClick={() => onOpen(album.id)}>
      <AlbumArt path={album.art_path} alt={album.title} className="tb-album-card-art" />
      <span className="tb-album-card-title" title={album.title}>
        {album.is_compilation && (
          <>
            <span className="tb-comp-badge" title="Compilation">
              ◆
            </span>{" "}
          </>
        )}
        {album.title}
      </span>
      <span className="tb-album-card-artist" title={albumArtistLabel(album)}>
        {albumArtistLabel(album)}
      </span>
    </button>
  );
});
