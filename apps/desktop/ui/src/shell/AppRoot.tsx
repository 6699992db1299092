import { AppShell } from "./AppShell";
import { ToastHost } from "./bridge";
import { LibraryProvider } from "./state/library";
import { PlayerProvider } from "./state/player";

// The root of the page. The Soulseek and chat providers join between PlayerProvider and AppShell with
// the Soulseek interface.
export function AppRoot() {
  return (
    <ToastHost>
      <LibraryProvider>
        <PlayerProvider>
          <AppShell />
        </PlayerProvider>
      </LibraryProvider>
    </ToastHost>
  );
}
