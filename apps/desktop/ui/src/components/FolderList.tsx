// A settings list of folders: each path on one line (whole in its tooltip) with a button that takes it
// out of the list.
import { FolderIcon, TrashIcon } from "./icons";

export function FolderList({
  folders,
  removeLabel,
  onRemove,
}: {
  folders: readonly string[];
  /** The remove button's accessible name for a folder. */
  removeLabel: (folder: string) => string;
  onRemove: (folder: string) => void;
}) {
  return (
    <ul className="tb-folder-list">
      {folders.map((f) => (
        <li className="tb-folder-row" key={f}>
          <FolderIcon size={15} />
          <span className="tb-folder-path" title={f}>
            {f}
          </span>
          <button
            type="button"
            className="tb-icon-btn tb-icon-danger"
            aria-label={removeLabel(f)}
            onClick={() => onRemove(f)}
          >
            <TrashIcon size={14} />
          </button>
        </li>
      ))}
    </ul>
  );
}
