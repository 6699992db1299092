// Shared by the track lists that take an edit's rows in place (songs, playlists).
import type { Track } from "../shell/bridge";

/** The list with the rows of an edit in place of the rows they were; the others stay as they are. */
export function withEdited(list: Track[], edited: Track[]): Track[] {
  if (edited.length === 0) return list;
  const byId = new Map(edited.map((t) => [t.id, t]));
  let changed = false;
  const next = list.map((t) => {
    const e = byId.get(t.id);
    if (!e) return t;
    changed = true;
    return e;
  });
  return changed ? next : list;
}
