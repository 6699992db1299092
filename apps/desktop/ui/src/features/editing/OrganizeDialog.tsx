// Renames and moves the library's files by a pattern: a preview of every planned move first, then Apply,
// with Undo offered on the toast, and in the dialog for as long as the program can undo the last run.
// Nothing on disk changes before Apply.
import { useEffect, useRef, useState } from "react";
import { DialogActions, ModalFrame } from "../../components/dialogs";
import { DEFAULT_ORGANIZE_PATTERN as DEFAULT_PATTERN } from "../../components/organizePattern";
import { api, toast, type OrganizeChange } from "../../shell/bridge";

const PLACEHOLDERS = ["%albumartist%", "%album%", "%artist%", "%track%", "%title%", "%year%"];
const SHOWN_ROWS = 300;

const s = (n: number) => (n === 1 ? "" : "s");
// The backend's answer when a run stops after moving files: "2 files moved before the organiser stopped: …".
const MOVED_BEFORE_STOP = /^(\d+) files? moved before the organiser stopped: /;

export function undoOrganize(after?: () => void): void {
  api
    .organizeUndo()
    .then(
      (n) => toast(`Undone — ${n} file${s(n)} moved back`, "success"),
      (e) => toast(String(e), "error"),
    )
    .finally(() => after?.());
}

export function OrganizeDialog({ onClose }: { onClose: () => void }) {
  const [pattern, setPattern] = useState(DEFAULT_PATTERN);
  const [preview, setPreview] = useState<OrganizeChange[] | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const edited = useRef(false);
  // How many files the program can still move back: the Undo stays here after its toast has gone.
  const [undoable, setUndoable] = useState(0);
  const [undoing, setUndoing] = useState(false);

  const readUndoable = () =>
    api.organizeUndoSize().then(
      (n) => {
        if (live.current) setUndoable(n);
      },
      () => {},
    );

  useEffect(() => {
    live.current = true;
    void readUndoable();
    api.getConfig().then(
      (c) => {
        // What the user typed before the settings arrived stays.
        if (live.current && !edited.current && c.organize.pattern) setPattern(c.organize.pattern);
      },
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  const moves = preview?.filter((c) => c.error === null && c.to !== "") ?? [];
  const skipped = preview?.filter((c) => c.error !== null).length ?? 0;

  async function runPreview() {
    try {
      const answer = await api.organizePreview(pattern);
      if (live.current) setPreview(answer);
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function apply() {
    setBusy(true);
    try {
      const n = await api.organizeApply(moves);
      try {
        const c = await api.getConfig();
        await api.setOrganizeConfig(pattern, c.organize?.auto_organize_downloads ?? false);
      } catch {
        // The files have moved; keeping the pattern is a convenience only.
      }
      toast(`Moved ${n} file${s(n)} — library updated`, "success", { label: "Undo", onClick: undoOrganize });
      onClose();
    } catch (e) {
      // A run that stopped after some moves says how many; those are in the undo journal, so the toast
      // offers the same Undo as a finished run. The dialog stays open either way.
      const text = String(e);
      const moved = MOVED_BEFORE_STOP.exec(text);
      if (moved && Number(moved[1]) > 0) toast(text, "error", { label: "Undo", onClick: undoOrganize });
      else toast(text, "error");
    } finally {
      if (live.current) setBusy(false);
    }
  }

  return (
    <ModalFrame className="tb-organize-dialog" label="Organize files" title="Organize files" onClose={onClose}>
      <p className="tb-settings-hint">
        Rename and move your files on disk. Placeholders:{" "}
        {PLACEHOLDERS.map((p, i) => (
          <span key={p}>
            {i > 0 ? " " : ""}
            <code className="tb-organize-code">{p}</code>
          </span>
        ))}
        . Nothing is changed until you hit Apply.
      </p>
      {undoable > 0 && (
        <div className="tb-organize-undo">
          <button
            type="button"
            className="tb-btn tb-btn-ghost"
            disabled={undoing}
            onClick={() => {
              setUndoing(true);
              undoOrganize(() => {
                if (live.current) setUndoing(false);
                void readUndoable();
              });
            }}
          >
            {undoing ? "Undoing…" : `Undo the last organise (${undoable} file${s(undoable)})`}
          </button>
        </div>
      )}
      <div className="tb-organize-row">
        <input
          className="tb-input"
          aria-label="Organize pattern"
          value={pattern}
          onChange={(e) => {
            edited.current = true;
            setPattern(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") void runPreview();
          }}
        />
        <button type="button" className="tb-btn tb-btn-primary" onClick={() => void runPreview()}>
          Preview
        </button>
      </div>
      {preview && (
        <>
          <div className="tb-organize-count">
            {moves.length} file{s(moves.length)} will move · {skipped} skipped
          </div>
          <div className="tb-organize-table-wrap">
            <table className="tb-organize-table">
              <thead>
                <tr>
                  <th>From</th>
                  <th>To</th>
                </tr>
              </thead>
              <tbody>
                {preview.slice(0, SHOWN_ROWS).map((c, i) => {
                  const to = c.error !== null ? `⚠ ${c.error}` : c.to;
                  return (
                    <tr key={`${c.track_id}-${i}`}>
                      <td title={c.from}>
                        <span className="tb-organize-path">
                          <bdi dir="ltr">{c.from}</bdi>
                        </span>
                      </td>
                      <td title={to}>
                        <span className={c.error !== null ? "tb-organize-path tb-organize-error" : "tb-organize-path"}>
                          <bdi dir="ltr">{to}</bdi>
                        </span>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
          <DialogActions onCancel={onClose} disabled={busy || moves.length === 0} onConfirm={() => void apply()}>
            {busy ? "Moving…" : `Apply ${moves.length} moves`}
          </DialogActions>
        </>
      )}
    </ModalFrame>
  );
}
