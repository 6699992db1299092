// The pop-up menu of one track: play next, add to queue, love, playlists, reveal and rename.
import { useEffect, useRef, useState } from "react";
import { api, toast } from "../shell/bridge";
import type { Id, Track } from "../shell/bridge/records";
import { addTargets, useLibrary } from "../shell/state/library";
import { usePlayerActions } from "../shell/state/player";
import { errorText } from "./errorText";
import { useInsideWindow } from "./insideWindow";
import { ChevronDownIcon, ChevronUpIcon, EditIcon, FolderIcon, HeartIcon, PlayIcon } from "./icons";
import { useEscape } from "./useEscape";

export interface MenuAt {
  x: number;
  y: number;
}

interface Props {
  menu: { track: Track; at: MenuAt };
  onClose: () => void;
  onRename: (track: Track) => void;
  /** Told of a loved mark set from the menu, so the row shows it. */
  onLoved?: (id: Id, loved: boolean) => void;
}

export function TrackMenu({ menu, onClose, onRename, onLoved }: Props) {
  const { playNext, addToQueue } = usePlayerActions();
  const { playlists, refreshPlaylists } = useLibrary();
  const [listOpen, setListOpen] = useState(false);
  const t = menu.track;
  // Worked out only while the sub-list is open: the menu itself needs no playlists.
  const offer = listOpen ? addTargets(playlists) : null;
  useEscape(onClose);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Opened near the window's right or bottom edge it moves in; the playlist list can grow it past the
  // window's height, and then it scrolls, the list brought into view as it opens.
  useInsideWindow(box, menu.at, [listOpen, playlists]);
  useEffect(() => {
    if (listOpen) list.current?.scrollIntoView({ block: "nearest" });
  }, [listOpen]);

  const run = (fn: () => void) => () => {
    onClose();
    fn();
  };
  const fail = (e: unknown) => toast(errorText(e), "error");

  return (
    <>
      <div className="tb-menu-backdrop" onClick={onClose} />
      <div className="tb-track-menu" role="menu" ref={box}>
        <div className="tb-track-menu-title" title={t.title}>
          {t.title}
        </div>
        <button type="button" className="tb-menu-item" onClick={run(() => void playNext(t.id))}>
          <PlayIcon size={13} /> Play next
        </button>
        <button type="button" className="tb-menu-item" onClick={run(() => void addToQueue(t.id))}>
          <ChevronDownIcon size={13} /> Add to queue
        </button>
        <button
          type="button"
          className="tb-menu-item"
          onClick={run(() => api.trackSetLoved(t.id, !t.loved).then(() => onLoved?.(t.id, !t.loved), fail))}
        >
          <HeartIcon size={13} /> {t.loved ? "Unlove" : "Love"}
        </button>
        <button type="button" className="tb-menu-item" onClick={() => setListOpen((o) => !o)}>
          <ChevronUpIcon size={13} className={listOpen ? "tb-menu-chev" : "tb-menu-chev is-closed"} /> Add to playlist
        </button>
        {offer && (
          <div className="tb-track-menu-playlists" ref={list}>
            {offer.note !== null ? (
              <div className="tb-menu-note">{offer.note}</div>
            ) : (
              offer.targets.map((pl) => (
                <button
                  key={pl.id}
                  type="button"
                  className="tb-menu-item"
                  onClick={run(() =>
                    api.appendToPlaylist(pl.id, t.id).then(() => {
                      toast(`Added to ${pl.name}`, "success");
                      // The counts in the sidebar and on the playlist's page follow.
                      void refreshPlaylists();
                    }, fail),
                  )}
                >
                  {pl.name}
                </button>
              ))
            )}
          </div>
        )}
        <button type="button" className="tb-menu-item" onClick={run(() => api.revealInFinder(t.path).catch(fail))}>
          <FolderIcon size={13} /> Show in file manager
        </button>
        <button type="button" className="tb-menu-item" onClick={run(() => onRename(t))}>
          <EditIcon size={13} /> Rename…
        </button>
      </div>
    </>
  );
}
