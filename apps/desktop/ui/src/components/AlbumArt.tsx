import { useEffect, useRef, useState } from "react";
import logo from "../assets/logo.png";
import { requestArt } from "./artQueue";

interface Props {
  path: string | null | undefined;
  alt: string;
  className?: string;
}

// How far outside the visible area a picture starts loading, so that scrolling finds it ready. The
// margin is taken around the page's scrolling region when the picture is in it: around the window it
// would not reach past the region's edge, and a card peeking in at the bottom would never load.
const NEAR = "300px";
const SCROLLER = ".tb-content-scroll";

/** The album or track picture; the logo fallback until a picture for the current path arrives. It is
 * asked for once it comes near the screen. */
export function AlbumArt({ path, alt, className }: Props) {
  // The picture is kept with the path it belongs to, so a late answer for an older path never shows.
  const [art, setArt] = useState<{ path: string; url: string } | null>(null);
  const [near, setNear] = useState(typeof IntersectionObserver === "undefined");
  const box = useRef<HTMLElement | null>(null);

  useEffect(() => {
    if (near || !box.current) return;
    const seen = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setNear(true);
      },
      { root: box.current.closest(SCROLLER), rootMargin: NEAR },
    );
    seen.observe(box.current);
    return () => seen.disconnect();
  }, [near]);

  useEffect(() => {
    if (!path || !near) return;
    let live = true;
    const req = requestArt(path);
    req.result.then(
      (url) => {
        if (live && url) setArt({ path, url });
      },
      () => {},
    );
    return () => {
      live = false;
      req.cancel();
    };
  }, [path, near]);

  if (art && path && art.path === path) {
    return <img ref={(el) => void (box.current = el)} className={className} src={art.url} alt={alt} draggable={false} />;
  }
  return (
    <div
      ref={(el) => void (box.current = el)}
      className={["tb-art-fallback", className].filter(Boolean).join(" ")}
      role="img"
      aria-label={alt}
    >
      <img className="tb-art-fallback-emblem" src={logo} alt="" draggable={false} />
    </div>
  );
}
