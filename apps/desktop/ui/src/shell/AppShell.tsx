import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ViewBoundary } from "../components/ViewBoundary";
import { Onboarding } from "../features/core/Onboarding";
import { SearchPopup } from "../features/library/SearchPopup";
import { PlayerBar } from "../features/player/PlayerBar";
import { QueuePanel } from "../features/player/QueuePanel";
import { handleShortcut, scrollKey } from "./keyboard";
import { NAVIGATE_EVENT, type Route } from "./navigation";
import { renderRoute, routeTitle } from "./routes";
import { Sidebar } from "./Sidebar";
import { useLibrary } from "./state/library";
import { usePlayerState } from "./state/player";
import { Topbar } from "./Topbar";

export function AppShell() {
  const { config, ready } = useLibrary();
  const { toggle, next, previous } = usePlayerState();
  const [route, setRoute] = useState<Route>({ name: "home" });
  const [queueOpen, setQueueOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const offsets = useRef(new Map<string, number>());
  const current = useRef(route);
  current.current = route;

  const navigate = useCallback((to: Route) => {
    const el = scroller.current;
    if (el) offsets.current.set(current.current.name, el.scrollTop);
    setRoute(to);
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = offsets.current.get(route.name) ?? 0;
  }, [route]);

  // The keys listen from the first moment, also while the settings are still being read.
  const player = useRef({ toggle, next, previous });
  player.current = { toggle, next, previous };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const acted = handleShortcut(e, {
        openSoulseek: () => navigate({ name: "soulseek" }),
        openSearch: () => setSearchOpen(true),
        toggle: () => void player.current.toggle(),
        next: () => void player.current.next(),
        previous: () => void player.current.previous(),
      });
      if (!acted) scrollKey(e, scroller.current);
    };
    const onNavigate = (e: Event) => {
      const detail = (e as CustomEvent<Route | null | undefined>).detail;
      if (detail && typeof detail === "object" && typeof detail.name === "string") navigate(detail);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(NAVIGATE_EVENT, onNavigate);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(NAVIGATE_EVENT, onNavigate);
    };
  }, [navigate]);

  if (!ready) return <div className="tb-boot">Loading…</div>;
  if (config && config.music_folders.length === 0) return <Onboarding />;

  return (
    <div
      className="tb-shell"
      data-route={route.name}
      data-search-open={searchOpen ? "true" : "false"}
      data-queue-open={queueOpen ? "true" : "false"}
    >
      <div className="tb-main">
        <Sidebar route={route} onNavigate={navigate} />
        <div className="tb-content">
          <Topbar title={routeTitle(route)} onOpenSearch={() => setSearchOpen(true)} navigate={navigate} />
          <div className="tb-content-scroll" ref={scroller}>
            <ViewBoundary name={`${routeTitle(route)} page`} resetKey={JSON.stringify(route)}>
              {renderRoute(route, navigate)}
            </ViewBoundary>
          </div>
        </div>
      </div>
      <PlayerBar onOpenQueue={() => setQueueOpen(true)} navigate={navigate} />
      <QueuePanel open={queueOpen} onClose={() => setQueueOpen(false)} />
      <SearchPopup open={searchOpen} onClose={() => setSearchOpen(false)} navigate={navigate} />
    </div>
  );
}
