// The settings page: one column of cards. The cards of other areas (sound, Last.fm, the library's file
// tools, the organiser) come in through `parts`, which the route table fills, so that each area keeps its
// own calls; this page holds the frame, the music folders, the organiser pattern, playback and About.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ModalFrame } from "../../components/dialogs";
import { FolderList } from "../../components/FolderList";
import { PlusIcon } from "../../components/icons";
import { DEFAULT_ORGANIZE_PATTERN as DEFAULT_PATTERN } from "../../components/organizePattern";
import { ScanProgressBlock } from "../../components/ScanProgress";
import { api, toast } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { usePlayerState } from "../../shell/state/player";
import { useSlsk } from "../../shell/state/slsk";

export interface SettingsParts {
  sound?: ReactNode;
  lastfm?: ReactNode;
  libraryTools?: ReactNode;
  organizeDialog?: (onClose: () => void) => ReactNode;
  /** The Soulseek and Privacy cards, between Last.fm and About. */
  soulseek?: ReactNode;
  privacy?: ReactNode;
}

function Card({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  return (
    <section className={className ? `tb-settings-card ${className}` : "tb-settings-card"}>
      <h3 className="tb-section-title">{title}</h3>
      {children}
    </section>
  );
}

export function SettingsView({ parts = {} }: { parts?: SettingsParts }) {
  const { folders, scan, addFolders, removeFolder, scanLibrary, config, refreshConfig, version } = useLibrary();
  const { volume, setVolume } = usePlayerState();
  const [organizeOpen, setOrganizeOpen] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const savedPattern = config?.organize.pattern ?? "";
  const [pattern, setPattern] = useState(savedPattern || DEFAULT_PATTERN);
  const [appVersion, setAppVersion] = useState("");
  const live = useRef(true);

  // The field follows the saved pattern whenever that changes to a text that is not empty.
  useEffect(() => {
    if (savedPattern) setPattern(savedPattern);
  }, [savedPattern]);

  useEffect(() => {
    live.current = true;
    api.getAppVersion().then(
      (v) => {
        if (live.current) setAppVersion(v);
      },
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  async function savePattern() {
    try {
      // The other half of the section as stored now, not as this page last read it: another tab may have
      // changed it since.
      const stored = await api.getConfig().catch(() => config);
      await api.setOrganizeConfig(pattern, stored?.organize?.auto_organize_downloads ?? false);
      toast("Pattern saved", "success");
      await refreshConfig();
    } catch (e) {
      toast(String(e), "error");
    }
  }

  const { status: slsk } = useSlsk();

  return (
    <div className="tb-view tb-settings">
      <Card title="Music folders">
        {folders.length === 0 ? (
          <p className="tb-settings-hint">No folders yet — add your music to get started.</p>
        ) : (
          <FolderList folders={folders} removeLabel={(f) => `Remove ${f}`} onRemove={(f) => setRemoving(f)} />
        )}
        <div className="tb-settings-actions">
          <button type="button" className="tb-btn tb-btn-primary" onClick={() => void addFolders(true)}>
            <PlusIcon size={14} /> Add folder
          </button>
          <button
            type="button"
            className="tb-btn tb-btn-ghost"
            disabled={folders.length === 0 || scan.active}
            onClick={() => void scanLibrary()}
          >
            {scan.active ? "Scanning…" : "Rescan library"}
          </button>
        </div>
        {scan.active && <ScanProgressBlock scan={scan} />}
      </Card>
      {removing !== null && (
        <RemoveFolderDialog
          folder={removing}
          onClose={() => setRemoving(null)}
          onRemove={(dropTracks) => {
            setRemoving(null);
            void removeFolder(removing, dropTracks);
          }}
        />
      )}

      <Card title="Library">
        <div className="tb-settings-actions">
          <button type="button" className="tb-btn tb-btn-ghost" onClick={() => setOrganizeOpen(true)}>
            Organize files…
          </button>
          {parts.libraryTools}
        </div>
        <div className="tb-settings-row">
          <span className="tb-settings-label">Organize pattern</span>
          <input
            className="tb-input tb-settings-pattern"
            aria-label="Organize pattern"
            placeholder={DEFAULT_PATTERN}
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
          />
          <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void savePattern()}>
            Save pattern
          </button>
        </div>
        <p className="tb-settings-hint">
          Rename and move files into an “Artist/Album/01 - Title” structure, with a preview before anything changes.
          Import playlists from M3U files or a whole iTunes/Music library XML.
        </p>
      </Card>
      {organizeOpen && parts.organizeDialog?.(() => setOrganizeOpen(false))}

      <Card title="Sound">{parts.sound}</Card>

      <Card title="Playback">
        <div className="tb-settings-row">
          <span className="tb-settings-label">Volume</span>
          <input
            type="range"
            className="tb-range"
            min={0}
            max={100}
            step={1}
            aria-label="Default volume"
            value={Math.round(volume * 100)}
            style={{ ["--tb-range-fill" as string]: `${Math.round(volume * 100)}%` }}
            onChange={(e) => void setVolume(Number(e.target.value) / 100)}
          />
          <span className="tb-settings-value">{Math.round(volume * 100)}%</span>
        </div>
        <p className="tb-settings-hint">The player bar volume also updates here, and vice versa.</p>
      </Card>

      <Card title="Last.fm" className="tb-lastfm">
        {parts.lastfm}
      </Card>

      {parts.soulseek && (
        <Card title="Soulseek" className="tb-slsk-settings">
          {parts.soulseek}
        </Card>
      )}
      {parts.privacy && (
        <Card title="Privacy" className="tb-privacy">
          {parts.privacy}
        </Card>
      )}

      <Card title="About" className="tb-about">
        <dl className="tb-about-grid">
          <dt>App version</dt>
          <dd>
            v{appVersion || "—"} · library rev {version}
          </dd>
          <dt>slskd</dt>
          <dd>
            {slsk?.version ? `v${slsk.version}` : "not running"}
            {slsk?.logged_in ? " · connected" : ""}
          </dd>
          <dt>Soulseek account</dt>
          <dd>{slsk?.logged_in ? (slsk.username ?? "—") : "offline"}</dd>
        </dl>
        <p className="tb-settings-hint">
          Tambrel — a local-first music player with Soulseek built in. Your library database lives in the app data
          directory; back it up from the Library card above.
        </p>
      </Card>
    </div>
  );
}

// Asked before a music folder goes: whether its tracks leave the library with it. Kept, they stay listed
// (a missing file shows in Library health); their files stay on disk either way.
function RemoveFolderDialog({
  folder,
  onClose,
  onRemove,
}: {
  folder: string;
  onClose: () => void;
  onRemove: (dropTracks: boolean) => void;
}) {
  return (
    <ModalFrame
      className="tb-remove-folder-dialog"
      label="Remove music folder"
      title="Remove this music folder?"
      onClose={onClose}
    >
      <p className="tb-settings-hint">
        <bdi>{folder}</bdi> will no longer be scanned. Take its tracks out of the library too? Their files stay on disk
        either way.
      </p>
      <div className="tb-dialog-actions">
        <button type="button" className="tb-btn tb-btn-ghost" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="tb-btn tb-btn-ghost" onClick={() => onRemove(false)}>
          Keep its tracks
        </button>
        <button type="button" className="tb-btn tb-btn-primary" onClick={() => onRemove(true)}>
          Remove its tracks too
        </button>
      </div>
    </ModalFrame>
  );
}
