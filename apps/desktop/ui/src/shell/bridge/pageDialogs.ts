// Serve mode's file and folder dialogs, which the page itself shows: with no window there is no native
// dialog, so the backend holds each dialog call until the page answers it. The backend announces the
// waiting requests (after every change) on one event and checks every answer as a native dialog would.
import type { DialogFilter } from "./dialogs";
import { serveRequest } from "./invoke";

/** The event that carries the list of waiting requests, oldest first. */
export const PAGE_DIALOGS_EVENT = "shell://dialogs";

export interface PageDialogRequest {
  id: number;
  kind: "open" | "save";
  directory: boolean;
  multiple: boolean;
  title: string;
  filters: DialogFilter[];
  /** The path the dialog's field starts with. */
  start: string;
}

export interface FolderListing {
  path: string;
  parent: string | null;
  folders: string[];
  /** An open file dialog's files in the folder that its filters admit. */
  files?: string[];
  truncated: boolean;
}

/** How an answer ended: taken, or a save whose file exists and waits for the replace to be confirmed. */
export type AnswerOutcome = { done: true } | { done: false; question: string };

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
  replace?: boolean;
}

function unwrap(reply: unknown): unknown {
  const e = reply as Envelope | null;
  if (e && e.ok === true) return e.value;
  if (e && e.ok === false) throw typeof e.error === "string" ? e.error : String(e.error);
  throw "invalid answer from the backend";
}

export async function pendingPageDialogs(): Promise<PageDialogRequest[]> {
  return unwrap(await serveRequest("/dialog/pending")) as PageDialogRequest[];
}

/** Answers request `id`: null cancels, else a path (a list of paths for a multiple open). A value the
 * dialog cannot take fails with the reason. */
export async function answerPageDialog(
  id: number,
  value: string | string[] | null,
  replace = false,
): Promise<AnswerOutcome> {
  const reply = (await serveRequest("/dialog/answer", { id, value, replace })) as Envelope | null;
  if (reply && reply.ok === false && reply.replace === true && typeof reply.error === "string")
    return { done: false, question: reply.error };
  unwrap(reply);
  return { done: true };
}

/** The sub-folders of `path`, for the open folder request `id`. */
export async function pageDialogFolders(id: number, path: string): Promise<FolderListing> {
  return unwrap(await serveRequest("/dialog/folders", { id, path })) as FolderListing;
}
