/** The text of a failed command: the backend's own message as the bridge rejected with it. */
export function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}
