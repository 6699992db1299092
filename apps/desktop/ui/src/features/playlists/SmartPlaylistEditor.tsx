// The dialog in which a smart playlist's name and rules are written. Nothing is kept unless "Save
// playlist" succeeds; closing drops the rows.
import { useEffect, useRef, useState } from "react";
import { DialogActions, ModalFrame } from "../../components/dialogs";
import { PlusIcon, TrashIcon } from "../../components/icons";
import { api, toast, type Id } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import {
  RULE_FIELDS,
  defaultRule,
  fieldEntry,
  keptRules,
  placeholderFor,
  rulesText,
  type Match,
  type RuleRow,
} from "./rules";

// The operators in words: the stored codes (gt, lt) mean nothing to the person choosing one.
const DATE_FIELDS = new Set(["date_added", "last_played"]);
export function operatorLabel(field: string, op: string): string {
  if (op === "gt") return DATE_FIELDS.has(field) ? "is after" : "is more than";
  if (op === "lt") return DATE_FIELDS.has(field) ? "is before" : "is less than";
  if (op === "equals") return "is";
  return op;
}

export interface SmartPlaylistEditorProps {
  playlistId?: Id;
  initialName?: string;
  initialRules?: RuleRow[];
  initialMatch?: Match;
  onClose: () => void;
  /** Called after a successful save, before the editor closes. */
  onSaved?: () => void;
}

export function SmartPlaylistEditor({
  playlistId,
  initialName,
  initialRules,
  initialMatch,
  onClose,
  onSaved,
}: SmartPlaylistEditorProps) {
  const { refreshPlaylists } = useLibrary();
  const [name, setName] = useState(initialName ?? "");
  const [rows, setRows] = useState<RuleRow[]>(() =>
    initialRules && initialRules.length > 0 ? initialRules.map((r) => ({ ...r })) : [defaultRule()],
  );
  const [match, setMatch] = useState<Match>(initialMatch ?? "all");
  const [saving, setSaving] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    nameField.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  const update = (i: number, change: Partial<RuleRow>) =>
    setRows((list) => list.map((r, j) => (j === i ? { ...r, ...change } : r)));

  async function save() {
    const trimmed = name.trim();
    if (trimmed === "") {
      toast("Give the playlist a name", "error");
      return;
    }
    const kept = keptRules(rows);
    if (kept.length === 0) {
      toast("Add at least one rule", "error");
      return;
    }
    const text = rulesText(match, kept);
    setSaving(true);
    try {
      if (playlistId !== undefined) {
        await api.updateSmartPlaylist(playlistId, trimmed, text);
        toast("Smart playlist updated", "success");
      } else {
        await api.createSmartPlaylist(trimmed, text);
        toast("Smart playlist created", "success");
      }
      await refreshPlaylists();
      onSaved?.();
      onClose();
    } catch (e) {
      toast(String(e), "error");
    } finally {
      if (live.current) setSaving(false);
    }
  }

  return (
    <ModalFrame
      label="Smart playlist"
      title={playlistId !== undefined ? "Edit smart playlist" : "New smart playlist"}
      onClose={onClose}
    >
      <input
        ref={nameField}
        className="tb-input"
        placeholder="Playlist name"
        aria-label="Playlist name"
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <div className="tb-rule-match">
        <span>Match</span>
        <select
          className="tb-select"
          aria-label="Match"
          value={match}
          onChange={(e) => setMatch(e.target.value as Match)}
        >
          <option value="all">All rules</option>
          <option value="any">Any rule</option>
        </select>
      </div>
      <div className="tb-rule-list">
        {rows.map((r, i) => {
          const entry = fieldEntry(r.field);
          return (
            <div className="tb-rule-row" key={i}>
              <select
                className="tb-select"
                aria-label="Rule field"
                value={entry.field}
                onChange={(e) => update(i, { field: e.target.value, op: fieldEntry(e.target.value).ops[0] })}
              >
                {RULE_FIELDS.map((f) => (
                  <option key={f.field} value={f.field}>
                    {f.label}
                  </option>
                ))}
              </select>
              <select
                className="tb-select"
                aria-label="Rule operator"
                value={r.op}
                onChange={(e) => update(i, { op: e.target.value })}
              >
                {entry.ops.map((op) => (
                  <option key={op} value={op}>
                    {operatorLabel(r.field, op)}
                  </option>
                ))}
              </select>
              <input
                className="tb-input tb-rule-value"
                aria-label="Rule value"
                placeholder={placeholderFor(r.field)}
                value={r.value}
                onChange={(e) => update(i, { value: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !saving) void save();
                }}
              />
              <button
                type="button"
                className="tb-icon-btn tb-icon-danger"
                aria-label="Remove rule"
                onClick={() => setRows((list) => list.filter((_, j) => j !== i))}
              >
                <TrashIcon size={14} />
              </button>
            </div>
          );
        })}
      </div>
      <div>
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          onClick={() => setRows((list) => [...list, defaultRule()])}
        >
          <PlusIcon size={13} /> Add rule
        </button>
      </div>
      <DialogActions onCancel={onClose} disabled={saving} onConfirm={() => void save()}>
        {saving ? "Saving…" : "Save playlist"}
      </DialogActions>
    </ModalFrame>
  );
}
