// The panels that slide in over the page from the right (the queue, the lyrics): a backdrop that closes
// them, a header with the panel's title, its own controls and a close button, then the panel's body.
import type { ReactNode } from "react";
import { CloseIcon } from "../../components/icons";

export function SidePanel({
  className,
  label,
  title,
  closeLabel,
  tools,
  onClose,
  children,
}: {
  className: string;
  label: string;
  title: ReactNode;
  closeLabel: string;
  /** The header's controls between the title and the close button. */
  tools?: ReactNode;
  onClose: () => void;
  children: ReactNode;
}) {
  return (
    <div className="tb-queue-root">
      <div className="tb-queue-backdrop" onClick={onClose} />
      <aside className={className} role="dialog" aria-label={label}>
        <div className="tb-queue-header">
          <div className="tb-queue-title">{title}</div>
          {tools}
          <button type="button" className="tb-icon-btn" aria-label={closeLabel} onClick={onClose}>
            <CloseIcon size={15} />
          </button>
        </div>
        {children}
      </aside>
    </div>
  );
}
