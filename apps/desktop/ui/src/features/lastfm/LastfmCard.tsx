// The Last.fm card of the settings page: the user's own API key and secret, the login (only the session
// key is kept, never the password) and the connection's status, read only by this card's own calls.
import { useEffect, useRef, useState } from "react";
import { CredentialRow } from "../../components/CredentialRow";
import { api, openUrl, toast, type LastfmStatus } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";

export const LASTFM_API_PAGE = "https://www.last.fm/api/account/create";
const LASTFM_API_SHORT = "last.fm/api";

export function LastfmCard() {
  const { config, refreshConfig } = useLibrary();
  // The key and secret fields take the settings' values when the card opens only; later reads never
  // overwrite what the user typed.
  const [apiKey, setApiKey] = useState(config?.lastfm.api_key ?? "");
  const [apiSecret, setApiSecret] = useState(config?.lastfm.api_secret ?? "");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState<LastfmStatus | null>(null);
  const live = useRef(true);

  const readStatus = () =>
    api.lastfmStatus().then(
      (s) => {
        if (live.current) setStatus(s);
      },
      () => {},
    );

  useEffect(() => {
    live.current = true;
    void readStatus();
    return () => {
      live.current = false;
    };
  }, []);

  async function saveKey() {
    try {
      await api.lastfmSetApiCredentials(apiKey.trim(), apiSecret.trim());
      await refreshConfig();
      toast("API credentials saved", "success");
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function connect() {
    try {
      await api.lastfmLogin(username.trim(), password);
    } catch (e) {
      // The backend points to the settings, which is where this card is: the fields are just above.
      toast(String(e).replace(/ in Settings first$/, " above and save it first"), "error");
      return;
    }
    if (live.current) setPassword("");
    await readStatus();
    toast("Connected to Last.fm", "success");
  }

  async function disconnect() {
    try {
      await api.lastfmLogout();
    } catch {
      return; // the status stays as it was
    }
    await readStatus();
    toast("Disconnected from Last.fm", "info");
  }

  const canSave = apiKey.trim() !== "" && apiSecret.trim() !== "";
  const canConnect = username.trim() !== "" && password !== "";

  return (
    <>
      <p className="tb-lastfm-callout">
        <strong>Scrobble your plays.</strong> Tambrel reports what you play to Last.fm (after 50% or 4 minutes, per
        their rules). You need an API account:{" "}
        <button type="button" className="tb-link" onClick={() => void openUrl(LASTFM_API_PAGE).catch(() => {})}>
          register at {LASTFM_API_SHORT}
        </button>{" "}
        and paste the key + secret below. Your password is never stored — only a session key.
      </p>
      <CredentialRow
        name={{ label: "API key", value: apiKey, onChange: setApiKey }}
        secret={{ label: "API secret", value: apiSecret, onChange: setApiSecret }}
        button={{ label: "Save key", disabled: !canSave, onClick: () => void saveKey() }}
      />
      <CredentialRow
        name={{ label: "Last.fm username", value: username, onChange: setUsername }}
        secret={{ label: "Last.fm password", value: password, onChange: setPassword }}
        button={{ label: "Connect", primary: true, disabled: !canConnect, onClick: () => void connect() }}
      />
      <div className="tb-settings-row tb-lastfm-status">
        {status?.connected ? (
          <>
            <span className="tb-slsk-pill tb-slsk-pill--on">Connected as {status.username ?? "unknown"}</span>
            <button type="button" className="tb-btn tb-btn-ghost tb-btn-sm" onClick={() => void disconnect()}>
              Disconnect
            </button>
          </>
        ) : (
          <span className="tb-slsk-pill tb-slsk-pill--off">
            {status?.configured ? "Not connected" : "Not configured"}
          </span>
        )}
      </div>
      <p className="tb-settings-hint">
        Scrobbles fire automatically while you listen; “now playing” is posted when a track starts.
      </p>
    </>
  );
}
