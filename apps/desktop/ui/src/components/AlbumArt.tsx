import { useLayoutEffect, useRef, useState } from "react";
import { requestArt } from "./artQueue";
import { whenNear } from "./nearScreen";

interface Props {
  path: string | null | undefined;
  alt: string;
  className?: string;
}

// The margin is taken around the page's scrolling region when the picture is in it: around the window
// it would not reach past the region's edge, and a card peeking in at the bottom would never load.
const SCROLLER = ".tb-content-scroll";

// Decoded before it is shown, off the main thread, so a screenful of covers arriving together neither
// stalls a frame nor shows a blank one.
function decoded(url: string): Promise<void> {
  if (typeof Image === "undefined") return Promise.resolve();
  const image = new Image();
  image.decoding = "async";
  image.src = url;
  return image.decode().catch(() => {});
}

/** The album or track picture; the logo fallback until a picture for the current path arrives. It is
 * asked for once it comes near the screen, ahead of the others when on the screen itself. */
export function AlbumArt({ path, alt, className }: Props) {
  // The picture is kept with the path it belongs to, so a late answer for an older path never shows.
  const [art, setArt] = useState<{ path: string; url: string } | null>(null);
  const box = useRef<HTMLElement | null>(null);

  // Watched from the commit on, not after the first paint: the first screen's covers are asked for a
  // frame sooner, and a grid of thousands does not wait for the effects of every card to run first.
  useLayoutEffect(() => {
    const el = box.current;
    if (!path || !el) return;
    let live = true;
    let cancel = () => {};
    const stop = whenNear(el, el.closest(SCROLLER), (onScreen) => {
      const req = requestArt(path, onScreen);
      cancel = req.cancel;
      req.result.then(
        async (url) => {
          if (!live || !url) return;
          await decoded(url);
          if (live) setArt({ path, url });
        },
        () => {},
      );
    });
    return () => {
      live = false;
      stop();
      cancel();
    };
  }, [path]);

  if (art && path && art.path === path) {
    return (
      <img
        ref={(el) => void (box.current = el)}
        className={className}
        src={art.url}
        alt={alt}
        decoding="async"
        draggable={false}
      />
    );
  }
  return (
    <div
      ref={(el) => void (box.current = el)}
      className={["tb-art-fallback", className].filter(Boolean).join(" ")}
      role="img"
      aria-label={alt}
    />
  );
}
