// The wishlist: releases the backend looks for on the network and grabs when a matching copy turns up,
// each with its criteria, when it was last checked and found, a pause switch, edit and remove; and the
// dialog that adds or edits one.
import { useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { plural } from "../../components/format";
import { EditIcon, HeartIcon, PlusIcon, TrashIcon } from "../../components/icons";
import { DialogActions, DialogFrame } from "../../components/dialogs";
import type { WishlistEntryInput, WishlistRecord } from "../../shell/bridge";
import { useSlsk } from "../../shell/state/slsk";

const MB = 1048576;

/** "never", "just now", then minutes, hours or days ago. */
export function relativeTime(unix: number | null, nowMs = Date.now()): string {
  if (!unix) return "never";
  const s = Math.max(0, Math.floor(nowMs / 1000 - unix));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

/** The criteria chips of an entry; "best available" when none is set (0 counts as not set). */
export function wishlistChips(e: Pick<WishlistRecord, "lossless_only" | "min_bitrate" | "min_size" | "max_size">) {
  const chips: string[] = [];
  if (e.lossless_only) chips.push("lossless only");
  if (e.min_bitrate) chips.push(`≥ ${e.min_bitrate} kbps`);
  if (e.min_size) chips.push(`≥ ${Math.round(e.min_size / MB)} MB`);
  if (e.max_size) chips.push(`≤ ${Math.round(e.max_size / MB)} MB`);
  return chips.length > 0 ? chips : ["best available"];
}

const mbText = (bytes: number | null) => (bytes ? String(Math.round(bytes / MB)) : "");
const wholeOrNull = (text: string) => (text.trim() === "" ? null : Math.max(0, Math.floor(Number(text))));

export function WishlistEntryDialog({
  initial,
  entry,
  onClose,
}: {
  initial?: { title: string; artist: string | null } | null;
  entry?: WishlistRecord | null;
  onClose: () => void;
}) {
  const { addWishlist, updateWishlist } = useSlsk();
  const [title, setTitle] = useState(entry?.title ?? initial?.title ?? "");
  const [artist, setArtist] = useState(entry?.artist ?? initial?.artist ?? "");
  const [minBitrate, setMinBitrate] = useState(entry?.min_bitrate ? String(entry.min_bitrate) : "");
  const [lossless, setLossless] = useState(entry?.lossless_only ?? false);
  const [minSize, setMinSize] = useState(mbText(entry?.min_size ?? null));
  const [maxSize, setMaxSize] = useState(mbText(entry?.max_size ?? null));
  const [saving, setSaving] = useState(false);

  const send = async () => {
    if (title.trim().length < 2) return;
    setSaving(true);
    const mb = (t: string) => {
      const n = wholeOrNull(t);
      return n === null ? null : n * MB;
    };
    const record: WishlistEntryInput = {
      title: title.trim(),
      artist: artist.trim() === "" ? null : artist.trim(),
      minBitrate: wholeOrNull(minBitrate),
      losslessOnly: lossless,
      minSize: mb(minSize),
      maxSize: mb(maxSize),
    };
    if (entry) await updateWishlist({ ...record, id: entry.id, enabled: entry.enabled });
    else await addWishlist(record);
    setSaving(false);
    onClose();
  };

  const number = (label: string, unit: string, value: string, set: (v: string) => void) => (
    <label className="tb-wishlist-field tb-wishlist-num">
      <span>{label}</span>
      <span className="tb-wishlist-num-field">
        <input
          className="tb-input"
          type="number"
          min={0}
          step={1}
          placeholder="Any"
          value={value}
          // Whole numbers only: a fraction or a sign is not taken.
          onChange={(e) => /^\d*$/.test(e.target.value) && set(e.target.value)}
        />
        <span className="tb-wishlist-unit">{unit}</span>
      </span>
    </label>
  );

  return (
    <DialogFrame
      className="tb-wishlist-dialog"
      label="Add to wishlist"
      title={entry ? `Edit watch — ${entry.title}` : "Watch for a release"}
      onClose={onClose}
    >
      <label className="tb-wishlist-field">
        <span>Title</span>
        <input
          className="tb-input"
          autoFocus
          placeholder="Album or song title"
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
      </label>
      <label className="tb-wishlist-field">
        <span>Artist</span>
        <input className="tb-input" placeholder="Optional" value={artist} onChange={(e) => setArtist(e.target.value)} />
      </label>
      <div className="tb-wishlist-nums">
        {number("Min bitrate", "kbps", minBitrate, setMinBitrate)}
        {number("Min size", "MB", minSize, setMinSize)}
        {number("Max size", "MB", maxSize, setMaxSize)}
      </div>
      <label className="tb-check">
        <input type="checkbox" checked={lossless} onChange={(e) => setLossless(e.target.checked)} /> Lossless only
        (FLAC/ALAC/WAV)
      </label>
      <p className="tb-settings-hint">
        Tambrel checks the network every ~15 minutes and downloads the best matching copy into your Soulseek download
        folder. Files you already own are skipped.
      </p>
      <DialogActions onCancel={onClose} disabled={saving || title.trim().length < 2} onConfirm={() => void send()}>
        {saving ? "Saving…" : entry ? "Save changes" : "Start watching"}
      </DialogActions>
    </DialogFrame>
  );
}

export function WishlistTab() {
  const { wishlist, toggleWishlist, removeWishlist, status } = useSlsk();
  const [dialog, setDialog] = useState<{ entry: WishlistRecord | null } | null>(null);
  const enabled = wishlist.filter((w) => w.enabled).length;
  const paused = wishlist.length - enabled;

  const dialogEl = dialog && <WishlistEntryDialog entry={dialog.entry} onClose={() => setDialog(null)} />;

  if (wishlist.length === 0) {
    return (
      <>
        <EmptyState
          icon={<HeartIcon size={40} />}
          title="Nothing on your wishlist"
          subtitle="Watch for releases and Tambrel grabs the best copy the moment it appears on the network — lossless preferred, quality-filtered, and skipped if you already own it."
          actionLabel="Add a release"
          onAction={() => setDialog({ entry: null })}
        />
        {dialogEl}
      </>
    );
  }

  return (
    <div className="tb-slsk-panel tb-wishlist">
      <div className="tb-slsk-toolbar">
        <span className="tb-slsk-count">
          {plural(enabled, "active watch", "active watches")}
          {paused > 0 ? ` · ${paused} paused` : ""}
        </span>
        <span className="tb-spacer" />
        <button type="button" className="tb-btn tb-btn-primary tb-btn-sm" onClick={() => setDialog({ entry: null })}>
          <PlusIcon size={12} /> Add
        </button>
      </div>
      {!status.logged_in && (
        <p className="tb-settings-hint">
          Watching pauses while Soulseek is offline — every entry resumes automatically on the next connect.
        </p>
      )}
      {wishlist.map((w) => (
        <div key={w.id} className={w.enabled ? "tb-wishlist-row" : "tb-wishlist-row is-paused"}>
          <div className="tb-wishlist-main">
            <div className="tb-wishlist-name">
              {w.title}
              {w.artist ? ` — ${w.artist}` : ""}
            </div>
            <div className="tb-wishlist-chips">
              {wishlistChips(w).map((c) => (
                <span key={c} className="tb-wishlist-chip">
                  {c}
                </span>
              ))}
              <span className="tb-wishlist-checked">checked {relativeTime(w.last_checked)}</span>
              {w.last_hit ? <span className="tb-wishlist-hit">✓ hit {relativeTime(w.last_hit)}</span> : null}
            </div>
          </div>
          <div className="tb-wishlist-actions">
            <button
              type="button"
              className="tb-icon-btn"
              aria-label="Edit watch"
              title="Edit criteria"
              onClick={() => setDialog({ entry: w })}
            >
              <EditIcon size={13} />
            </button>
            <button
              type="button"
              role="switch"
              aria-checked={w.enabled}
              className={w.enabled ? "tb-wishlist-toggle is-on" : "tb-wishlist-toggle"}
              title={w.enabled ? "Pause watching" : "Resume watching"}
              onClick={() => void toggleWishlist(w.id, !w.enabled)}
            >
              <span className="tb-wishlist-knob" />
            </button>
            <button
              type="button"
              className="tb-icon-btn tb-icon-danger"
              aria-label="Remove from wishlist"
              onClick={() => void removeWishlist(w.id)}
            >
              <TrashIcon size={13} />
            </button>
          </div>
        </div>
      ))}
      {dialogEl}
    </div>
  );
}
