// The bar under a track list while rows are ticked: playlist, rating, love and removal for all of them,
// sent in the order the rows were ticked.
import { useState } from "react";
import { api, toast } from "../shell/bridge";
import type { Id } from "../shell/bridge/records";
import { addTargets, useLibrary } from "../shell/state/library";
import { errorText } from "./errorText";
import { formatNumber } from "./format";
import { CloseIcon, HeartIcon } from "./icons";

interface Props {
  selected: Id[];
  onClear: () => void;
  onChanged: () => void;
}

const tracksText = (n: number) => `${n} track${n === 1 ? "" : "s"}`;

export function BulkActionBar({ selected, onClear, onChanged }: Props) {
  const { playlists, refreshAll, refreshPlaylists } = useLibrary();
  const [menuOpen, setMenuOpen] = useState(false);
  // What runs while a batch is on its way (a whole library takes seconds): said in the bar, whose
  // buttons wait for its end.
  const [working, setWorking] = useState<string | null>(null);
  const offer = menuOpen ? addTargets(playlists) : null;
  const n = selected.length;

  const bulk = async (doing: string, verb: (count: number) => string, send: (ids: Id[]) => Promise<number>) => {
    setWorking(`${doing} ${formatNumber(n)} track${n === 1 ? "" : "s"}…`);
    try {
      const count = await send(selected.slice());
      toast(`${tracksText(count)} ${verb(count)}`, "success");
      onChanged();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setWorking(null);
    }
  };

  const remove = async () => {
    if (!window.confirm(`Remove ${tracksText(n)} from the library? Files stay on disk.`)) return;
    // A failing batch may have removed some rows already, so the library reloads either way.
    try {
      await bulk(
        "Removing",
        () => "removed from library",
        (ids) => api.bulkDeleteFromLibrary(ids),
      );
    } finally {
      await refreshAll();
    }
  };

  return (
    <div className="tb-bulkbar" role="toolbar" aria-label="Selected tracks" aria-busy={working !== null}>
      <span className="tb-bulkbar-count">{formatNumber(n)} selected</span>
      {working !== null && (
        <span className="tb-bulkbar-working" role="status">
          <span className="tb-spinner" aria-hidden="true" /> {working}
        </span>
      )}
      <span className="tb-bulkbar-playlists">
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          disabled={working !== null}
          onClick={() => setMenuOpen((o) => !o)}
        >
          Add to playlist
        </button>
        {offer && (
          <div className="tb-bulkbar-menu" role="menu">
            {offer.note !== null && <div className="tb-menu-note">{offer.note}</div>}
            {offer.targets.map((pl) => (
              <button
                key={pl.id}
                type="button"
                className="tb-menu-item"
                onClick={() => {
                  setMenuOpen(false);
                  // A failing batch may have added some tracks already, so the counts are read either way.
                  void bulk(
                    "Adding",
                    () => "added to playlist",
                    (ids) => api.bulkAddToPlaylist(pl.id, ids).finally(() => void refreshPlaylists()),
                  );
                }}
              >
                {pl.name}
              </button>
            ))}
          </div>
        )}
      </span>
      <span className="tb-bulkbar-rating">
        {[1, 2, 3, 4, 5].map((r) => (
          <button
            key={r}
            type="button"
            className="tb-star"
            aria-label={`Rate ${r}`}
            disabled={working !== null}
            onClick={() =>
              void bulk(
                "Rating",
                () => `rated ${r}/5`,
                (ids) => api.bulkSetRating(ids, r),
              )
            }
          >
            ★
          </button>
        ))}
      </span>
      <button
        type="button"
        className="tb-btn tb-btn-ghost tb-btn-sm"
        disabled={working !== null}
        onClick={() =>
          void bulk(
            "Loving",
            () => "loved",
            (ids) => api.bulkSetLoved(ids, true),
          )
        }
      >
        <HeartIcon size={13} /> Love
      </button>
      <button
        type="button"
        className="tb-btn tb-btn-danger tb-btn-sm"
        title="Removes from the library; files stay on disk"
        disabled={working !== null}
        onClick={() => void remove()}
      >
        Remove
      </button>
      <button type="button" className="tb-icon-btn" aria-label="Clear selection" onClick={onClear}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}
