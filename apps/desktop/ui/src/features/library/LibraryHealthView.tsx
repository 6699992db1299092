// The tracks the backend's health checks flag, grouped by kind, largest group first, with a chip per
// group to show it alone. Fixing goes through the track list's own row controls.
import { useMemo, useState } from "react";
import { EmptyState } from "../../components/EmptyState";
import { formatNumber, plural } from "../../components/format";
import { MusicIcon } from "../../components/icons";
import { useLoaded } from "../../components/useLoaded";
import { TrackList } from "../../components/TrackList";
import { api, type HealthCount, type HealthIssue, type Track } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";

export interface HealthGroup {
  kind: string;
  label: string;
  detail: string;
  issues: HealthIssue[];
  /** How many tracks the check flags in all; the list holds at most the report's 500 of them. */
  total: number;
}

/** One group per kind (label and detail of its first issue), largest first; equal sizes keep the order
 * in which their kinds first appear. A group's size is its check's true count when `counts` has one:
 * the listed issues stop at 500 per check. */
export function healthGroups(issues: readonly HealthIssue[], counts: readonly HealthCount[] = []): HealthGroup[] {
  const totals = new Map(counts.map((c) => [c.kind, c.count]));
  const byKind = new Map<string, HealthGroup>();
  for (const issue of issues) {
    let g = byKind.get(issue.kind);
    if (!g) {
      g = { kind: issue.kind, label: issue.label, detail: issue.detail, issues: [], total: 0 };
      byKind.set(issue.kind, g);
    }
    g.issues.push(issue);
  }
  for (const g of byKind.values()) g.total = Math.max(g.issues.length, totals.get(g.kind) ?? 0);
  // Array.prototype.sort is stable, so the first-appearance order holds among equal counts.
  return [...byKind.values()].sort((a, b) => b.total - a.total);
}

/** The line under a group's heading: its true count, and when the list stops short of it, how many
 * it shows. */
export function groupHint(g: HealthGroup): string {
  const all = plural(g.total, "track");
  return g.issues.length < g.total ? `${all} · showing the first ${formatNumber(g.issues.length)}` : all;
}

/** A track-list row for an issue: its id, title, artist, duration, rating and loved mark are the
 * track's; the fields an issue does not carry are empty. */
export function issueTrack(issue: HealthIssue): Track {
  return {
    id: issue.track_id,
    path: "",
    title: issue.title,
    artist: issue.artist,
    album: null,
    album_artist: null,
    track_no: issue.track_no ?? null,
    disc_no: null,
    duration_ms: issue.duration_ms,
    sample_rate: null,
    bit_depth: null,
    channels: null,
    bitrate_kbps: null,
    format: "",
    year: null,
    genre: null,
    art_path: null,
    file_size: 0,
    mtime: 0,
    date_added: 0,
    last_played: null,
    play_count: 0,
    rating: issue.rating,
    rg_track_gain: null,
    rg_track_peak: null,
    rg_album_gain: null,
    rg_album_peak: null,
    lyrics: null,
    loved: issue.loved,
    sort_artist: null,
    sort_album_artist: null,
    sort_album: null,
    device_id: null,
    unavailable: false,
    moved: false,
  };
}

export function LibraryHealthView() {
  const { version } = useLibrary();
  const player = usePlayerState();
  const issues = useLoaded<HealthIssue[] | null>(() => api.libraryIssues(), null, [version], { fallback: [] });
  const counts = useLoaded<HealthCount[]>(() => api.libraryIssueCounts(), [], [version], { fallback: [] });
  const [filter, setFilter] = useState<string | null>(null);
  const groups = useMemo(() => healthGroups(issues ?? [], counts), [issues, counts]);
  const rows = useMemo(() => new Map(groups.map((g) => [g.kind, g.issues.map(issueTrack)])), [groups]);

  if (issues === null) return <div className="tb-view tb-health">Analyzing your library…</div>;
  if (issues.length === 0)
    return (
      <div className="tb-view tb-health">
        <EmptyState
          icon={<MusicIcon size={44} />}
          title="Your library is in great shape"
          subtitle="No missing tags, zero durations, generic titles, or inconsistent albums found."
        />
      </div>
    );

  const shown = filter === null ? groups : groups.filter((g) => g.kind === filter);
  return (
    <div className="tb-view tb-health">
      <div className="tb-health-chips">
        {groups.map((g) => (
          <button
            type="button"
            key={g.kind}
            className={g.kind === filter ? "tb-health-chip is-active" : "tb-health-chip"}
            onClick={() => setFilter((f) => (f === g.kind ? null : g.kind))}
          >
            {g.label} · {formatNumber(g.total)}
          </button>
        ))}
        {filter !== null && (
          <button type="button" className="tb-health-chip" onClick={() => setFilter(null)}>
            Clear filter
          </button>
        )}
      </div>
      {shown.map((g) => (
        <section className="tb-home-section" key={g.kind} data-kind={g.kind}>
          <h3 className="tb-section-title">
            {g.label} <span className="tb-health-detail">— {g.detail}</span>
          </h3>
          <p className="tb-settings-hint">{groupHint(g)}</p>
          <TrackList
            tracks={rows.get(g.kind) ?? []}
            currentTrackId={player.currentTrack?.id ?? null}
            onPlay={(i) => void player.playQueue([(rows.get(g.kind) ?? [])[i].id])}
          />
        </section>
      ))}
    </div>
  );
}
