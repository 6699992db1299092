import { AppShell } from "./AppShell";
import { ConnectionGate } from "./ConnectionGate";
import { ToastHost } from "./bridge";
import { PageDialogHost } from "./PageDialog";
import { LibraryProvider } from "./state/library";
import { PlayerProvider } from "./state/player";
import { ChatProvider } from "./state/chat";
import { SlskProvider } from "./state/slsk";

// The root of the page, shown while the program takes its token (ConnectionGate): the toasts, then the providers from the library outwards to chat; beside them the
// page's own file dialogs, which serve mode shows in place of the native ones.
export function AppRoot() {
  return (
    <ConnectionGate>
      <ToastHost>
        <LibraryProvider>
          <PlayerProvider>
            <SlskProvider>
              <ChatProvider>
                <AppShell />
              </ChatProvider>
            </SlskProvider>
          </PlayerProvider>
        </LibraryProvider>
        <PageDialogHost />
      </ToastHost>
    </ConnectionGate>
  );
}
