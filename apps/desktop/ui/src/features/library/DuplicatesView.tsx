// Groups of tracks that share title, artist and album: the best copy of each is preselected and the
// others leave the library (the files stay on disk).
import { useCallback, useEffect, useRef, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { formatBytes, plural } from "../../components/format";
import { MusicIcon } from "../../components/icons";
import { scrollParent } from "../../components/rowWindow";
import { useLoaded } from "../../components/useLoaded";
import { api, toast, type DuplicateGroup, type Id, type Track } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";

const LOSSLESS = new Set(["FLAC", "WAV", "AIFF", "APE", "WV", "ALAC"]);

export function isLosslessFormat(format: string): boolean {
  return LOSSLESS.has(format.toUpperCase());
}

/** 1000 for a lossless copy, plus its bit rate, plus its size in millions of bytes capped at 500. */
export function duplicateScore(t: Track): number {
  return (isLosslessFormat(t.format) ? 1000 : 0) + (t.bitrate_kbps ?? 0) + Math.min(t.file_size / 1_000_000, 500);
}

/** The best copy: the highest score, the first row among equals. */
export function bestCopy(tracks: readonly Track[]): Track | undefined {
  let best: Track | undefined;
  for (const t of tracks) if (!best || duplicateScore(t) > duplicateScore(best)) best = t;
  return best;
}

/** The copy kept: the one the user chose when it is still in the group, else the best copy. Remembered by
 * track id, since a reload can put a new copy in front of it. */
export function keeperOf(group: DuplicateGroup, chosen: ReadonlySet<Id>): Id | undefined {
  return group.tracks.find((t) => chosen.has(t.id))?.id ?? bestCopy(group.tracks)?.id;
}

function DuplicateGroupCard({
  group,
  chosen,
  choose,
}: {
  group: DuplicateGroup;
  chosen: ReadonlySet<Id>;
  choose: (g: DuplicateGroup, id: Id) => void;
}) {
  const { refreshAll } = useLibrary();
  const [removing, setRemoving] = useState(false);
  const keeper = keeperOf(group, chosen);
  const best = bestCopy(group.tracks);
  const others = group.tracks.length - 1;
  const radioGroup = `keeper-${group.tracks[0]?.id ?? group.title}`;

  async function remove() {
    const ids = group.tracks.filter((t) => t.id !== keeper).map((t) => t.id);
    if (ids.length === 0) return;
    setRemoving(true);
    try {
      const n = await api.bulkDeleteFromLibrary(ids);
      toast(`Removed ${n} duplicate${n === 1 ? "" : "s"} from the library (files kept)`, "success");
      void refreshAll();
    } catch (e) {
      toast(String(e), "error");
    } finally {
      setRemoving(false);
    }
  }

  return (
    <div className="tb-settings-card tb-dupe-card">
      <div className="tb-dupe-head">
        <div>
          <div className="tb-dupe-title">{group.title}</div>
          <div className="tb-dupe-artist">{group.artist ?? "Unknown artist"}</div>
        </div>
        <button
          type="button"
          className="tb-btn tb-btn-danger tb-btn-sm"
          disabled={removing}
          onClick={() => void remove()}
        >
          Remove {others} other{others === 1 ? "" : "s"} from library — the files stay
        </button>
      </div>
      <table className="tb-track-table tb-dupe-table">
        <thead>
          <tr>
            <th style={{ width: 30 }} />
            <th>Path</th>
            <th>Format</th>
            <th>Bitrate</th>
            <th>Size</th>
          </tr>
        </thead>
        <tbody>
          {group.tracks.map((t) => (
            <tr key={t.id} className={t.id === best?.id ? "tb-track-row tb-dupe-best" : "tb-track-row"}>
              <td>
                <input
                  type="radio"
                  name={radioGroup}
                  aria-label={`Keep ${t.path}`}
                  checked={t.id === keeper}
                  onChange={() => choose(group, t.id)}
                />
              </td>
              <td className="tb-track-meta" title={t.path}>
                <span className="tb-organize-path">
                  <bdi dir="ltr">{t.path}</bdi>
                </span>
              </td>
              <td>
                {t.format}
                {isLosslessFormat(t.format) && <span className="tb-lossless-badge">Lossless</span>}
              </td>
              <td>{t.bitrate_kbps ? `${t.bitrate_kbps} kbps` : "—"}</td>
              <td>{formatBytes(t.file_size)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// Groups drawn at first, and added each time the end of the drawn ones comes near: a library with a
// thousand groups shows its first screen at once rather than after drawing them all.
export const DUPLICATE_GROUPS_STEP = 40;

function useGrowing(total: number): [number, React.RefObject<HTMLDivElement | null>] {
  const [shown, setShown] = useState(DUPLICATE_GROUPS_STEP);
  const end = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const el = end.current;
    if (!el || shown >= total || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setShown((n) => n + DUPLICATE_GROUPS_STEP);
      },
      { root: scrollParent(el), rootMargin: "800px 0px" },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, [shown, total]);
  return [typeof IntersectionObserver === "undefined" ? total : Math.min(shown, total), end];
}

export function DuplicatesView() {
  const { version } = useLibrary();
  const groups = useLoaded<DuplicateGroup[] | null>(() => api.duplicates(), null, [version], { fallback: [] });
  // The keepers the user chose, by track id, for as long as the page stays open.
  const [chosen, setChosen] = useState<ReadonlySet<Id>>(new Set());
  const [shown, end] = useGrowing(groups?.length ?? 0);
  const choose = useCallback((group: DuplicateGroup, id: Id) => {
    setChosen((prev) => {
      const next = new Set(prev);
      for (const t of group.tracks) next.delete(t.id);
      next.add(id);
      return next;
    });
  }, []);

  if (groups === null) return <div className="tb-view tb-dupe-page">Scanning for duplicates…</div>;
  if (groups.length === 0)
    return (
      <div className="tb-view tb-dupe-page">
        <EmptyState
          icon={<MusicIcon size={44} />}
          title="No duplicates found"
          subtitle="No two tracks share the same title, artist, and album."
        />
      </div>
    );

  const extra = groups.reduce((n, g) => n + g.tracks.length - 1, 0);
  const drawn = groups.slice(0, shown);
  return (
    <div className="tb-view tb-dupe-page">
      <p className="tb-settings-hint tb-dupe-summary">
        {plural(groups.length, "group")} · {plural(extra, "extra copy", "extra copies")} — pick the keeper per group
        (best quality is preselected) and remove the rest <em>from the library</em>. Files stay on disk.
      </p>
      {drawn.map((g) => (
        <DuplicateGroupCard key={g.tracks[0]?.id ?? g.title} group={g} chosen={chosen} choose={choose} />
      ))}
      {shown < groups.length && <div ref={end} className="tb-dupe-more" aria-hidden="true" />}
    </div>
  );
}
