// The settings page's Soulseek card (account, connection, daemon updates, automatic organising, transfer
// limits, download and shared folders) and Privacy card (what peers see, local traces, a low-profile set
// of limits).
import { useEffect, useRef, useState } from "react";
import { CredentialRow } from "../../components/CredentialRow";
import { errorText } from "../../components/errorText";
import { FolderList } from "../../components/FolderList";
import { PlusIcon } from "../../components/icons";
import { DEFAULT_ORGANIZE_PATTERN } from "../../components/organizePattern";
import { api, openDialog, openUrl, toast, type PrivacyReport, type SlskdUpdateInfo } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";
import { SIGNUP_SITE, SIGNUP_URL, useSlsk } from "../../shell/state/slsk";
import { StatusPill } from "./common";

/** A speed limit in KB/s as shown beside its slider: KB/s below 1000, else MB/s to one decimal. */
export function formatLimit(kbps: number): string {
  if (kbps < 1000) return `${kbps} KB/s`;
  return `${Math.round(kbps / 100) / 10} MB/s`;
}

/** The public-address lookup service the address check asks. */
export const IP_LOOKUP_HOST = "api.ipify.org";

type Limits = [number, number, number, number];

const s = (n: number) => (n === 1 ? "" : "s");

function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

export function SoulseekSettingsCard() {
  const { config, refreshConfig, pickFolders } = useLibrary();
  const { status, connectHint, setup, stop, setCredentials, setShareFolders } = useSlsk();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [update, setUpdate] = useState<SlskdUpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [draft, setDraft] = useState<Limits | null>(null);
  const live = useLive();
  const soulseek = config?.soulseek;

  const check = async () => {
    setChecking(true);
    try {
      const info = await api.slskdUpdateCheck();
      if (live.current) setUpdate(info);
    } catch {
      if (live.current) setUpdate(null);
    } finally {
      if (live.current) setChecking(false);
    }
  };
  useEffect(() => void check(), []);

  // The draft takes the saved limits whenever the settings are read again.
  useEffect(() => {
    if (soulseek)
      setDraft([
        soulseek.upload_slots,
        soulseek.download_slots,
        soulseek.upload_speed_limit_kbps,
        soulseek.download_speed_limit_kbps,
      ]);
  }, [soulseek]);

  const connect = async () => {
    setConnecting(true);
    await setup();
    if (live.current) setConnecting(false);
  };

  const saveAndConnect = async () => {
    setConnecting(true);
    await setCredentials(username.trim(), password);
    await setup();
    if (!live.current) return;
    setConnecting(false);
    setPassword("");
  };

  const install = async () => {
    setInstalling(true);
    try {
      const version = await api.slskdUpdateInstall();
      toast(`slskd v${version} installed — the connection restarts`, "success");
      await check();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      if (live.current) setInstalling(false);
    }
  };

  const setAutoOrganize = async (on: boolean) => {
    try {
      // The pattern as stored now (another tab may have saved one since this page read the settings).
      const stored = await api.getConfig().catch(() => config);
      await api.setOrganizeConfig(stored?.organize?.pattern || DEFAULT_ORGANIZE_PATTERN, on);
      await refreshConfig();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const applyLimits = async () => {
    if (!draft) return;
    try {
      await api.setSoulseekLimits(...draft);
      toast("Limits applied — the connection restarts to pick them up", "success");
      await refreshConfig();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const changeDownloadDir = async () => {
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: "Download folder" });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path !== "string" || path === "" || !config) return;
      await api.setDownloadDirs(path, config.incomplete_dir);
      toast("Download folder updated — the connection restarts to pick it up", "success");
      await refreshConfig();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const shares = soulseek?.share_folders ?? [];
  const removeShare = async (path: string) => {
    await setShareFolders(shares.filter((f) => f !== path));
    await refreshConfig();
  };
  const addShares = async () => {
    const chosen = await pickFolders("Choose folders to share");
    if (chosen.length === 0) return;
    await setShareFolders([...shares, ...chosen.filter((c) => !shares.includes(c))]);
    await refreshConfig();
  };

  const slider = (i: 0 | 1 | 2 | 3, label: string, min: number, max: number, step: number, speed: boolean) =>
    draft && (
      <label className="tb-limit">
        <span className="tb-settings-label">{label}</span>
        <input
          type="range"
          className="tb-range"
          aria-label={label}
          min={min}
          max={max}
          step={step}
          value={draft[i]}
          style={{ ["--tb-range-fill" as string]: `${((draft[i] - min) / (max - min)) * 100}%` }}
          onChange={(e) => {
            const next = [...draft] as Limits;
            next[i] = Number(e.target.value);
            setDraft(next);
          }}
        />
        <span className="tb-settings-value">{speed ? formatLimit(draft[i]) : draft[i]}</span>
      </label>
    );

  // The daemon names its build with a fourth number ("0.26.0.0") that its release tag ("0.26.0") lacks:
  // with both known, the backend's comparison decides, not the texts.
  const versionNote = (u: SlskdUpdateInfo | null) => {
    if (!u?.latest) return "";
    const newer = u.installed ? u.update_available : u.latest !== u.installed;
    return newer ? ` → v${u.latest} available` : " (up to date)";
  };
  return (
    <>
      <p className="tb-lastfm-callout">
        <strong>New to Soulseek?</strong> Soulseek is a peer-to-peer music network — not a streaming service. Getting an
        account takes about 30 seconds and asks for <strong>no email, no phone number, nothing personal</strong> — just
        a username and a password. The official way is to install the Soulseek app once on any computer, register there,
        and then use the same username and password here:{" "}
        <button
          type="button"
          className="tb-link"
          onClick={() => void openUrl(SIGNUP_URL).catch(() => toast(`Open ${SIGNUP_URL} in your browser`, "info"))}
        >
          {SIGNUP_SITE}
        </button>{" "}
        (download the official SoulseekQt app there, register, done). Then enter the same username and password below
        and hit Connect.
      </p>
      {connectHint && <div className="tb-connect-hint">{connectHint}</div>}
      <div className="tb-settings-row tb-slsk-status-row">
        <StatusPill status={status} />
        {status.version && <span className="tb-settings-value">slskd {status.version}</span>}
        {status.state && !status.logged_in && (
          <span className="tb-slsk-state" title={status.state}>
            {status.state}
          </span>
        )}
        <span className="tb-spacer" />
        {status.running ? (
          <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void stop()}>
            Disconnect
          </button>
        ) : (
          <button type="button" className="tb-btn tb-btn-primary" disabled={connecting} onClick={() => void connect()}>
            {connecting ? "Connecting…" : "Connect"}
          </button>
        )}
      </div>
      <CredentialRow
        name={{ label: "Soulseek username", value: username, onChange: setUsername }}
        secret={{ label: "Soulseek password", value: password, onChange: setPassword }}
        button={{
          label: connecting ? "Connecting…" : "Save & Connect",
          primary: true,
          disabled: username.trim() === "" || password === "" || connecting,
          onClick: () => void saveAndConnect(),
        }}
      />
      <p className="tb-settings-hint">
        Your credentials stay on this machine: the password lives in the system keyring and goes only to the local slskd
        daemon, which is downloaded and managed automatically.
      </p>
      <div className="tb-settings-row tb-slskd-version">
        <span>
          slskd v{update?.installed ?? "…"}
          {versionNote(update)}
        </span>
        {update?.update_available ? (
          <button
            type="button"
            className="tb-btn tb-btn-primary tb-btn-sm"
            disabled={installing}
            onClick={() => void install()}
          >
            {installing ? "Updating…" : "Update slskd"}
          </button>
        ) : (
          <button
            type="button"
            className="tb-btn tb-btn-ghost tb-btn-sm"
            disabled={installing || checking}
            onClick={() => void check()}
          >
            {checking ? "Checking…" : "Check for updates"}
          </button>
        )}
      </div>
      <label className="tb-check">
        <input
          type="checkbox"
          checked={config?.organize.auto_organize_downloads ?? false}
          onChange={(e) => void setAutoOrganize(e.target.checked)}
        />{" "}
        Auto-organize downloads
      </label>
      <p className="tb-settings-hint">
        Move completed Soulseek downloads into your library folder structure using the Organize pattern.
      </p>
      <div className="tb-settings-subhead">Transfer limits</div>
      {draft && (
        <>
          <div className="tb-limits-grid">
            {slider(0, "Upload slots", 1, 10, 1, false)}
            {slider(1, "Download slots", 1, 10, 1, false)}
            {slider(2, "Upload limit", 10, 10000, 10, true)}
            {slider(3, "Download limit", 10, 10000, 10, true)}
          </div>
          <div className="tb-settings-actions">
            <button type="button" className="tb-btn tb-btn-primary tb-btn-sm" onClick={() => void applyLimits()}>
              Apply limits
            </button>
          </div>
        </>
      )}
      <div className="tb-settings-subhead">Download folder</div>
      <div className="tb-settings-row">
        <span className="tb-folder-path" title={config?.download_dir ?? "…"}>
          {config?.download_dir ?? "…"}
        </span>
        <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void changeDownloadDir()}>
          Change…
        </button>
      </div>
      <div className="tb-settings-subhead">Shared folders</div>
      {shares.length === 0 ? (
        <p className="tb-settings-hint">Nothing shared — other users can't browse your files.</p>
      ) : (
        <FolderList folders={shares} removeLabel={(f) => `Stop sharing ${f}`} onRemove={(f) => void removeShare(f)} />
      )}
      <div className="tb-settings-actions">
        <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void addShares()}>
          <PlusIcon size={14} /> Add share folder
        </button>
      </div>
      <p className="tb-slsk-notice">
        Respect copyright: only search for and download content you have the right to obtain. Folders you share are
        visible to the entire Soulseek network.
      </p>
    </>
  );
}

export function PrivacyCard() {
  const { config, refreshConfig } = useLibrary();
  const [report, setReport] = useState<PrivacyReport | null>(null);
  const [ip, setIp] = useState<string | null>(null);
  const [ipChecking, setIpChecking] = useState(false);
  const [vpn, setVpn] = useState<string[]>([]);
  const live = useLive();
  const soulseek = config?.soulseek;
  const paused = soulseek?.sharing_paused ?? false;
  const keepHistory = soulseek?.keep_chat_history ?? true;
  const shareCount = soulseek?.share_folders.length ?? 0;

  const readReport = () =>
    api.privacyCheck().then(
      (r) => live.current && setReport(r),
      () => live.current && setReport(null),
    );
  useEffect(() => void readReport(), []);

  const setPrivacy = async (sharingPaused: boolean, keep: boolean, done?: string) => {
    try {
      await api.setPrivacy(sharingPaused, keep);
      if (done) toast(done, "success");
      await readReport();
      await refreshConfig();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const checkIp = async () => {
    setIpChecking(true);
    try {
      const address = await api.privacyIpCheck();
      if (live.current) setIp(address);
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      if (live.current) setIpChecking(false);
    }
  };

  const detectVpn = async () => {
    try {
      const names = await api.privacyVpnCheck();
      if (live.current) setVpn(names);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const purge = async (call: () => Promise<number | null>, text: (n: number) => string) => {
    try {
      toast(text((await call()) ?? 0), "success");
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const lowProfile = async () => {
    try {
      await api.setSoulseekLimits(1, 2, 100, 1000);
      toast("Low-profile limits applied", "success");
      await refreshConfig();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  return (
    <>
      <p className="tb-settings-hint">
        Soulseek is peer-to-peer: when you share or download, other users connect straight to this machine and can see
        its IP address. These controls decide what you expose.
      </p>
      <label className="tb-check">
        <input
          type="checkbox"
          checked={paused}
          onChange={(e) =>
            void setPrivacy(
              e.target.checked,
              keepHistory,
              e.target.checked
                ? "Sharing paused — your folders are hidden from the network"
                : "Sharing resumed — your folders are visible again",
            )
          }
        />{" "}
        Pause sharing
      </label>
      <p className="tb-settings-hint">
        Hide your {shareCount} shared folder{s(shareCount)} from the network. Your folder list is kept so one click
        brings them back.
      </p>
      <label className="tb-check">
        <input type="checkbox" checked={keepHistory} onChange={(e) => void setPrivacy(paused, e.target.checked)} /> Keep
        chat history
      </label>
      <p className="tb-settings-hint">
        When off, messages still show live but nothing is written to this machine's database.
      </p>
      <div className="tb-privacy-check">
        <div className="tb-settings-subhead">What peers can see</div>
        <dl className="tb-about-grid tb-privacy-grid">
          <dt>Username</dt>
          <dd>{report?.username ?? "—"}</dd>
          <dt>Listening port</dt>
          <dd>{report?.listen_port ?? "—"}</dd>
          <dt>Public IP</dt>
          <dd>
            <span className="tb-privacy-ip">{ip ?? "not checked"}</span>
            <button
              type="button"
              className="tb-btn tb-btn-ghost tb-btn-sm"
              disabled={ipChecking}
              onClick={() => void checkIp()}
            >
              {ipChecking ? "Checking…" : ip === null ? "Check now" : "Re-check"}
            </button>
          </dd>
          <dt>VPN interfaces</dt>
          <dd>
            <span>{vpn.length > 0 ? vpn.join(", ") : "none detected"}</span>
            <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void detectVpn()}>
              Detect
            </button>
          </dd>
        </dl>
        <p className="tb-settings-hint">
          Your IP is visible to every peer you connect with — that's how Soulseek works. For real IP masking, run a VPN
          system-wide (Mullvad, ProtonVPN, WireGuard) before connecting; Soulseek traffic then flows through it. The
          check above only fetches your public IP when you press the button, from {IP_LOOKUP_HOST}.
        </p>
      </div>
      <div className="tb-settings-subhead">Local traces on this machine</div>
      <div className="tb-settings-actions">
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          onClick={() => void purge(api.purgeChatHistory, (n) => `${n} chat message${s(n)} deleted`)}
        >
          Clear chat history
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          onClick={() => void purge(api.purgeTransferHistory, (n) => `${n} transfer row${s(n)} deleted`)}
        >
          Clear transfer history
        </button>
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          onClick={() => void purge(api.searchClearHistory, () => "Search history cleared")}
        >
          Clear search history
        </button>
      </div>
      <div className="tb-settings-subhead">Low-profile preset</div>
      <div className="tb-settings-actions">
        <button
          type="button"
          className="tb-btn tb-btn-ghost tb-btn-sm"
          title="1 upload slot at 100 KB/s — enough to stay in the community's good books without standing out"
          onClick={() => void lowProfile()}
        >
          Apply low-profile limits
        </button>
      </div>
    </>
  );
}
