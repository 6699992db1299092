import { invoke } from "./invoke";

export interface DialogFilter {
  name: string;
  extensions: string[]; // without the dot
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type SaveDialogOptions = Omit<OpenDialogOptions, "directory" | "multiple">;

/** The native open dialog: null when cancelled, one path, or a list of paths when `multiple` is set. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

/** The native save dialog: null when cancelled, else the chosen path. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke("plugin:dialog|save", { options });
}
