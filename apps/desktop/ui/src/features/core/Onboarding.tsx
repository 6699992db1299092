import { useState } from "react";
import logo from "../../assets/logo.png";
import { CredentialRow } from "../../components/CredentialRow";
import { ScanProgressBlock } from "../../components/ScanProgress";
import { useLibrary } from "../../shell/state/library";
import { SIGNUP_SITE, useSlsk } from "../../shell/state/slsk";

// The first-run screen: choosing the music folder, and, optionally, connecting Soulseek.
export function Onboarding() {
  const { addFolders, scan, folders } = useLibrary();
  const { status, setup, setCredentials } = useSlsk();
  const [choosing, setChoosing] = useState(false);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [connecting, setConnecting] = useState(false);
  const busy = choosing || scan.active;
  const choose = async () => {
    setChoosing(true);
    try {
      await addFolders(true);
    } finally {
      setChoosing(false);
    }
  };
  const connect = async () => {
    setConnecting(true);
    await setCredentials(username.trim(), password);
    await setup();
    setConnecting(false);
    setPassword("");
  };
  const step = (done: boolean, text: string) => <li className={done ? "is-done" : "is-pending"}>{text}</li>;
  return (
    <div className="tb-onboarding">
      <div className="tb-onboarding-card">
        <img className="tb-onboarding-logo" src={logo} alt="Tambrel" />
        <h1 className="tb-onboarding-title">Tambrel</h1>
        <p className="tb-onboarding-sub">
          Your music, beautifully organised. Local files, album art, playlists — plus Soulseek search, downloads and
          sharing built right in.
        </p>
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-onboarding-cta"
          disabled={busy}
          onClick={() => void choose()}
        >
          {busy ? "Scanning…" : "Choose your music folder"}
        </button>
        {scan.active && <ScanProgressBlock scan={scan} />}
        <div className="tb-onboarding-soulseek">
          <h2 className="tb-onboarding-step">What's next</h2>
          <ul className="tb-onboarding-checklist">
            {/* Done only once a folder is listed: before the first choice nothing has been added. */}
            {scan.active
              ? step(false, "Scanning your music folder…")
              : step(folders.length > 0, "Music folder added and scanned")}
            {status.logged_in
              ? step(true, `Soulseek connected as ${status.username ?? "you"}`)
              : step(false, "Soulseek connected (optional)")}
            {step(false, "Search the network, start a wishlist, or throw a listening party")}
          </ul>
          <h2 className="tb-onboarding-step">Step 2 (optional) — Soulseek</h2>
          <p className="tb-onboarding-step-hint">
            Connect the peer-to-peer network to search for and download music. You can skip this and set it up later in
            Settings.
          </p>
          {status.logged_in ? (
            <span className="tb-slsk-pill tb-slsk-pill--on">
              Connected as {status.username ?? "unknown"} — you're all set!
            </span>
          ) : (
            <>
              <CredentialRow
                className="tb-onboarding-creds"
                name={{ label: "Soulseek username", value: username, onChange: setUsername }}
                secret={{ label: "Soulseek password", value: password, onChange: setPassword }}
                button={{
                  label: connecting ? "Connecting…" : "Connect Soulseek",
                  primary: true,
                  disabled: username.trim() === "" || password === "" || connecting,
                  onClick: () => void connect(),
                }}
              />
              <p className="tb-onboarding-legal">
                Respect copyright: only search for and download content you have the right to obtain. Free accounts:{" "}
                {SIGNUP_SITE}.
              </p>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
