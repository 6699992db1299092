import { act, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell, settle, type FakeShell } from "../../test/fakeShell";
import {
  dispatch,
  installEventReceiver,
  ToastHost,
  type PlayerEvent,
  type PlayerState,
  type QueueTrack,
} from "../bridge";
import { applyPlayerEvent } from "./playerEvents";
import { PlayerProvider, usePlayer, type PlayerValue } from "./player";

const track = (id: number, title = `t${id}`): QueueTrack => ({
  id,
  path: `/m/${id}.flac`,
  title,
  artist: "a",
  album: "b",
  rg_track_gain: null,
  rg_album_gain: null,
  duration: 100,
});
const snapshot = (over: Partial<PlayerState> = {}): PlayerState => ({
  state: "paused",
  index: 0,
  position_secs: 5,
  duration_secs: 100,
  shuffle: false,
  repeat: "off",
  queue: [track(1), track(2)],
  ...over,
});

describe("applyPlayerEvent", () => {
  const base = { snapshot: snapshot(), position: 5 };
  it.each<[string, PlayerEvent, Partial<PlayerState> | null, number]>([
    ["state_changed sets the state", { kind: "state_changed", state: "playing" }, { state: "playing" }, 5],
    [
      "track_changed sets the index and replaces that entry",
      { kind: "track_changed", index: 1, track: track(9) },
      { index: 1, queue: [track(1), track(9)] },
      5,
    ],
    [
      "track_changed beyond the queue replaces nothing",
      { kind: "track_changed", index: 5, track: track(9) },
      { index: 5 },
      5,
    ],
    [
      "position moves the position and the duration",
      { kind: "position", secs: 42.5, duration_secs: 120 },
      { duration_secs: 120 },
      42.5,
    ],
    ["queue_ended stops with no entry current", { kind: "queue_ended" }, { state: "stopped", index: null }, 0],
  ])("%s", (_, ev, change, position) => {
    const next = applyPlayerEvent(base, ev);
    expect(next.snapshot).toEqual({ ...base.snapshot, ...change });
    expect(next.position).toBe(position);
  });

  it("keeps the snapshot itself when a position tick leaves the duration as it was", () => {
    const next = applyPlayerEvent(base, { kind: "position", secs: 6, duration_secs: 100 });
    expect(next.snapshot).toBe(base.snapshot);
  });

  it("changes nothing but the position while there is no snapshot", () => {
    const empty = { snapshot: null, position: 0 };
    expect(applyPlayerEvent(empty, { kind: "track_changed", index: 0, track: track(1) })).toEqual(empty);
    expect(applyPlayerEvent(empty, { kind: "state_changed", state: "playing" })).toEqual(empty);
    expect(applyPlayerEvent(empty, { kind: "position", secs: 3, duration_secs: 9 })).toEqual({
      snapshot: null,
      position: 3,
    });
  });
});

let shell: FakeShell;
let player: PlayerValue;
let root: ReturnType<typeof createRoot> | null = null;

function Probe() {
  player = usePlayer();
  return null;
}

function mount(element: ReactElement = <Probe />) {
  const div = document.createElement("div");
  document.body.append(div);
  root = createRoot(div);
  act(() =>
    root!.render(
      <ToastHost>
        <PlayerProvider>{element}</PlayerProvider>
      </ToastHost>,
    ),
  );
}

const toasts = () => [...document.querySelectorAll(".tb-toast-msg")].map((e) => e.textContent);

beforeEach(() => {
  installEventReceiver();
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  removeFakeShell();
});

describe("PlayerProvider", () => {
  it("hydrates from the player's state, then shows the settings' volume without sending it", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "get_player_state") return { ok: true, value: snapshot({ index: 1, position_secs: 7 }) };
      if (c.cmd === "get_config") return { ok: true, value: { playback: { volume: 0.35 } } };
      return { ok: true, value: 1 };
    });
    mount();
    await settle();
    expect(player.currentTrack).toEqual(track(2));
    expect(player.position).toBe(7);
    expect(player.volume).toBe(0.35);
    expect(player.muted).toBe(false);
    expect(shell.named("player_set_volume")).toEqual([]);
  });

  it("toasts a failed hydrate and still reads the volume", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "get_player_state") return { ok: false, error: "no player" };
      if (c.cmd === "get_config") return { ok: true, value: { playback: { volume: 0.5 } } };
      return { ok: true, value: 1 };
    });
    mount();
    await settle();
    expect(toasts()).toEqual(["Failed to read player state: no player"]);
    expect(player.snapshot).toBeNull();
    expect(player.volume).toBe(0.5);
  });

  it("never lets a late answer overwrite an event that arrived after its request", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "get_player_state" || c.cmd === "player_toggle") return "hold";
      return { ok: true, value: 1 };
    });
    mount();
    await settle();
    // The state read at start is answered only after the player has moved on.
    dispatch("player://event", { kind: "state_changed", state: "playing" });
    dispatch("player://event", { kind: "position", secs: 12, duration_secs: 100 });
    shell.held[0].release({ ok: true, value: snapshot({ state: "paused", position_secs: 3 }) });
    await settle();
    expect(player.state).toBe("playing");
    expect(player.position).toBe(12);
    expect(player.queue).toHaveLength(2);

    // An answer with nothing newer than its request is taken as it stands.
    act(() => void player.toggle());
    await settle();
    shell.held[1].release({ ok: true, value: snapshot({ state: "paused", position_secs: 13 }) });
    await settle();
    expect(player.state).toBe("paused");
    expect(player.position).toBe(13);
  });

  it("never lets an answer to an earlier call replace a later call's answer", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "player_next" || c.cmd === "player_set_repeat") return "hold";
      if (c.cmd === "get_player_state") return { ok: true, value: snapshot({ repeat: "one" }) };
      return { ok: true, value: 1 };
    });
    mount();
    await settle();
    // A slow Next, then a quick switch of repeat to off whose answer comes first.
    act(() => void player.next());
    act(() => void player.setRepeat("off"));
    await settle();
    shell.held[1].release({ ok: true, value: snapshot({ repeat: "off", index: 1 }) });
    await settle();
    shell.held[0].release({ ok: true, value: snapshot({ repeat: "one", index: 1 }) });
    await settle();
    expect(player.snapshot?.repeat).toBe("off");
  });

  it("applies the player's events to the snapshot it holds", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "get_player_state" ? { ok: true, value: snapshot() } : { ok: true, value: { playback: { volume: 1 } } },
    );
    mount();
    await settle();
    act(() => dispatch("player://event", { kind: "track_changed", index: 1, track: track(2, "new title") }));
    expect(player.currentTrack?.title).toBe("new title");
    // The same entry with new tags: the queue the page holds is still the player's, nothing is read again.
    await settle();
    expect(shell.named("get_player_state")).toHaveLength(1);
    act(() => dispatch("player://event", { kind: "queue_ended" }));
    expect(player.state).toBe("stopped");
    expect(player.currentTrack).toBeNull();
    expect(player.position).toBe(0);
  });

  it("measures nothing with nothing current: after a stop and a cleared queue, and at the queue's end", async () => {
    // The player keeps the last track's length (4:07) in its state once nothing is current.
    const stopped = snapshot({ state: "stopped", index: 0, position_secs: 0, duration_secs: 247 });
    const cleared = snapshot({ state: "stopped", index: null, position_secs: 0, duration_secs: 247, queue: [] });
    shell = installFakeShell((c) => {
      if (c.cmd === "get_player_state" || c.cmd === "set_queue_and_play")
        return { ok: true, value: snapshot({ state: "playing", duration_secs: 247 }) };
      if (c.cmd === "player_stop") return { ok: true, value: stopped };
      if (c.cmd === "player_queue_clear") return { ok: true, value: cleared };
      return { ok: true, value: { playback: { volume: 1 } } };
    });
    mount();
    await settle();
    act(() => dispatch("player://event", { kind: "position", secs: 61, duration_secs: 247 }));
    expect([player.position, player.duration]).toEqual([61, 247]);
    await act(() => player.stop());
    // Stopped on a track still current: its length stands.
    expect([player.state, player.currentTrack?.id, player.duration]).toEqual(["stopped", 1, 247]);
    await act(() => player.queueClear());
    expect([player.currentTrack, player.position, player.duration]).toEqual([null, 0, 0]);

    await act(() => player.playQueue([1, 2], 0));
    act(() => dispatch("player://event", { kind: "position", secs: 30, duration_secs: 247 }));
    expect([player.currentTrack?.id, player.position, player.duration]).toEqual([1, 30, 247]);
    act(() => dispatch("player://event", { kind: "queue_ended" }));
    expect([player.currentTrack, player.position, player.duration]).toEqual([null, 0, 0]);
    // A late position tick of the track that ended measures nothing either.
    act(() => dispatch("player://event", { kind: "position", secs: 247, duration_secs: 247 }));
    expect([player.position, player.duration]).toEqual([0, 0]);
  });

  it("reads the whole state again when the player plays a track its queue did not hold there", async () => {
    // A followed party replaces the player's queue in the backend: the first read is the old queue, the
    // next one the party's single track.
    const reads = [snapshot(), snapshot({ state: "playing", index: 0, queue: [track(7)] })];
    shell = installFakeShell((c) =>
      c.cmd === "get_player_state"
        ? { ok: true, value: reads.shift() ?? snapshot() }
        : { ok: true, value: { playback: { volume: 1 } } },
    );
    mount();
    await settle();
    act(() => dispatch("player://event", { kind: "track_changed", index: 0, track: track(7) }));
    await settle();
    expect(shell.named("get_player_state")).toHaveLength(2);
    expect(player.queue).toEqual([track(7)]);
    expect(player.currentTrack).toEqual(track(7));
  });

  it("mutes and unmutes by the volume rules", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "get_player_state"
        ? { ok: true, value: snapshot() }
        : c.cmd === "get_config"
          ? { ok: true, value: { playback: { volume: 0.5 } } }
          : { ok: true, value: null },
    );
    mount();
    await settle();
    const sent = () => shell.named("player_set_volume").map((c) => c.args.volume);
    await act(() => player.toggleMute());
    expect([player.volume, player.muted]).toEqual([0, true]);
    await act(() => player.toggleMute());
    expect([player.volume, player.muted]).toEqual([0.5, false]);
    // The slider at 0 counts as muted; unmuting then restores the volume of the last mute.
    await act(() => player.setVolume(0.9));
    await act(() => player.setVolume(0));
    expect(player.muted).toBe(true);
    await act(() => player.toggleMute());
    expect(player.volume).toBe(0.5);
    // Muting at volume 0 remembers 0.8.
    await act(() => player.setVolume(-2));
    expect(player.volume).toBe(0);
    await act(() => player.toggleMute()); // unmute: 0.5 is still remembered
    await act(() => player.setVolume(0));
    await act(() => player.setVolume(1.7));
    expect(player.volume).toBe(1);
    expect(sent()).toEqual([0, 0.5, 0.9, 0, 0.5, 0, 0.5, 0, 1]);
  });

  it("unmutes to 0.8 when nothing above 0 was remembered", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "get_config" ? { ok: true, value: { playback: { volume: 0 } } } : { ok: true, value: snapshot() },
    );
    mount();
    await settle();
    await act(() => player.toggleMute()); // mute at volume 0 remembers 0.8
    await act(() => player.toggleMute());
    expect(player.volume).toBe(0.8);
  });

  it("sends play-next ids last first, add-to-queue ids in order, and goes on past a failure", async () => {
    shell = installFakeShell((c) => {
      if (c.cmd === "get_config") return { ok: true, value: { playback: { volume: 1 } } };
      if (c.args.trackId === 2) return { ok: false, error: "track not found" };
      return { ok: true, value: snapshot() };
    });
    mount();
    await settle();
    await act(() => player.playNextMany([1, 2, 3]));
    await act(() => player.addToQueueMany([1, 2, 3]));
    expect(shell.named("player_play_next").map((c) => c.args.trackId)).toEqual([3, 2, 1]);
    expect(shell.named("player_add_to_queue").map((c) => c.args.trackId)).toEqual([1, 2, 3]);
    expect(toasts()).toEqual(["track not found", "track not found"]);
  });

  it("does not apply a seek until the next position event", async () => {
    shell = installFakeShell((c) =>
      c.cmd === "get_player_state" ? { ok: true, value: snapshot() } : { ok: true, value: null },
    );
    mount();
    await settle();
    await act(() => player.seek(50));
    expect(shell.named("player_seek")).toEqual([{ cmd: "player_seek", args: { secs: 50 } }]);
    expect(player.position).toBe(5);
  });

  it("fails at once outside its provider", () => {
    const div = document.createElement("div");
    const r = createRoot(div);
    const original = console.error;
    console.error = () => {};
    try {
      expect(() => act(() => r.render(<Probe />))).toThrow("usePlayer must be used within PlayerProvider");
    } finally {
      console.error = original;
    }
  });
});
