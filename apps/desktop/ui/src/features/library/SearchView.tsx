// The library search page: albums, artists and tracks matching the route's text in the advanced query
// language, asked 150 ms after the text last changed.
import { useEffect, useState } from "react";
import { AlbumCard } from "../../components/AlbumCard";
import { TrackList } from "../../components/TrackList";
import { rememberTracks } from "../../components/trackCache";
import { plural } from "../../components/format";
import { api, type Track } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { usePlayerState } from "../../shell/state/player";
import { albumsOf, artistsOf } from "./searchRows";

const WAIT_MS = 150;
// Results come 100 at a time; "Load more" asks for the next hundred.
export const SEARCH_PAGE = 100;

export function SearchView({ query, navigate }: { query: string; navigate: Navigate }) {
  const player = usePlayerState();
  const [results, setResults] = useState<Track[]>([]);
  const [total, setTotal] = useState<number | null>(null);
  const [pages, setPages] = useState(1);
  const [help, setHelp] = useState(false);
  const q = query.trim();

  // A new text starts again at the first page.
  useEffect(() => setPages(1), [q]);

  useEffect(() => {
    if (q.length < 2) {
      setResults([]);
      setTotal(null);
      return;
    }
    let live = true;
    const timer = setTimeout(
      () => {
        api.searchAdvanced(q, pages * SEARCH_PAGE).then(
          (r) => {
            if (!live) return;
            rememberTracks(r);
            setResults(r);
          },
          () => {},
        );
        api.searchAdvancedCount(q).then(
          (n) => live && setTotal(n),
          () => live && setTotal(null),
        );
      },
      pages > 1 ? 0 : WAIT_MS,
    );
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q, pages]);

  if (q.length < 2) {
    return (
      <div className="tb-view">
        <div className="tb-track-empty">
          Type at least two characters to search your library.{" "}
          <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => setHelp((h) => !h)}>
            Search syntax
          </button>
          {help && (
            <div className="tb-search-hint">
              Advanced: artist:"miles davis" · year:1960..1970 · genre:jazz · rating:&gt;=4 · loved:true ·
              last_played:30d · format:flac
            </div>
          )}
        </div>
      </div>
    );
  }
  if (results.length === 0) {
    return (
      <div className="tb-view">
        <div className="tb-track-empty">No results for “{q}”.</div>
      </div>
    );
  }

  const albums = albumsOf(results);
  const artists = artistsOf(results);
  const ids = results.map((t) => t.id);
  return (
    <div className="tb-view tb-search-view">
      {albums.length > 0 && (
        <section className="tb-home-section">
          <h3 className="tb-section-title">Albums</h3>
          <div className="tb-grid">
            {albums.map((t) => (
              <AlbumCard
                key={t.id}
                album={{
                  id: t.id,
                  title: t.album ?? "Unknown album",
                  artist: t.album_artist ?? t.artist,
                  year: t.year,
                  art_path: t.art_path,
                  track_count: 0,
                  duration_ms: 0,
                  is_compilation: false,
                  distinct_artists: 1,
                }}
                onOpen={() => navigate({ name: "albums" })}
              />
            ))}
          </div>
        </section>
      )}
      {artists.length > 0 && (
        <section className="tb-home-section">
          <h3 className="tb-section-title">Artists</h3>
          <div className="tb-scroll-row">
            {artists.map((name) => (
              <button key={name} type="button" className="tb-artist-chip" onClick={() => navigate({ name: "artists" })}>
                {name}
              </button>
            ))}
          </div>
        </section>
      )}
      <section className="tb-home-section">
        <h3 className="tb-section-title">Tracks</h3>
        <p className="tb-settings-hint tb-search-count">
          {plural(Math.max(total ?? 0, results.length), "track")} match
          {(total ?? 0) > results.length ? ` · ${results.length} shown` : ""}
        </p>
        <TrackList
          tracks={results}
          currentTrackId={player.currentTrack?.id ?? null}
          showAlbum
          onPlay={(i) => void player.playQueue(ids, i)}
        />
        {(total ?? 0) > results.length && results.length >= pages * SEARCH_PAGE && (
          <div className="tb-load-more">
            <button type="button" className="tb-btn tb-btn-ghost" onClick={() => setPages((n) => n + 1)}>
              Load more ({results.length} of {total} shown)
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
