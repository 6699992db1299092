// The head of every detail page (album, artist, album artist, playlist): the way back, the hero with an
// optional picture, the eyebrow, the title, one meta line and the page's actions.
import type { ReactNode } from "react";
import { BackIcon } from "./icons";

export function DetailHeader({
  back,
  eyebrow,
  title,
  titleIcon,
  heading,
  art,
  meta,
  children,
}: {
  back: { label: string; onClick: () => void };
  eyebrow: string;
  /** The title's text, also its tooltip. */
  title: string;
  /** Drawn before the title, with a blank between. */
  titleIcon?: ReactNode;
  /** Shown instead of the title (an inline rename field). */
  heading?: ReactNode;
  art?: ReactNode;
  meta: ReactNode;
  /** The action buttons. */
  children: ReactNode;
}) {
  return (
    <>
      <button type="button" className="tb-detail-back" onClick={back.onClick}>
        <BackIcon size={16} /> {back.label}
      </button>
      <div className={art ? "tb-hero" : "tb-hero tb-hero-artist"}>
        {art}
        <div className="tb-hero-info">
          <div className="tb-hero-eyebrow">{eyebrow}</div>
          {heading ?? (
            <h1 className="tb-hero-title" title={title}>
              {titleIcon}
              {titleIcon ? " " : ""}
              {title}
            </h1>
          )}
          <div className="tb-hero-meta">{meta}</div>
          <div className="tb-hero-actions">{children}</div>
        </div>
      </div>
    </>
  );
}
