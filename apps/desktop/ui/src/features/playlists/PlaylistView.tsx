// One playlist: play, reorder, remove, rename, export and delete; a smart playlist's rules open in the
// editor. The tracks are read again on a library change; the page's own moves and removals, and the rows
// a tag edit sends, are put in place without reading a long playlist again.
import { useCallback, useEffect, useRef, useState } from "react";
import { DetailHeader } from "../../components/DetailHeader";
import { DialogActions, ModalFrame } from "../../components/dialogs";
import { plural } from "../../components/format";
import { ChevronDownIcon, ChevronUpIcon, EditIcon, FilterIcon, PlayIcon, TrashIcon } from "../../components/icons";
import { TrackList } from "../../components/TrackList";
import { withEdited } from "../../components/withEdited";
import { useNewest } from "../../components/useLoaded";
import { api, saveDialog, toast, type Id, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";
import { readStoredRules } from "./rules";
import { SmartPlaylistEditor } from "./SmartPlaylistEditor";

export function PlaylistView({ playlistId, navigate }: { playlistId: Id; navigate: Navigate }) {
  const { playlists, refreshPlaylists, version, editedSince } = useLibrary();
  const player = usePlayerState();
  const playlist = playlists.find((p) => p.id === playlistId);
  // The tracks of the playlist they were read for; none while they are read or when reading failed.
  const [loaded, setLoaded] = useState<{ id: Id; tracks: Track[] | null } | null>(null);
  const listed = loaded?.id === playlistId ? loaded.tracks : null;
  const tracks = listed ?? [];
  const setTracks = useCallback((list: Track[] | null) => setLoaded({ id: playlistId, tracks: list }), [playlistId]);
  const [renaming, setRenaming] = useState(false);
  // A playlist cannot be had back once deleted, so its Delete asks first.
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [edited, setEdited] = useState("");
  const [editorOpen, setEditorOpen] = useState(false);
  // An answer of an older load, or one after the page has gone, is dropped.
  const load = useNewest();

  const fetchTracks = useCallback(
    async (onError: (e: unknown) => void) => {
      const fresh = load.begin();
      try {
        const list = await api.playlistTracks(playlistId);
        if (fresh()) setTracks(list);
      } catch (e) {
        if (fresh()) onError(e);
      }
    },
    [playlistId, load, setTracks],
  );

  // A plain playlist's stored count moves when tracks are added from another list's menu or bulk bar: its
  // tracks are read again then too.
  const entries = playlist?.track_count;
  const smart = playlist?.is_smart ?? false;
  // What the shown list was read or last changed for; a count this page's own removal brought is no
  // reason to read the list again.
  const seen = useRef<{ id: Id; version: number; entries: number | undefined } | null>(null);
  const ownCount = useRef<number | null>(null);
  useEffect(() => {
    const before = seen.current;
    seen.current = { id: playlistId, version, entries };
    if (before && before.id === playlistId && !smart) {
      const edited = before.version === version ? [] : editedSince(before.version);
      const counted = before.entries === entries || entries === ownCount.current;
      if (edited && counted) {
        if (edited.length > 0)
          setLoaded((l) =>
            l && l.id === playlistId && l.tracks ? { id: l.id, tracks: withEdited(l.tracks, edited) } : l,
          );
        return;
      }
    }
    void fetchTracks((e) => {
      setTracks(null);
      toast(String(e), "error");
    });
  }, [fetchTracks, setTracks, version, entries, playlistId, smart, editedSince]);

  const reload = useCallback(async () => {
    await fetchTracks(() => setTracks(null));
    await refreshPlaylists();
  }, [fetchTracks, setTracks, refreshPlaylists]);

  if (!playlist) return <div className="tb-view">Playlist not found.</div>;
  const stored = playlist.is_smart ? readStoredRules(playlist.rules_json) : { rules: [], match: "all" as const };

  // The backend's move, done on the shown list too: one entry taken out and put in at its new place.
  async function move(from: number, to: number) {
    if (to < 0 || to >= tracks.length) return;
    try {
      await api.moveInPlaylist(playlistId, from, to);
      setLoaded((l) => {
        if (!l || l.id !== playlistId || !l.tracks) return l;
        const next = l.tracks.slice();
        const [entry] = next.splice(from, 1);
        next.splice(to, 0, entry);
        return { id: l.id, tracks: next };
      });
    } catch (e) {
      toast(String(e), "error");
      await reload();
    }
  }

  // Every entry of the track leaves the playlist, as the backend removes them all.
  async function remove(trackId: Id) {
    try {
      await api.removeFromPlaylist(playlistId, trackId);
      toast("Removed from playlist", "success");
      const left = tracks.filter((t) => t.id !== trackId);
      ownCount.current = left.length;
      setLoaded((l) =>
        l && l.id === playlistId && l.tracks ? { id: l.id, tracks: l.tracks.filter((t) => t.id !== trackId) } : l,
      );
      await refreshPlaylists();
    } catch (e) {
      toast(String(e), "error");
      await reload();
    }
  }

  async function exportM3u(name: string) {
    try {
      // The name as a file name ("AC/DC" is no folder): replaced as the organiser replaces characters.
      const file = await api.safeFileName(name, ".m3u8");
      const dest = await saveDialog({
        title: "Export playlist",
        defaultPath: file,
        filters: [{ name: "M3U playlist", extensions: ["m3u8", "m3u"] }],
      });
      if (!dest) return;
      const n = await api.exportPlaylistM3u(playlistId, dest);
      toast(`Exported ${n} tracks to ${dest}`, "success");
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function deleteThis() {
    setConfirmDelete(false);
    try {
      await api.deletePlaylist(playlistId);
      toast("Playlist deleted", "success");
      await refreshPlaylists();
      navigate({ name: "home" });
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function saveName() {
    const name = edited.trim();
    if (name === "") {
      setRenaming(false);
      return;
    }
    try {
      await api.renamePlaylist(playlistId, name);
      await refreshPlaylists();
      setRenaming(false);
      toast("Playlist renamed", "success");
    } catch (e) {
      toast(String(e), "error");
    }
  }

  const plain = !playlist.is_smart;
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();

  return (
    <div className="tb-view tb-playlist">
      <DetailHeader
        back={{ label: "All playlists", onClick: () => navigate({ name: "playlists" }) }}
        eyebrow="Playlist"
        title={playlist.name}
        titleIcon={playlist.is_smart ? <FilterIcon size={22} className="tb-smart-badge" /> : undefined}
        heading={
          renaming ? (
            <div className="tb-rename-row">
              <input
                className="tb-input"
                aria-label="Playlist name"
                autoFocus
                value={edited}
                onChange={(e) => setEdited(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void saveName();
                  if (e.key === "Escape") setRenaming(false);
                }}
              />
              <button type="button" className="tb-btn tb-btn-primary" onClick={() => void saveName()}>
                Save
              </button>
            </div>
          ) : undefined
        }
        meta={
          // A smart playlist's count is what its rules give, known once its tracks are listed.
          !playlist.is_smart
            ? plural(playlist.track_count, "track")
            : listed
              ? plural(listed.length, "track")
              : undefined
        }
      >
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-hero-play"
          onClick={() => void player.playPlaylist(playlistId)}
        >
          <PlayIcon size={15} /> Play
        </button>
        {playlist.is_smart && (
          <button type="button" className="tb-btn tb-btn-ghost" onClick={() => setEditorOpen(true)}>
            <FilterIcon size={14} /> Edit rules
          </button>
        )}
        <button
          type="button"
          className="tb-btn tb-btn-ghost"
          onClick={() => {
            setEdited(playlist.name);
            setRenaming(true);
          }}
        >
          <EditIcon size={14} /> Rename
        </button>
        <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void exportM3u(playlist.name)}>
          Export
        </button>
        <button type="button" className="tb-btn tb-btn-danger" onClick={() => setConfirmDelete(true)}>
          <TrashIcon size={14} /> Delete
        </button>
      </DetailHeader>
      {confirmDelete && (
        <ModalFrame label="Delete playlist" title="Delete playlist?" onClose={() => setConfirmDelete(false)}>
          <p className="tb-settings-hint">
            “{playlist.name}” ({plural(playlist.track_count, "track")}) will be deleted. The tracks stay in your
            library.
          </p>
          <DialogActions onCancel={() => setConfirmDelete(false)} onConfirm={() => void deleteThis()}>
            Delete playlist
          </DialogActions>
        </ModalFrame>
      )}
      {editorOpen && (
        <SmartPlaylistEditor
          playlistId={playlistId}
          initialName={playlist.name}
          initialRules={stored.rules}
          initialMatch={stored.match}
          onClose={() => setEditorOpen(false)}
          onSaved={() => void reload()}
        />
      )}
      <TrackList
        tracks={tracks}
        showAlbum
        sortable={false}
        currentTrackId={player.currentTrack?.id ?? null}
        onPlay={(i) =>
          void player.playQueue(
            tracks.map((t) => t.id),
            i,
          )
        }
        actions={
          plain
            ? (t, i) => (
                <>
                  <button
                    type="button"
                    className="tb-icon-btn"
                    aria-label="Move up"
                    disabled={i === 0}
                    onClick={(e) => {
                      stop(e);
                      void move(i, i - 1);
                    }}
                  >
                    <ChevronUpIcon size={14} />
                  </button>
                  <button
                    type="button"
                    className="tb-icon-btn"
                    aria-label="Move down"
                    disabled={i === tracks.length - 1}
                    onClick={(e) => {
                      stop(e);
                      void move(i, i + 1);
                    }}
                  >
                    <ChevronDownIcon size={14} />
                  </button>
                  <button
                    type="button"
                    className="tb-icon-btn tb-icon-danger"
                    aria-label="Remove from playlist"
                    onClick={(e) => {
                      stop(e);
                      void remove(t.id);
                    }}
                  >
                    <TrashIcon size={14} />
                  </button>
                </>
              )
            : undefined
        }
      />
    </div>
  );
}
