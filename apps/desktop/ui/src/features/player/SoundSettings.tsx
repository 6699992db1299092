// The Sound card of the settings page: ReplayGain, its preamp and the five-band equaliser with presets.
// Every change goes to the player, which stores it; the card shows what the settings read back.
import { useEffect, useRef, useState } from "react";
import { api, toast } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { BAND_LABELS, CUSTOM, EQ_PRESETS, formatDb, presetName, storedGains } from "./eqPresets";

const EQ_DELAY_MS = 150;

/** How far along its track (-12 to 12 dB) a slider's fill reaches. */
const rangeFill = (db: number) => `${((db + 12) / 24) * 100}%`;

export function SoundSettings() {
  const { config, refreshConfig } = useLibrary();
  const playback = config?.playback;
  const replaygain = playback?.replaygain_enabled ?? false;
  const preamp = playback?.replaygain_preamp_db ?? 0;
  const stored = storedGains(playback?.eq_bands);
  const storedKey = stored.join(",");

  const [gains, setGains] = useState<number[]>(stored);
  const [preset, setPreset] = useState(() => presetName(stored));
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Gains sent whose settings read-back has not landed yet.
  const sending = useRef(0);
  // Only the bands the user moved are this page's to write: a request carries those (moved since the
  // last send, or sent and not yet read back) and takes every other band from the settings as last read,
  // which follow every change another page makes. A stale page never writes its old bands back.
  const latest = useRef(stored);
  latest.current = stored;
  const moved = useRef(new Set<number>());
  // Moves on when a send has been read back: the shown gains take the stored ones again then (another
  // page's bands among them).
  const [settled, setSettled] = useState(0);
  const unconfirmed = useRef(new Set<number>());

  // The shown gains follow the stored ones whenever those change (not on every settings read), but not
  // while a change of the user's is still on its way or being read back: the settings read back after one
  // band's request would put back the band moved since, and the next band's change would send that stale
  // value.
  useEffect(() => {
    if (timer.current || sending.current > 0) return;
    const next = storedKey.split(",").map(Number);
    setGains(next);
    setPreset(presetName(next));
  }, [storedKey, settled]);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  // A slider being dragged sends one request once it has rested, with the gains of that moment.
  function applyGains(next: number[], bandsMoved: number[]) {
    setGains(next);
    setPreset(presetName(next));
    for (const i of bandsMoved) moved.current.add(i);
    if (timer.current) clearTimeout(timer.current);
    const mine = next.slice();
    timer.current = setTimeout(() => {
      timer.current = null;
      sending.current += 1;
      for (const i of moved.current) unconfirmed.current.add(i);
      moved.current.clear();
      const bands = latest.current.slice();
      for (const i of unconfirmed.current) bands[i] = mine[i];
      api.playerSetEq(bands).then(
        () =>
          refreshConfig().finally(() => {
            sending.current -= 1;
            if (sending.current === 0) unconfirmed.current.clear();
            setSettled((n) => n + 1);
          }),
        (e) => {
          sending.current -= 1;
          toast(String(e), "error");
        },
      );
    }, EQ_DELAY_MS);
  }

  return (
    <>
      <div className="tb-settings-row">
        <span className="tb-settings-label">ReplayGain</span>
        <label className="tb-chat-autoshare">
          <input
            type="checkbox"
            checked={replaygain}
            onChange={(e) => {
              api.playerSetReplaygain(e.target.checked).then(
                () => refreshConfig(),
                () => {},
              );
            }}
          />{" "}
          Normalize volume across tracks
        </label>
      </div>
      <div className="tb-settings-row tb-eq-preamp">
        <span className="tb-settings-label">Preamp</span>
        <input
          type="range"
          className="tb-range"
          min={-12}
          max={12}
          step={0.5}
          aria-label="ReplayGain preamp"
          value={preamp}
          style={{ ["--tb-range-fill" as string]: rangeFill(preamp) }}
          onChange={(e) => {
            api.playerSetPreampDb(Number(e.target.value)).then(
              () => refreshConfig(),
              () => {},
            );
          }}
        />
        <span className="tb-settings-value">{formatDb(preamp)}</span>
      </div>
      <div className="tb-eq-header">
        <h4 className="tb-settings-sub">Equalizer</h4>
        <select
          className="tb-select"
          aria-label="EQ preset"
          value={preset}
          onChange={(e) => {
            const p = EQ_PRESETS.find((x) => x.name === e.target.value);
            if (p)
              applyGains(
                p.gains.slice(),
                BAND_LABELS.map((_, i) => i),
              );
          }}
        >
          {/* "Custom" names gains of no preset: shown while it holds, never a choice of its own (a hidden
              empty entry instead showed as a blank line in the list). */}
          {preset === CUSTOM && (
            <option value={CUSTOM} disabled>
              {CUSTOM}
            </option>
          )}
          {EQ_PRESETS.map((p) => (
            <option key={p.name} value={p.name}>
              {p.name}
            </option>
          ))}
        </select>
      </div>
      <div className="tb-eq-bands">
        {BAND_LABELS.map((label, i) => (
          <div className="tb-eq-band" key={label}>
            <span className="tb-eq-label">{label}</span>
            {/* A horizontal slider turned upright: both engines draw and drag it as they do a flat one. */}
            <div className="tb-eq-slider">
              <input
                type="range"
                className="tb-range tb-range-vertical"
                min={-12}
                max={12}
                step={0.5}
                aria-label={`${label} gain`}
                aria-orientation="vertical"
                value={gains[i]}
                style={{ ["--tb-range-fill" as string]: rangeFill(gains[i]) }}
                onChange={(e) => {
                  const next = gains.slice();
                  next[i] = Number(e.target.value);
                  applyGains(next, [i]);
                }}
              />
            </div>
            <span className="tb-eq-value">{formatDb(gains[i])}</span>
          </div>
        ))}
      </div>
      <p className="tb-settings-hint">Changes apply live — play a track while you tune.</p>
    </>
  );
}
