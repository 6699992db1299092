// The downloads page: what Soulseek brought into the download folder, by album or by track, with play,
// move into the music folders (with Undo), trash and delete; above it the downloads still on their way,
// grouped by remote folder.
import { useEffect, useMemo, useRef, useState } from "react";
import { toggled } from "../../components/toggled";
import { AlbumArt } from "../../components/AlbumArt";
import { EmptyState } from "../../components/EmptyState";
import { errorText } from "../../components/errorText";
import { fileLabels, formatBytes, plural } from "../../components/format";
import {
  ChevronRightIcon,
  CloseIcon,
  DownloadIcon,
  FolderIcon,
  MusicIcon,
  PauseIcon,
  PlayIcon,
  TrashIcon,
} from "../../components/icons";
import { DEFAULT_ORGANIZE_PATTERN } from "../../components/organizePattern";
import { FilterChips, TabRow } from "../../components/TabRow";
import { TrackList } from "../../components/TrackList";
import {
  revealDownloadFolder,
  speedText,
  TransferButton,
  TransferCells,
  TransferStateCell,
  TransferTableHead,
  transferStateLabel,
  usePeerPresence,
} from "../../components/transfers";
import { DialogActions, DialogFrame } from "../../components/dialogs";
import { useNewest } from "../../components/useLoaded";
import {
  api,
  EVENTS,
  openDialog,
  toast,
  useBackendEvent,
  type DownloadsOverview,
  type Id,
  type Track,
  type TransferRecord,
} from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";
import { activeTransfers, useSlsk } from "../../shell/state/slsk";

const WEEK_SECS = 604800;
const LOSSLESS = ["flac", "wav", "aiff", "aif", "alac", "ape"];

export type DownloadsFilter = "all" | "week" | "lossless";

const TABS = [
  ["albums", "Albums"],
  ["tracks", "Tracks"],
] as const;
const FILTERS = [
  ["all", "All"],
  ["week", "This week"],
  ["lossless", "Lossless"],
] as const;

export function passesFilter(t: Pick<Track, "date_added" | "format">, filter: DownloadsFilter, nowSecs: number) {
  if (filter === "week") return t.date_added >= nowSecs - WEEK_SECS;
  if (filter === "lossless") return LOSSLESS.includes((t.format ?? "").toLowerCase());
  return true;
}

const albumOf = (t: Pick<Track, "album">) => t.album || "Untitled";
const albumArtistOf = (t: Pick<Track, "album_artist" | "artist">) => t.album_artist || t.artist || null;
const s = (n: number) => (n === 1 ? "" : "s");

export interface FolderGroup {
  key: string;
  title: string;
  user: string;
  files: TransferRecord[];
  bytes: number;
  size: number;
  state: "downloading" | "queued" | "paused";
}

/** Active downloads as album groups (two or more files of one user in one remote folder) and single rows. */
export function groupTransfersByFolder(list: TransferRecord[]): { groups: FolderGroup[]; singles: TransferRecord[] } {
  const byKey = new Map<string, TransferRecord[]>();
  for (const t of list) {
    const pieces = t.filename.replace(/\\/g, "/").split("/");
    const parent = pieces.length >= 2 ? pieces[pieces.length - 2].trim() : "";
    const key =
      parent !== "" && !parent.startsWith("@") && !parent.startsWith("#")
        ? `${parent}\0${t.username}`
        : `__single__${t.id}`;
    byKey.set(key, [...(byKey.get(key) ?? []), t]);
  }
  const groups: FolderGroup[] = [];
  const singles: TransferRecord[] = [];
  for (const [key, files] of byKey) {
    if (key.startsWith("__single__") || files.length < 2) {
      singles.push(...files);
      continue;
    }
    const pieces = files[0].filename.replace(/\\/g, "/").split("/");
    groups.push({
      key,
      title: pieces[pieces.length - 2],
      user: files[0].username,
      files,
      bytes: files.reduce((n, f) => n + f.bytes_transferred, 0),
      size: files.reduce((n, f) => n + f.size_bytes, 0),
      state: files.some((f) => f.state === "downloading")
        ? "downloading"
        : files.some((f) => f.state === "queued")
          ? "queued"
          : "paused",
    });
  }
  return { groups, singles };
}

// The page's own word for a running download; the other states read as everywhere.
const StateCell = ({ state }: { state: string }) => (
  <TransferStateCell state={state} label={state.includes("downloading") ? "Downloading" : transferStateLabel(state)} />
);

function ActiveDownloadsTable({
  transfers,
  names,
}: {
  transfers: TransferRecord[];
  names: Map<TransferRecord, string>;
}) {
  const { pause, resume, cancel } = useSlsk();
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const presence = usePeerPresence(transfers.map((t) => t.username));
  const { groups, singles } = useMemo(() => groupTransfersByFolder(transfers), [transfers]);

  const fileRow = (t: TransferRecord, member: boolean) => {
    const sp = speedText(t.size_bytes, t.bytes_transferred, t.speed_bps);
    const label = names.get(t) ?? (t.filename.split(/[\\/]/).pop() || t.filename);
    return (
      <tr key={t.id} className={member ? "tb-track-row tb-group-member" : "tb-track-row"}>
        <TransferCells
          filename={t.filename}
          user={t.username}
          online={presence.get(t.username) === true}
          onTip="Seen recently (search, transfer or browse)"
          done={t.bytes_transferred}
          size={t.size_bytes}
        >
          {label}
        </TransferCells>
        <td className="tb-transfer-speed">
          {t.state === "downloading" ? (
            <>
              {sp.speed}
              {t.speed_bps > 0 && t.size_bytes > t.bytes_transferred && (
                <span className="tb-transfer-eta"> ~{sp.eta}</span>
              )}
            </>
          ) : (
            "—"
          )}
        </td>
        <td>
          <StateCell state={t.state} />
        </td>
        <td className="tb-transfer-actions">
          {t.state === "paused" ? (
            <TransferButton label="Resume" icon={<PlayIcon size={13} />} onClick={() => void resume(t.id)} />
          ) : (
            <TransferButton label="Pause" icon={<PauseIcon size={13} />} onClick={() => void pause(t.id)} />
          )}
          <TransferButton label="Cancel" icon={<CloseIcon size={13} />} danger onClick={() => void cancel(t.id)} />
        </td>
      </tr>
    );
  };

  return (
    <section className="tb-downloads-active">
      <h3 className="tb-section-title">In progress — {plural(transfers.length, "download")}</h3>
      <table className="tb-track-table tb-slsk-table tb-transfer-table tb-downloads-table">
        <TransferTableHead />
        <tbody>
          {groups.map((g) => {
            const isOpen = open.has(g.key);
            return [
              <tr key={g.key} className="tb-track-row tb-group-row">
                <TransferCells
                  user={g.user}
                  online={presence.get(g.user) === true}
                  onTip="Seen recently"
                  done={g.bytes}
                  size={g.size}
                >
                  <button type="button" className="tb-group-toggle" onClick={() => setOpen((o) => toggled(o, g.key))}>
                    <span className={isOpen ? "tb-group-chevron is-open" : "tb-group-chevron"}>
                      <ChevronRightIcon size={13} />
                    </span>
                    <MusicIcon size={13} />
                    <span className="tb-group-title" title={g.title}>
                      {g.title}
                    </span>
                    <span className="tb-group-meta">{plural(g.files.length, "track")}</span>
                  </button>
                </TransferCells>
                <td>—</td>
                <td>
                  <StateCell state={g.state} />
                </td>
                <td className="tb-transfer-actions">
                  <TransferButton
                    label="Cancel album"
                    icon={<CloseIcon size={13} />}
                    danger
                    onClick={async () => {
                      for (const f of g.files) await cancel(f.id);
                    }}
                  />
                </td>
              </tr>,
              ...(isOpen ? g.files.map((f) => fileRow(f, true)) : []),
            ];
          })}
          {singles.map((t) => fileRow(t, false))}
        </tbody>
      </table>
    </section>
  );
}

function DeleteDownloadsDialog({
  count,
  onClose,
  onTrash,
  onDelete,
}: {
  count: number;
  onClose: () => void;
  onTrash: () => void;
  onDelete: () => void;
}) {
  return (
    <DialogFrame
      className="tb-trash-dialog"
      label="Delete downloads"
      title={`Delete ${plural(count, "download")}?`}
      onClose={onClose}
    >
      <p className="tb-settings-hint">
        Choose where these files go. Trash keeps them recoverable; deleting permanently removes them from disk right
        now.
      </p>
      <div className="tb-dialog-actions">
        <button type="button" className="tb-btn tb-btn-ghost" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="tb-btn tb-btn-danger" onClick={onDelete}>
          Delete permanently
        </button>
        <button type="button" className="tb-btn tb-btn-primary" onClick={onTrash}>
          Move to Trash
        </button>
      </div>
    </DialogFrame>
  );
}

function MoveDownloadsDialog({
  trackIds,
  onClose,
  onDone,
}: {
  trackIds: Id[];
  onClose: () => void;
  onDone: () => void;
}) {
  const { config } = useLibrary();
  const [folders] = useState(() => config?.music_folders ?? []);
  const [dest, setDest] = useState(folders[0] ?? "");
  const [organize, setOrganize] = useState(true);
  const [busy, setBusy] = useState(false);
  const n = trackIds.length;
  const pattern = config?.organize.pattern || DEFAULT_ORGANIZE_PATTERN;
  // A folder picked with Browse… that is not a music folder is listed as one more choice.
  const choices = dest !== "" && !folders.includes(dest) ? [...folders, dest] : folders;

  const browse = async () => {
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: "Move downloads to" });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === "string" && path !== "") setDest(path);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const move = async () => {
    setBusy(true);
    try {
      const moved = await api.downloadsMove(trackIds, dest, organize);
      toast(`Moved ${moved} file${s(moved)} into your music folder`, "success", {
        label: "Undo",
        onClick: () =>
          void api.organizeUndo().then(
            (back) => toast(`Undone — ${back} file${s(back)} moved back`, "success"),
            (e) => toast(errorText(e), "error"),
          ),
      });
      onDone();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      className="tb-move-downloads-dialog"
      label="Move downloads"
      title={`Move ${plural(n, "download")}`}
      onClose={onClose}
    >
      <div className="tb-settings-row">
        <span className="tb-settings-label">Destination</span>
        <select
          className="tb-select tb-move-dest"
          aria-label="Destination"
          value={dest}
          onChange={(e) => setDest(e.target.value)}
        >
          {choices.length === 0 ? (
            <option value="">No music folders configured</option>
          ) : (
            choices.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))
          )}
        </select>
        <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void browse()}>
          Browse…
        </button>
      </div>
      <label className="tb-check">
        <input type="checkbox" checked={organize} onChange={(e) => setOrganize(e.target.checked)} /> Organize on the way
        in
      </label>
      <p className="tb-settings-hint">
        Use the organize pattern ({pattern}) so files land in Artist/Album folders. Turn off to move them flat into the
        destination.
      </p>
      <p className="tb-settings-hint">
        Files leave the downloads folder and become part of your library at the destination. This can be undone right
        after.
      </p>
      <DialogActions onCancel={onClose} disabled={busy || dest === ""} onConfirm={() => void move()}>
        {busy ? "Moving…" : `Move ${n} file${s(n)}`}
      </DialogActions>
    </DialogFrame>
  );
}

const reveal = (path: string) => void api.revealInFinder(path).catch((e) => toast(errorText(e), "error"));

export function DownloadsView() {
  const { config } = useLibrary();
  const { playQueue, currentTrack } = usePlayerState();
  const { transfers, status, setup } = useSlsk();
  const [overview, setOverview] = useState<DownloadsOverview | null>(null);
  const [tab, setTab] = useState<"albums" | "tracks">("albums");
  const [filter, setFilter] = useState<DownloadsFilter>("all");
  const [openCard, setOpenCard] = useState<string | null>(null);
  const [moveList, setMoveList] = useState<Id[] | null>(null);
  const [deleteList, setDeleteList] = useState<Id[] | null>(null);
  const listing = useNewest();

  const reload = () => {
    const fresh = listing.begin();
    api.downloadsList().then(
      (o) => fresh() && setOverview(o),
      () => fresh() && setOverview(null),
    );
  };

  useEffect(() => {
    api
      .downloadsScan()
      .catch(() => {})
      .finally(reload);
  }, []);
  useBackendEvent(EVENTS.libraryChanged, reload);

  const active = useMemo(() => activeTransfers(transfers), [transfers]);
  const names = useMemo(() => fileLabels(active), [active]);
  // A download that leaves the active states shows up among the files at once.
  const lastActive = useRef(active.length);
  useEffect(() => {
    if (active.length < lastActive.current) reload();
    lastActive.current = active.length;
  }, [active.length]);

  const now = Math.floor(Date.now() / 1000);
  const shownTracks = useMemo(
    () => (overview?.tracks ?? []).filter((t) => passesFilter(t, filter, now)),
    [overview, filter, now],
  );
  const shownAlbums = useMemo(
    () =>
      (overview?.albums ?? [])
        .map((g) => ({
          group: g,
          key: `${g.artist ?? ""}\0${g.title}`,
          members: shownTracks.filter((t) => albumOf(t) === g.title && albumArtistOf(t) === g.artist),
        }))
        .filter((a) => a.members.length > 0),
    [overview, shownTracks],
  );

  const askDelete = (ids: Id[]) => ids.length > 0 && setDeleteList(ids);
  const askMove = (ids: Id[]) => ids.length > 0 && setMoveList(ids);

  const remove = async (how: "trash" | "delete") => {
    if (!deleteList) return;
    try {
      const n = how === "trash" ? await api.downloadsTrash(deleteList) : await api.downloadsDelete(deleteList);
      toast(
        how === "trash" ? `${n} file${s(n)} moved to the Trash` : `${n} file${s(n)} deleted permanently`,
        "success",
      );
      setOpenCard(null);
      setDeleteList(null);
      reload();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const cleanup = async () => {
    try {
      const n = await api.downloadsCleanup();
      toast(`Cleaned up ${n} moved entr${n === 1 ? "y" : "ies"}`, "success");
      reload();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const dialogs = (
    <>
      {deleteList && deleteList.length > 0 && (
        <DeleteDownloadsDialog
          count={deleteList.length}
          onClose={() => setDeleteList(null)}
          onTrash={() => void remove("trash")}
          onDelete={() => void remove("delete")}
        />
      )}
      {moveList && moveList.length > 0 && (
        <MoveDownloadsDialog
          trackIds={moveList}
          onClose={() => setMoveList(null)}
          onDone={() => {
            setMoveList(null);
            reload();
          }}
        />
      )}
    </>
  );

  if (!overview) return <div className="tb-view tb-downloads">Loading downloads…</div>;
  const organizing = !!config?.organize.auto_organize_downloads;
  const library = config?.music_folders[0] ?? "your music folder";
  const organizeHint = organizing && (
    <p className="tb-settings-hint tb-downloads-organize-hint">
      Auto-organize is on in Settings — completed downloads are already moving into your library structure
      automatically.
    </p>
  );
  if (overview.tracks.length === 0 && active.length === 0) {
    // Organised downloads have left the download folder: the page says where they went.
    const finished = transfers.filter((t) => t.state === "completed").length;
    if (organizing)
      return (
        <EmptyState
          icon={<DownloadIcon size={44} />}
          title="Nothing waiting in the download folder"
          subtitle={
            finished > 0
              ? `Auto-organize is on: ${plural(finished, "finished download")} moved into ${library}, filed by your organize pattern.`
              : `Auto-organize is on: finished downloads move into ${library}, filed by your organize pattern.`
          }
        />
      );
    return (
      <EmptyState
        icon={<DownloadIcon size={44} />}
        title="No downloads yet"
        subtitle="Grab something from Soulseek and it lands here — then move it into your music folders, organized your way."
      />
    );
  }
  if (overview.tracks.length === 0)
    return (
      <div className="tb-view tb-downloads">
        <h1 className="tb-downloads-title">Your grabs</h1>
        <ActiveDownloadsTable transfers={active} names={names} />
        {organizeHint || (
          <p className="tb-settings-hint">
            Files appear here the moment they finish — then you can move them into your music folders.
          </p>
        )}
      </div>
    );

  const currentId = currentTrack?.id ?? null;
  const stats = [
    plural(shownAlbums.length, "album"),
    plural(shownTracks.length, "track"),
    formatBytes(overview.total_size),
    ...(active.length > 0 ? [plural(active.length, "active download")] : []),
    ...(overview.last_7d > 0 ? [plural(overview.last_7d, "new this week", "new this week")] : []),
  ].join(" · ");

  return (
    <div className="tb-view tb-downloads">
      <div className="tb-downloads-head">
        <h1 className="tb-downloads-title">Your grabs</h1>
        {status.logged_in ? (
          <span className="tb-slsk-pill tb-slsk-pill--on" title="Soulseek is connected">
            ● Connected as <bdi>{status.username ?? "you"}</bdi>
          </span>
        ) : status.running ? (
          <span className="tb-slsk-pill tb-slsk-pill--wait">● Connecting…</span>
        ) : (
          <>
            <span className="tb-slsk-pill tb-slsk-pill--off">● Offline</span>
            <button type="button" className="tb-btn tb-btn-primary tb-btn-sm" onClick={() => void setup()}>
              Connect to Soulseek
            </button>
          </>
        )}
      </div>
      <div className="tb-downloads-stats">{stats}</div>
      {active.length > 0 && <ActiveDownloadsTable transfers={active} names={names} />}
      <div className="tb-downloads-tools">
        <TabRow tabs={TABS} shown={tab} onShow={setTab} className="tb-downloads-tabs" />
        <span className="tb-spacer" />
        <FilterChips choices={FILTERS} chosen={filter} onChoose={setFilter} />
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          title="Open the downloads folder in the file manager"
          data-tip="Open the downloads folder in the file manager"
          onClick={() => void revealDownloadFolder()}
        >
          <FolderIcon size={12} /> Folder
        </button>
        {overview.gone_count > 0 && (
          <button
            type="button"
            className="tb-btn tb-btn-ghost tb-btn-sm"
            title="Remove entries whose files were already moved or deleted"
            data-tip="Remove entries whose files were already moved or deleted"
            onClick={() => void cleanup()}
          >
            Clean up moved ({overview.gone_count})
          </button>
        )}
      </div>
      {organizeHint}
      {tab === "albums" ? (
        <div className="tb-downloads-grid">
          {shownAlbums.map(({ group, key, members }) => {
            const ids = members.map((m) => m.id);
            const open = openCard === key;
            return (
              <div key={key} className={open ? "tb-download-card is-open" : "tb-download-card"}>
                <button type="button" className="tb-download-card-main" onClick={() => setOpenCard(open ? null : key)}>
                  <AlbumArt path={group.art_path} alt={group.title} className="tb-download-card-art" />
                  <span className="tb-download-card-info">
                    <span className="tb-download-card-title" title={group.title}>
                      {group.title}
                    </span>
                    <span className="tb-download-card-artist">{group.artist ?? "Unknown artist"}</span>
                    <span className="tb-download-card-meta">
                      {plural(members.length, "track")} · {formatBytes(group.total_size)}
                    </span>
                  </span>
                </button>
                <div className="tb-download-card-actions">
                  <button
                    type="button"
                    className="tb-btn tb-btn-primary tb-btn-sm"
                    title="Play this album"
                    data-tip="Play this album"
                    onClick={() => void playQueue(ids, 0)}
                  >
                    <PlayIcon size={12} /> Play
                  </button>
                  <button
                    type="button"
                    className="tb-btn tb-btn-ghost tb-btn-sm"
                    title="Move these files into your music folders"
                    data-tip="Move these files into your music folders (organized or flat)"
                    onClick={() => askMove(ids)}
                  >
                    Move…
                  </button>
                  <TransferButton
                    label="Show in file manager"
                    icon={<FolderIcon size={13} />}
                    onClick={() => reveal(members[0].path)}
                  />
                  <TransferButton
                    label="Move to Trash"
                    icon={<TrashIcon size={13} />}
                    danger
                    onClick={() => askDelete(ids)}
                  />
                </div>
                {open && (
                  <TrackList
                    tracks={members}
                    currentTrackId={currentId}
                    showArtist
                    showFormat
                    sortable
                    onPlay={(i) => void playQueue(ids, i)}
                  />
                )}
              </div>
            );
          })}
        </div>
      ) : (
        <>
          <div className="tb-downloads-trackbar">
            <button
              type="button"
              className="tb-btn tb-btn-primary tb-btn-sm"
              onClick={() => askMove(shownTracks.map((t) => t.id))}
            >
              Move all to music folder…
            </button>
            <button
              type="button"
              className="tb-btn tb-btn-danger tb-btn-sm"
              onClick={() => askDelete(shownTracks.map((t) => t.id))}
            >
              <TrashIcon size={12} /> Trash all
            </button>
          </div>
          <TrackList
            tracks={shownTracks}
            currentTrackId={currentId}
            showAlbum
            showFormat
            sortable
            onPlay={(i) =>
              void playQueue(
                shownTracks.map((t) => t.id),
                i,
              )
            }
            actions={(t) => (
              <>
                <TransferButton
                  label="Move to music folder"
                  icon={<FolderIcon size={13} />}
                  onClick={() => askMove([t.id])}
                />
                <TransferButton
                  label="Move to Trash"
                  icon={<TrashIcon size={13} />}
                  danger
                  onClick={() => askDelete([t.id])}
                />
              </>
            )}
          />
        </>
      )}
      {dialogs}
    </div>
  );
}
