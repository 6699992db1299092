import { useEffect, useState } from "react";
import logo from "../assets/logo.png";
import { readArtCached } from "../shell/bridge";

interface Props {
  path: string | null | undefined;
  alt: string;
  className?: string;
}

/** The album or track picture; the logo fallback until a picture for the current path arrives. */
export function AlbumArt({ path, alt, className }: Props) {
  // The picture is kept with the path it belongs to, so a late answer for an older path never shows.
  const [art, setArt] = useState<{ path: string; url: string } | null>(null);
  useEffect(() => {
    if (!path) return;
    let live = true;
    readArtCached(path).then(
      (url) => {
        if (live && url) setArt({ path, url });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [path]);

  if (art && path && art.path === path) {
    return <img className={className} src={art.url} alt={alt} draggable={false} />;
  }
  return (
    <div className={["tb-art-fallback", className].filter(Boolean).join(" ")} role="img" aria-label={alt}>
      <img className="tb-art-fallback-emblem" src={logo} alt="" draggable={false} />
    </div>
  );
}
