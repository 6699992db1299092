// The page's own file and folder dialog, shown in a browser against serve mode where no native dialog
// exists: a path field and the sub-folders of the folder typed (for a file, also its files that the
// dialog's filters admit), to pick from. It answers the
// dialog call the backend holds (a path, or nothing when cancelled); the backend checks the answer as a
// native dialog would and says why when it cannot be taken. Inside the window this renders nothing.
import { useEffect, useRef, useState } from "react";
import { ChevronUpIcon, FolderIcon, MusicIcon } from "../components/icons";
import {
  answerPageDialog,
  eventsReady,
  inWindow,
  pageDialogFolders,
  pendingPageDialogs,
  PAGE_DIALOGS_EVENT,
  subscribe,
  type FolderListing,
  type PageDialogRequest,
} from "./bridge";

/** Shows the oldest waiting dialog request, if any. */
export function PageDialogHost() {
  const [requests, setRequests] = useState<PageDialogRequest[]>([]);
  useEffect(() => {
    if (inWindow()) return;
    let live = true;
    let heard = false;
    const sub = subscribe(PAGE_DIALOGS_EVENT, (list) => {
      heard = true;
      if (live && Array.isArray(list)) setRequests(list as PageDialogRequest[]);
    });
    // Requests already waiting when the page loaded (a reload while a dialog was open); an announcement
    // heard meanwhile is newer than this answer.
    void eventsReady()
      .then(() => pendingPageDialogs())
      .then(
        (list) => {
          if (live && !heard) setRequests(list);
        },
        () => {},
      );
    return () => {
      live = false;
      sub.end();
    };
  }, []);
  const first = requests[0];
  if (!first) return null;
  const done = (id: number) => setRequests((list) => list.filter((r) => r.id !== id));
  // An answer the backend could not take may mean the request is gone (answered in another tab while
  // this page missed the announcement): the waiting list is read again.
  const recheck = () =>
    void pendingPageDialogs().then(
      (list) => setRequests(list),
      () => {},
    );
  return <PageDialog key={first.id} request={first} onDone={done} onRefused={recheck} />;
}

const join = (folder: string, name: string) => (folder === "/" ? `/${name}` : `${folder}/${name}`);

function dialogTitle(r: PageDialogRequest): string {
  if (r.title) return r.title;
  if (r.kind === "save") return "Save as";
  return r.directory ? "Choose a folder" : "Open a file";
}

function filterHint(r: PageDialogRequest): string | null {
  if (r.directory || r.filters.length === 0) return null;
  return r.filters.map((f) => `${f.name}: ${f.extensions.map((e) => `.${e}`).join(", ")}`).join(" · ");
}

// How long typing in a folder dialog's field waits before its sub-folders are read.
const LIST_DELAY_MS = 200;

function PageDialog({
  request,
  onDone,
  onRefused,
}: {
  request: PageDialogRequest;
  onDone: (id: number) => void;
  onRefused: () => void;
}) {
  const folder = request.kind === "open" && request.directory;
  // An open dialog lists what it can be given: sub-folders, and for a file the files its filters admit.
  const lists = request.kind === "open";
  const [path, setPath] = useState(request.start);
  const [error, setError] = useState<string | null>(null);
  const [question, setQuestion] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // A click in the list reads the new folder at once; typing waits for a pause.
  const atOnce = useRef(true);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!lists) return;
    let current = true;
    const read = () =>
      pageDialogFolders(request.id, path).then(
        (l) => {
          if (!current) return;
          setListing(l);
          setListError(null);
        },
        (e) => {
          if (!current) return;
          setListing(null);
          setListError(String(e));
        },
      );
    const timer = window.setTimeout(read, atOnce.current ? 0 : LIST_DELAY_MS);
    atOnce.current = false;
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [lists, request.id, path]);

  const edit = (p: string) => {
    setPath(p);
    setQuestion(null);
    setError(null);
  };
  const go = (p: string) => {
    atOnce.current = true;
    edit(p);
    field.current?.focus();
  };

  async function send(value: string | string[] | null, replace = false) {
    setBusy(true);
    setError(null);
    try {
      const outcome = await answerPageDialog(request.id, value, replace);
      if (outcome.done) onDone(request.id);
      else setQuestion(outcome.question);
    } catch (e) {
      setError(String(e));
      onRefused();
    } finally {
      setBusy(false);
    }
  }
  const choose = () => void send(request.multiple ? [path] : path, question !== null);
  const cancel = () => void send(null);

  const title = dialogTitle(request);
  const hint = filterHint(request);
  const action = question !== null ? "Replace" : folder ? "Choose folder" : request.kind === "save" ? "Save" : "Open";
  return (
    <>
      <div className="tb-menu-backdrop tb-page-dialog-backdrop" />
      <div
        className="tb-dialog tb-page-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={(e) => {
          // The dialog is modal: no key reaches the page's shortcuts or the dialogs under it.
          e.stopPropagation();
          if (e.key === "Escape") cancel();
        }}
      >
        <h2 className="tb-dialog-title">{title}</h2>
        <form
          className="tb-page-dialog-form"
          onSubmit={(e) => {
            e.preventDefault();
            choose();
          }}
        >
          <label className="tb-settings-label" htmlFor="tb-page-dialog-path">
            {folder ? "Folder" : "File"}
          </label>
          <input
            id="tb-page-dialog-path"
            ref={field}
            className="tb-input tb-page-dialog-path"
            autoFocus
            spellCheck={false}
            autoComplete="off"
            value={path}
            onChange={(e) => {
              atOnce.current = false;
              edit(e.target.value);
            }}
          />
          {hint && <p className="tb-settings-hint">{hint}</p>}
          {lists && (
            <div className="tb-page-dialog-folders">
              <div className="tb-page-dialog-here">
                <button
                  type="button"
                  className="tb-btn tb-btn-ghost tb-btn-sm"
                  disabled={!listing?.parent}
                  onClick={() => listing?.parent && go(listing.parent)}
                >
                  <ChevronUpIcon size={13} /> Up
                </button>
                <span className="tb-page-dialog-where" title={listing?.path ?? ""}>
                  {/* Marks that keep the path's slashes in place in the right-to-left box that cuts it
                      at its start. */}
                  {listing ? `\u200e${listing.path}\u200e` : ""}
                </span>
              </div>
              {listError !== null ? (
                <p className="tb-page-dialog-note">{listError}</p>
              ) : listing && listing.folders.length === 0 && (listing.files ?? []).length === 0 ? (
                <p className="tb-page-dialog-note">{folder ? "No folders in here" : "Nothing to open in here"}</p>
              ) : (
                <ul className="tb-page-dialog-list" aria-label={folder ? "Folders" : "Folders and files"}>
                  {listing?.folders.map((name) => (
                    <li key={name}>
                      <button
                        type="button"
                        className="tb-folder-row tb-page-dialog-folder"
                        title={join(listing.path, name)}
                        onClick={() => go(join(listing.path, name))}
                      >
                        <FolderIcon size={15} />
                        <span className="tb-folder-path">{name}</span>
                      </button>
                    </li>
                  ))}
                  {listing?.files?.map((name) => (
                    <li key={`file:${name}`}>
                      <button
                        type="button"
                        className={
                          join(listing.path, name) === path
                            ? "tb-folder-row tb-page-dialog-file is-selected"
                            : "tb-folder-row tb-page-dialog-file"
                        }
                        title={join(listing.path, name)}
                        onClick={() => go(join(listing.path, name))}
                        onDoubleClick={() =>
                          void send(request.multiple ? [join(listing.path, name)] : join(listing.path, name))
                        }
                      >
                        <MusicIcon size={15} />
                        <span className="tb-folder-path">{name}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
              {listing?.truncated && (
                <p className="tb-page-dialog-note">
                  {folder
                    ? `Only the first ${listing.folders.length} folders are listed`
                    : "Only the first entries are listed"}
                </p>
              )}
            </div>
          )}
          {question !== null && <p className="tb-page-dialog-question">{question}</p>}
          {error !== null && (
            <p className="tb-page-dialog-error" role="alert">
              {error}
            </p>
          )}
          <div className="tb-dialog-actions">
            <button type="button" className="tb-btn tb-btn-ghost" disabled={busy} onClick={cancel}>
              Cancel
            </button>
            <button type="submit" className="tb-btn tb-btn-primary" disabled={busy || path === ""}>
              {action}
            </button>
          </div>
        </form>
      </div>
    </>
  );
}
