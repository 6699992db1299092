/** The text of a failed command: the backend's own message as the bridge rejected with it. */
export function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

export type LookupService = "MusicBrainz" | "the Cover Art Archive" | "LRCLIB";

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** A failed web lookup in plain words for its dialog or panel. The backend's text is a chain naming the
 * HTTP failure and the whole request address; that stays in the log (the console), the person reads
 * what happened and what to do. Texts of other shapes (the backend's own, such as "album not found")
 * are shown as they are. */
export function lookupFailureText(service: LookupService, e: unknown): string {
  const raw = errorText(e);
  // A cover lookup asks MusicBrainz first: the text names the service that failed.
  const named = /^musicbrainz/i.test(raw)
    ? "MusicBrainz"
    : /^(no cover art|cover art|reading cover art)/i.test(raw)
      ? "the Cover Art Archive"
      : /^(LRCLIB|invalid LRCLIB|lyrics request)/i.test(raw)
        ? "LRCLIB"
        : service;
  const who = capital(named);
  if (/no matching release/i.test(raw)) return "No release on MusicBrainz matches this album.";
  if (/no cover art on the Cover Art Archive/i.test(raw))
    return /\b404\b/.test(raw)
      ? "The Cover Art Archive has no front cover for this release."
      : "The Cover Art Archive did not answer; try again later.";
  if (
    /HTTP status server error|\b5\d\d\b.*Service|error sending request|builder error|error following redirect/i.test(
      raw,
    )
  )
    return `${who} did not answer; try again later.`;
  if (/HTTP status client error \(429|\b429\b/.test(raw)) return `${who} is busy; try again in a minute.`;
  if (/HTTP status client error/i.test(raw)) return `${who} refused the request.`;
  if (/error decoding response body|body error|invalid .*response|not an image|reading cover art failed/i.test(raw))
    return `${who} sent an answer that could not be read; try again later.`;
  if (/returned \d{3}/.test(raw)) return `${who} did not answer; try again later.`;
  return raw;
}
