import { AppShell } from "./AppShell";
import { ToastHost } from "./bridge";
import { LibraryProvider } from "./state/library";
import { PlayerProvider } from "./state/player";
import { ChatProvider } from "./state/chat";
import { SlskProvider } from "./state/slsk";

// The root of the page: the toasts, then the providers from the library outwards to chat.
export function AppRoot() {
  return (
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
    </ToastHost>
  );
}
