// The Soulseek page: the connection's status with Connect, the connecting hints, the five tabs, and the
// menu that every tab opens on a user name.
import { useEffect, useState } from "react";
import { ViewBoundary } from "../../components/ViewBoundary";
import { EmptyState } from "../../components/EmptyState";
import { FolderIcon, SearchIcon, SendIcon } from "../../components/icons";
import { openUrl } from "../../shell/bridge";
import type { Navigate } from "../../shell/navigation";
import { useChat } from "../../shell/state/chat";
import { useLibrary } from "../../shell/state/library";
import { activeTransfers, SIGNUP_SITE, SIGNUP_URL, useSlsk } from "../../shell/state/slsk";
import { STARTING_NOTE, StatusPill, type OnUserMenu } from "./common";
import { BrowseUsersTab } from "./BrowseUsersTab";
import { SoulseekSearchTab } from "./SearchTab";
import { TransfersTab, UploadsTab } from "./TransfersTab";
import { WishlistTab } from "./WishlistTab";

type Tab = "search" | "transfers" | "uploads" | "browse" | "wishlist";

function UserMenu({
  menu,
  onClose,
  onChat,
  onBrowse,
  onFind,
}: {
  menu: { username: string; x: number; y: number };
  onClose: () => void;
  onChat: (u: string) => void;
  onBrowse: (u: string) => void;
  onFind: (u: string) => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const item = (label: string, icon: React.ReactNode, handler: (u: string) => void) => (
    <button
      type="button"
      role="menuitem"
      className="tb-menu-item"
      onClick={() => {
        handler(menu.username);
        onClose();
      }}
    >
      {icon} {label}
    </button>
  );
  return (
    <>
      <div className="tb-menu-backdrop" onClick={onClose} />
      <div className="tb-user-menu" role="menu" style={{ position: "fixed", left: menu.x, top: menu.y }}>
        <div className="tb-user-menu-title" title={menu.username}>
          {menu.username}
        </div>
        {item(`Chat with ${menu.username}`, <SendIcon size={13} />, onChat)}
        {item("Browse files", <FolderIcon size={13} />, onBrowse)}
        {item("Find on Soulseek", <SearchIcon size={13} />, onFind)}
      </div>
    </>
  );
}

export function SoulseekView({ navigate, initialQuery }: { navigate: Navigate; initialQuery?: string }) {
  const { status, connectHint, transfers, wishlist, setup } = useSlsk();
  const { config } = useLibrary();
  const { openPeer } = useChat();
  const [tab, setTab] = useState<Tab>("search");
  const [browseUser, setBrowseUser] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ username: string; x: number; y: number } | null>(null);

  const offline = !status.running;
  const active = activeTransfers(transfers).length;
  const watching = wishlist.filter((w) => w.enabled).length;
  const onUserMenu: OnUserMenu = (username, x, y) => setMenu({ username, x, y });

  const tabs: [Tab, string, number][] = [
    ["search", "Search", 0],
    ["transfers", "Downloads", active],
    ["uploads", "Uploads", 0],
    ["browse", "Browse users", 0],
    ["wishlist", "Wishlist", watching],
  ];

  const body = () => {
    const waits = tab === "search" || tab === "browse";
    if (offline && waits)
      return (
        <EmptyState
          icon={<SearchIcon size={40} />}
          title="Soulseek is offline"
          subtitle={`Soulseek is a free peer-to-peer music network. Create an account at ${SIGNUP_SITE}, enter it in Settings, and connect — the slskd daemon is fetched and managed automatically.`}
          actionLabel="Connect"
          onAction={() => void setup()}
        />
      );
    if (!status.logged_in && waits)
      return (
        <EmptyState
          icon={<SearchIcon size={40} />}
          title="Still connecting"
          subtitle={connectHint ?? "Waiting for the Soulseek server to accept the connection."}
          actionLabel={`Open ${SIGNUP_SITE}`}
          onAction={() => void openUrl(SIGNUP_URL).catch(() => {})}
        />
      );
    switch (tab) {
      case "search":
        return <SoulseekSearchTab navigate={navigate} initialQuery={initialQuery} onUserMenu={onUserMenu} />;
      case "transfers":
        return <TransfersTab onUserMenu={onUserMenu} />;
      case "uploads":
        return <UploadsTab navigate={navigate} onUserMenu={onUserMenu} />;
      case "wishlist":
        return <WishlistTab />;
      case "browse":
        return <BrowseUsersTab initialUser={browseUser} />;
    }
  };

  return (
    <div className="tb-view tb-slsk">
      <div className="tb-slsk-head">
        <div>
          <div className="tb-eyebrow">Soulseek</div>
          <h1 className="tb-slsk-title">Peer-to-peer music</h1>
        </div>
        <div className="tb-slsk-status">
          <StatusPill status={status} />
          {offline && (
            <button type="button" className="tb-btn tb-btn-primary" onClick={() => void setup()}>
              Connect
            </button>
          )}
        </div>
      </div>
      {connectHint !== null && <div className="tb-connect-hint">{connectHint}</div>}
      {offline && status.message && status.message !== STARTING_NOTE && (
        <div className="tb-connect-hint tb-slsk-offline-reason">{status.message}</div>
      )}
      {menu && (
        <UserMenu
          menu={menu}
          onClose={() => setMenu(null)}
          onChat={(u) => {
            void openPeer(u);
            navigate({ name: "chat" });
          }}
          onBrowse={(u) => {
            setBrowseUser(u);
            setTab("browse");
          }}
          onFind={(u) => navigate({ name: "soulseek", query: u })}
        />
      )}
      {config?.soulseek.sharing_paused && status.logged_in && (
        <div className="tb-connect-hint tb-privacy-hint">
          Sharing is paused — your folders are hidden from the network. Resume in Settings → Privacy.
        </div>
      )}
      <div className="tb-slsk-tabs">
        {tabs.map(([t, label, badge]) => (
          <button
            key={t}
            type="button"
            className={t === tab ? "tb-slsk-tab is-active" : "tb-slsk-tab"}
            onClick={() => setTab(t)}
          >
            {label}
            {badge > 0 && <span className="tb-slsk-tab-badge">{badge}</span>}
          </button>
        ))}
      </div>
      <ViewBoundary name={`${tabs.find(([t]) => t === tab)?.[1] ?? "Soulseek"} tab`} resetKey={tab}>
        {body()}
      </ViewBoundary>
    </div>
  );
}
