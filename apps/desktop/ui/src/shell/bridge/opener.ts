import { invoke } from "./invoke";

/** Opens an address in the system's default browser; fails when the shell refuses it (e.g. "file:"). */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
