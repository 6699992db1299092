// Browse users: one user's shared folders (or this user's own, read from disk) as a tree, from which a
// file or a whole folder is downloaded.
import { useEffect, useRef, useState } from "react";
import { toggled } from "../../components/toggled";
import { formatBytes } from "../../components/format";
import { DownloadIcon, FolderIcon, MusicIcon, UploadIcon } from "../../components/icons";
import { api, toast, type DownloadRequest } from "../../shell/bridge";
import { useSlsk } from "../../shell/state/slsk";

/** A browse answer's entries, read loosely: a folder has `directories` or `files`, anything else is a
 * file; the name is `filename`, else `name`. */
export interface ShareItem {
  name?: string;
  filename?: string;
  size?: number;
  directories?: ShareItem[];
  files?: ShareItem[];
}

export const FOLDER_CAP = 500;

const isFolder = (i: ShareItem) => "directories" in i || "files" in i;
const nameOf = (i: ShareItem) => i.filename ?? i.name ?? "";
const childrenOf = (i: ShareItem) => [...(i.directories ?? []), ...(i.files ?? [])];

/** The path a peer knows a file of a browsed folder by: the folder's full path, "\" and the file's
 * name, unless the file already carries its full path. */
export function remotePath(folder: string | null, file: string): string {
  if (folder === null || folder === "" || file.includes("\\") || file.includes("/")) return file;
  return `${folder}\\${file}`;
}

/** The files below the items, depth first: each item's folders, then its files, then the item itself
 * when it is a named file; files of a folder are asked for by their full remote path. */
export function flattenShareItems(items: ShareItem[], folder: string | null = null): DownloadRequest[] {
  const out: DownloadRequest[] = [];
  for (const item of items) {
    const here = isFolder(item) ? nameOf(item) : folder;
    out.push(...flattenShareItems(item.directories ?? [], here));
    out.push(...flattenShareItems(item.files ?? [], here));
    if (!isFolder(item) && nameOf(item) !== "")
      out.push({ filename: remotePath(folder, nameOf(item)), size: item.size ?? 0 });
  }
  return out;
}

function ShareTree({
  items,
  username,
  depth,
  folder,
  expanded,
  toggle,
}: {
  items: ShareItem[];
  username: string;
  depth: number;
  folder: string | null;
  expanded: ReadonlySet<string>;
  toggle: (key: string) => void;
}) {
  const { download } = useSlsk();
  const downloadFolder = (item: ShareItem) => {
    const files = flattenShareItems([item]);
    if (files.length === 0) return;
    if (files.length > FOLDER_CAP)
      toast(`Folder has more than ${FOLDER_CAP} files — downloading the first ${FOLDER_CAP}`, "info");
    void download(username, files.slice(0, FOLDER_CAP));
  };
  return (
    <ul className="tb-browse-list">
      {items.map((item, i) => {
        const name = nameOf(item);
        if (isFolder(item)) {
          const key = `${depth}-${name}`;
          const open = expanded.has(key);
          return (
            <li key={`d${i}`} className="tb-browse-item">
              <div className="tb-browse-row">
                <button type="button" className="tb-browse-dir" title={name} onClick={() => toggle(key)}>
                  <FolderIcon size={14} /> {name}
                </button>
                <button
                  type="button"
                  className="tb-btn tb-btn-ghost tb-btn-sm"
                  title="Download this folder"
                  onClick={() => downloadFolder(item)}
                >
                  <DownloadIcon size={12} /> Folder
                </button>
              </div>
              {open && (
                <ShareTree
                  items={childrenOf(item)}
                  username={username}
                  depth={depth + 1}
                  folder={name}
                  expanded={expanded}
                  toggle={toggle}
                />
              )}
            </li>
          );
        }
        const size = item.size ?? 0;
        return (
          <li key={`f${i}`} className="tb-browse-item">
            <div className="tb-browse-row tb-browse-file">
              <MusicIcon size={13} />
              <span className="tb-browse-name" title={name}>
                {name}
              </span>
              <span className="tb-browse-size">{size > 0 ? formatBytes(size) : ""}</span>
              <button
                type="button"
                className="tb-btn tb-btn-ghost tb-btn-sm"
                aria-label={`Download ${name}`}
                onClick={() => void download(username, [{ filename: remotePath(folder, name), size }])}
              >
                <DownloadIcon size={12} />
              </button>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

export function BrowseUsersTab({ initialUser }: { initialUser: string | null }) {
  const { status, browse } = useSlsk();
  const [input, setInput] = useState(initialUser ?? "");
  const [user, setUser] = useState<string | null>(null);
  const [items, setItems] = useState<ShareItem[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const lastInitial = useRef<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = async (n?: string) => {
    const name = (n ?? input).trim();
    if (name === "") return;
    if (n !== undefined) setInput(n);
    const own = status.username && name.toLowerCase() === status.username.toLowerCase();
    let answer: { directories?: ShareItem[]; files?: ShareItem[] } | null;
    if (own) answer = await api.myShares().catch(() => null);
    else answer = (await browse(name)) as { directories?: ShareItem[]; files?: ShareItem[] } | null;
    if (!answer || !live.current) return;
    setItems([...(answer.directories ?? []), ...(answer.files ?? [])]);
    setUser(name);
    setLoaded(true);
  };

  useEffect(() => {
    if (!initialUser || !status.logged_in || initialUser === lastInitial.current) return;
    lastInitial.current = initialUser;
    void run(initialUser);
  }, [initialUser, status.logged_in]);

  const toggle = (key: string) => setExpanded((s) => toggled(s, key));

  return (
    <div className="tb-slsk-panel tb-browse-users">
      <div className="tb-slsk-searchrow">
        <input
          className="tb-input tb-browse-input"
          aria-label="Username to browse"
          placeholder="Username to browse"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void run();
          }}
        />
        <button
          type="button"
          className="tb-btn tb-btn-primary"
          disabled={input.trim() === ""}
          onClick={() => void run()}
        >
          Browse
        </button>
        {status.username && (
          <button
            type="button"
            className="tb-btn tb-btn-ghost"
            title="See your shared folders as other users see them"
            onClick={() => void run(status.username!)}
          >
            <UploadIcon size={13} /> My shares
          </button>
        )}
      </div>
      {loaded && items.length === 0 && (
        <div className="tb-track-empty">No shares from this user (or they are offline).</div>
      )}
      {items.length > 0 && user !== null && (
        <div className="tb-browse-tree">
          <div className="tb-browse-head">
            Shared by <bdi>{user}</bdi>
            {user === status.username ? " — your shares, read straight from disk" : ""}
          </div>
          <ShareTree items={items} username={user} depth={0} folder={null} expanded={expanded} toggle={toggle} />
        </div>
      )}
    </div>
  );
}
