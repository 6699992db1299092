// The modal dialogs of the library pages, on one frame: the tag editor, the rename dialog (track, album
// or artist) and the MusicBrainz auto-tag dialog. The backend does the work and announces the changed
// library; the dialogs reload nothing themselves.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, toast } from "../shell/bridge";
import type { Id, MbMatchResult, TagWriteFields, TrackMetadata } from "../shell/bridge/records";
import { errorText, lookupFailureText } from "./errorText";
import { useEscape } from "./useEscape";

interface FrameProps {
  className: string;
  label: string;
  title: string;
  onClose: () => void;
  children: ReactNode;
}

export function DialogFrame({ className, label, title, onClose, children }: FrameProps) {
  useEscape(onClose);
  return (
    <>
      <div className="tb-menu-backdrop" onClick={onClose} />
      <div className={`tb-dialog ${className}`} role="dialog" aria-label={label} onClick={(e) => e.stopPropagation()}>
        <h2 className="tb-dialog-title">{title}</h2>
        {children}
      </div>
    </>
  );
}

/** A dialog held inside its backdrop and marked modal: a click outside it or Escape closes it. */
export function ModalFrame({
  className,
  label,
  title,
  onClose,
  children,
}: Omit<FrameProps, "className"> & { className?: string }) {
  useEscape(onClose);
  return (
    <div className="tb-menu-backdrop" onClick={onClose}>
      <div
        className={className ? `tb-dialog ${className}` : "tb-dialog"}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="tb-dialog-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** A dialog's last row: Cancel, then the one button that does the work; without `onConfirm` that button
 * submits the dialog's form. */
export function DialogActions({
  onCancel,
  disabled,
  onConfirm,
  children,
}: {
  onCancel: () => void;
  disabled?: boolean;
  onConfirm?: () => void;
  children: ReactNode;
}) {
  return (
    <div className="tb-dialog-actions">
      <button type="button" className="tb-btn tb-btn-ghost" onClick={onCancel}>
        Cancel
      </button>
      <button
        type={onConfirm ? "button" : "submit"}
        className="tb-btn tb-btn-primary"
        disabled={disabled}
        onClick={onConfirm}
      >
        {children}
      </button>
    </div>
  );
}

// ---- tag editor

type TagKey = "title" | "artist" | "album" | "album_artist" | "genre" | "track_no" | "year";
type TagValues = Pick<TrackMetadata, TagKey>;

const TAG_FIELDS: { key: TagKey; label: string; number?: boolean }[] = [
  { key: "title", label: "Title" },
  { key: "artist", label: "Artist" },
  { key: "album", label: "Album" },
  { key: "album_artist", label: "Album artist" },
  { key: "genre", label: "Genre" },
  { key: "track_no", label: "Track #", number: true },
  { key: "year", label: "Year", number: true },
];

/** The fields the user changed, alone: a field sent replaces every item of its kind in the file, so an
 * untouched field must not be sent back ("3/12" would become "3", a second artist would be lost). */
export function changedTagFields(loaded: TagValues, edited: TagValues): TagWriteFields {
  const out: Record<string, unknown> = {};
  for (const { key, number } of TAG_FIELDS) {
    if (edited[key] === loaded[key]) continue;
    // An emptied text field is written as an empty item (null would mean "leave it"); a number has no
    // empty form in the file, so an emptied one stays as it was (see keptTagFields).
    if (edited[key] === null) {
      if (!number) out[key] = "";
    } else out[key] = edited[key];
  }
  return out as TagWriteFields;
}

/** The number fields the user emptied: they cannot be written empty and keep their values. */
export function keptTagFields(loaded: TagValues, edited: TagValues): string[] {
  return TAG_FIELDS.filter(({ key, number }) => number && edited[key] === null && loaded[key] !== null).map(
    ({ key, label }) => `${label} ${loaded[key]}`,
  );
}

/** The toast after a save: what was written, and what was kept although it was emptied. */
export function tagsSavedText(kept: readonly string[]): string {
  if (kept.length === 0) return "Tags saved — library refreshed";
  return `Tags saved — kept ${kept.join(" and ")}: a number cannot be written empty`;
}

export function TagEditorDialog({
  trackId,
  trackTitle,
  onClose,
}: {
  trackId: Id;
  trackTitle: string;
  onClose: () => void;
}) {
  const [loaded, setLoaded] = useState<TrackMetadata | null>(null);
  const [edited, setEdited] = useState<TagValues | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setEdited(null);
    api.tagEditorLoad(trackId).then(
      (m) => {
        if (!live) return;
        setLoaded(m);
        setEdited(m);
      },
      (e) => live && toast(errorText(e), "error"),
    );
    return () => {
      live = false;
    };
  }, [trackId]);

  const save = async () => {
    if (!loaded || !edited) return;
    setSaving(true);
    try {
      await api.tagEditorSave(trackId, changedTagFields(loaded, edited));
      toast(tagsSavedText(keptTagFields(loaded, edited)), "success");
      onClose();
    } catch (e) {
      toast(errorText(e), "error");
      setSaving(false);
    }
  };

  return (
    <DialogFrame className="tb-tag-dialog" label="Edit tags" title={`Edit tags — ${trackTitle}`} onClose={onClose}>
      {!loaded || !edited ? (
        <div className="tb-settings-hint">Loading tags…</div>
      ) : (
        <>
          <div className="tb-tag-grid">
            {TAG_FIELDS.map(({ key, label, number }) => (
              <label key={key} className="tb-tag-field">
                <span>{label}</span>
                <input
                  className="tb-input"
                  type={number ? "number" : "text"}
                  value={edited[key] ?? ""}
                  onChange={(e) => {
                    const raw = e.target.value;
                    const value = raw === "" ? null : number ? Number(raw) : raw;
                    setEdited((v) => (v ? { ...v, [key]: value } : v));
                  }}
                />
              </label>
            ))}
          </div>
          <div className="tb-tag-format">Format: {loaded.format}</div>
        </>
      )}
      <DialogActions onCancel={onClose} disabled={!loaded || saving} onConfirm={() => void save()}>
        {saving ? "Saving…" : "Save tags"}
      </DialogActions>
    </DialogFrame>
  );
}

// ---- rename

export type RenameKind = "track" | "album" | "artist";
type RenameMode = "metadata" | "filename" | "both";

const KIND_WORD: Record<RenameKind, string> = { track: "Track", album: "Album", artist: "Artist" };

const countText = (n: number) => `${n} track${n === 1 ? "" : "s"}`;

interface RenameProps {
  kind: RenameKind;
  id: Id;
  currentName: string;
  onClose: () => void;
}

export function RenameDialog({ kind, id, currentName, onClose }: RenameProps) {
  const [name, setName] = useState(currentName);
  const [mode, setMode] = useState<RenameMode>("both");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLInputElement>(null);
  const title = `Rename ${KIND_WORD[kind].toLowerCase()}`;
  const diskLabel = kind === "track" ? "File name" : "Folder name";

  useEffect(() => box.current?.focus(), []);

  const submit = async () => {
    const newName = name.trim();
    if (newName === "" || busy) return;
    setError(null);
    setBusy(true);
    try {
      if (kind === "track") {
        await api.trackRename(id, newName, mode);
      } else if (kind === "album") {
        const n = await api.albumRename(id, newName, mode);
        toast(`Renamed album — ${countText(n)} updated`, "success");
      } else {
        const n = await api.artistRename(id, newName);
        toast(`Renamed artist — ${countText(n)} updated`, "success");
      }
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const modes: { mode: RenameMode; label: string; hint: string }[] = [
    { mode: "metadata", label: "Metadata", hint: "Metadata only — tags and library, files stay where they are" },
    { mode: "filename", label: diskLabel, hint: `${diskLabel} only — rename on disk, tags stay` },
    { mode: "both", label: "Both", hint: "Both — tags and the file name change together" },
  ];

  return (
    <DialogFrame className="tb-rename-dialog" label={title} title={title} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="tb-rule-match tb-wishlist-field">
          <span>New name</span>
          <input
            ref={box}
            className="tb-input"
            value={name}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        {kind === "artist" ? (
          <div className="tb-settings-hint">
            Artist renames update the artist tag on every credited track and the library index. Files are not moved.
          </div>
        ) : (
          <div className="tb-rename-modes">
            {modes.map((m) => (
              <label key={m.mode} className={m.mode === mode ? "tb-rename-mode is-on" : "tb-rename-mode"}>
                <input
                  type="radio"
                  name="rename-mode"
                  value={m.mode}
                  checked={m.mode === mode}
                  onChange={() => setMode(m.mode)}
                />
                <span className="tb-rename-mode-label">{m.label}</span>
                <span className="tb-rename-mode-hint">{m.hint}</span>
              </label>
            ))}
          </div>
        )}
        {error && <div className="tb-wishlist-error">{error}</div>}
        <DialogActions onCancel={onClose} disabled={busy || name.trim() === ""}>
          {busy ? "Renaming…" : "Rename"}
        </DialogActions>
      </form>
    </DialogFrame>
  );
}

// ---- auto-tag

const fixText = (n: number) => `${n} fix${n === 1 ? "" : "es"}`;

export function autoTagSummary(r: MbMatchResult): string {
  const year = r.release_year ? ` (${r.release_year})` : "";
  return `Best match: “${r.release_title}” by ${r.release_artist}${year} — ${r.matched_tracks}/${r.total_tracks} tracks matched`;
}

export function AutoTagDialog({
  albumId,
  albumTitle,
  onClose,
}: {
  albumId: Id;
  albumTitle: string;
  onClose: () => void;
}) {
  const [result, setResult] = useState<MbMatchResult | null>(null);
  // A failed match, in plain words: the dialog says it instead of matching on.
  const [failure, setFailure] = useState<string | null>(null);
  const [ticked, setTicked] = useState<Set<Id>>(() => new Set());
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    let live = true;
    setResult(null);
    setFailure(null);
    api.mbMatchAlbum(albumId).then(
      (r) => {
        if (!live) return;
        setResult(r);
        setTicked(new Set(r.changes.map((c) => c.track_id)));
      },
      (e) => live && setFailure(lookupFailureText("MusicBrainz", e)),
    );
    return () => {
      live = false;
    };
  }, [albumId]);

  const apply = async () => {
    if (!result) return;
    const changes = result.changes.filter((c) => ticked.has(c.track_id));
    if (changes.length === 0) {
      toast("Select at least one change", "error");
      return;
    }
    setApplying(true);
    try {
      const n = await api.mbApplyAlbum(changes);
      toast(`Applied ${n} tag ${n === 1 ? "fix" : "fixes"} — library refreshed`, "success");
      onClose();
    } catch (e) {
      toast(errorText(e), "error");
      setApplying(false);
    }
  };

  const count = result ? result.changes.filter((c) => ticked.has(c.track_id)).length : 0;

  return (
    <DialogFrame className="tb-mb-dialog" label="Auto-tag album" title={`Auto-tag — ${albumTitle}`} onClose={onClose}>
      {failure !== null ? (
        <>
          <div className="tb-mb-failure" role="alert">
            {failure}
          </div>
          <div className="tb-dialog-actions">
            <button type="button" className="tb-btn tb-btn-primary" onClick={onClose}>
              Close
            </button>
          </div>
        </>
      ) : !result ? (
        <div className="tb-settings-hint">Matching against MusicBrainz…</div>
      ) : result.changes.length === 0 ? (
        <>
          <div className="tb-settings-hint">{autoTagSummary(result)}, but the tags already agree. Nothing to fix.</div>
          <div className="tb-dialog-actions">
            <button type="button" className="tb-btn tb-btn-primary" onClick={onClose}>
              Done
            </button>
          </div>
        </>
      ) : (
        <>
          <div className="tb-settings-hint">{autoTagSummary(result)}. Check the fixes to apply:</div>
          <div className="tb-mb-table-wrap">
            <table className="tb-track-table">
              <thead>
                <tr>
                  <th style={{ width: 30 }} />
                  <th>Current</th>
                  <th>Suggested</th>
                </tr>
              </thead>
              <tbody>
                {result.changes.map((c) => (
                  <tr key={c.track_id} className="tb-track-row">
                    <td>
                      <input
                        type="checkbox"
                        aria-label={`Apply the fix for ${c.local_title}`}
                        checked={ticked.has(c.track_id)}
                        onChange={() =>
                          setTicked((s) => {
                            const next = new Set(s);
                            if (next.has(c.track_id)) next.delete(c.track_id);
                            else next.add(c.track_id);
                            return next;
                          })
                        }
                      />
                    </td>
                    <td className="tb-track-meta">
                      <div className="tb-track-title">{c.local_title}</div>
                      <div>{c.local_artist || "—"}</div>
                    </td>
                    <td className="tb-track-meta">
                      <div className="tb-track-title tb-mb-suggested">{c.suggested_title}</div>
                      <div>{c.suggested_artist || "—"}</div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <DialogActions onCancel={onClose} disabled={applying || count === 0} onConfirm={() => void apply()}>
            {applying ? "Writing tags…" : `Apply ${fixText(count)}`}
          </DialogActions>
        </>
      )}
    </DialogFrame>
  );
}
