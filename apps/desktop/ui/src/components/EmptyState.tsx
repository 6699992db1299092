import type { ReactNode } from "react";

interface Props {
  icon?: ReactNode;
  title: string;
  subtitle?: string;
  actionLabel?: string;
  onAction?: () => void;
}

export function EmptyState({ icon, title, subtitle, actionLabel, onAction }: Props) {
  return (
    <div className="tb-empty">
      {icon && <div className="tb-empty-icon">{icon}</div>}
      <div className="tb-empty-title">{title}</div>
      {subtitle && <div className="tb-empty-subtitle">{subtitle}</div>}
      {actionLabel && onAction && (
        <button type="button" className="tb-btn tb-btn-primary tb-empty-action" onClick={onAction}>
          {actionLabel}
        </button>
      )}
    </div>
  );
}
