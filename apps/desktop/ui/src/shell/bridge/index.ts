// The bridge: the only way the interface reaches the backend and the shell.
export { invoke, serveToken, inWindow, type Args } from "./invoke";
export { api, type Api } from "./api";
export { COMMANDS, COMMAND_GROUPS, methodName, type CommandName, type OwnerName } from "./commands";
export { EVENTS, type EventName, type EventPayloads } from "./eventNames";
export { readArtCached } from "./art";
export { openDialog, saveDialog, type OpenDialogOptions, type SaveDialogOptions, type DialogFilter } from "./dialogs";
export {
  PAGE_DIALOGS_EVENT,
  answerPageDialog,
  pageDialogFolders,
  pendingPageDialogs,
  type AnswerOutcome,
  type FolderListing,
  type PageDialogRequest,
} from "./pageDialogs";
export { openUrl } from "./opener";
export { subscribe, installEventReceiver, eventsReady, dispatch, listenerCount, type Subscription } from "./events";
export { useBackendEvent } from "./useBackendEvent";
export { ToastHost, toast, type ToastKind, type ToastAction } from "./toast";
export type * from "./records";
