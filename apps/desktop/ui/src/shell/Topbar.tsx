import { SearchIcon } from "../components/icons";
import { isMac } from "./keyboard";
import type { Navigate } from "./navigation";

interface Props {
  title: string;
  onOpenSearch: () => void;
  navigate: Navigate;
}

export function Topbar({ title, onOpenSearch, navigate }: Props) {
  const mac = isMac();
  return (
    <header className="tb-topbar">
      <h1 className="tb-topbar-title">{title}</h1>
      <div className="tb-topbar-right">
        <button
          type="button"
          className="tb-topbar-search-trigger"
          title="Search your library (⌘F)"
          onClick={onOpenSearch}
        >
          <SearchIcon size={15} />
          <span className="tb-topbar-search-placeholder">Search your library</span>
          <span className="tb-topbar-search-kbd">{mac ? "⌘F" : "Ctrl+F"}</span>
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-soulseek-jump"
          title="Open the Soulseek section"
          onClick={() => navigate({ name: "soulseek" })}
        >
          <SearchIcon size={15} />
          Soulseek
        </button>
      </div>
    </header>
  );
}
