// The equaliser's presets and how a list of gains is named after one.

export const BAND_LABELS = ["60 Hz", "250 Hz", "1 kHz", "4 kHz", "12 kHz"] as const;

export const EQ_PRESETS: readonly { name: string; gains: readonly number[] }[] = [
  { name: "Flat", gains: [0, 0, 0, 0, 0] },
  { name: "Bass Boost", gains: [5, 2.5, 0, 0, 0] },
  { name: "Treble Boost", gains: [0, 0, 0, 2.5, 5] },
  { name: "Vocal", gains: [0, -1, 1, 3, 1] },
  { name: "Electronic", gains: [3, 1, 0, 2, 3] },
  { name: "Rock", gains: [3, 1, -1, 1, 3] },
];

export const CUSTOM = "Custom";

/** The stored gains as the card shows them: five zeros unless the list holds exactly five numbers. */
export function storedGains(bands: readonly number[] | null | undefined): number[] {
  return Array.isArray(bands) && bands.length === 5 && bands.every((b) => typeof b === "number")
    ? bands.slice()
    : [0, 0, 0, 0, 0];
}

/** The first preset whose every gain lies less than 0.01 dB from the list's, else "Custom". The stored
 * values come back as 32-bit floats, so an exact comparison would miss presets like 2.5 only by luck. */
export function presetName(gains: readonly number[]): string {
  const hit = EQ_PRESETS.find((p) => p.gains.every((g, i) => Math.abs(g - (gains[i] ?? NaN)) < 0.01));
  return hit ? hit.name : CUSTOM;
}

/** A gain as the card writes it: "+" above zero, then " dB" ("+1.5 dB", "0 dB", "-3 dB"). */
export function formatDb(db: number): string {
  return `${db > 0 ? "+" : ""}${db} dB`;
}
