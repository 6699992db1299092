// How a player event changes what the page holds of the player, as a pure step, so both the live event
// and the replay over a late answer go through the same rule.
import type { PlayerEvent, PlayerState } from "../bridge";

export interface PlayerView {
  snapshot: PlayerState | null;
  position: number;
}

export function applyPlayerEvent(view: PlayerView, ev: PlayerEvent): PlayerView {
  const { snapshot } = view;
  switch (ev.kind) {
    case "state_changed":
      return snapshot ? { ...view, snapshot: { ...snapshot, state: ev.state } } : view;
    case "track_changed": {
      if (!snapshot) return view;
      const queue =
        ev.index >= 0 && ev.index < snapshot.queue.length
          ? snapshot.queue.map((t, i) => (i === ev.index ? ev.track : t))
          : snapshot.queue;
      return { ...view, snapshot: { ...snapshot, index: ev.index, queue } };
    }
    case "position": {
      // The snapshot changes only when the duration does, so that a position tick re-renders only what
      // shows the position.
      const next =
        snapshot && snapshot.duration_secs !== ev.duration_secs
          ? { ...snapshot, duration_secs: ev.duration_secs }
          : snapshot;
      return { snapshot: next, position: ev.secs };
    }
    case "queue_ended":
      return { snapshot: snapshot ? { ...snapshot, state: "stopped", index: null } : null, position: 0 };
    default:
      return view;
  }
}

/** An answer applied: the snapshot and its position, then every event that arrived after the request
 * was sent, replayed over it, so a late answer never overwrites a newer event. */
export function applyAnswer(answer: PlayerState, newerEvents: readonly PlayerEvent[]): PlayerView {
  let view: PlayerView = { snapshot: answer, position: answer.position_secs ?? 0 };
  for (const ev of newerEvents) view = applyPlayerEvent(view, ev);
  return view;
}
