import { useEffect, useState } from "react";
import logo from "../assets/logo.png";
import { api, ToastHost } from "./bridge";
import { EventProbe, probedEvent } from "./EventProbe";

// The root of the page. Until the application shell is built on it, it shows who is running: the logo and
// the backend's version, read through the bridge.
function Welcome() {
  const [version, setVersion] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.getAppVersion<string>().then(
      (v) => live && setVersion(v),
      (e) => live && setFailure(String(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <main className="tb-welcome">
      <img className="tb-welcome-logo" src={logo} alt="Tambrel" />
      <h1 className="tb-welcome-title">Tambrel</h1>
      <p className="tb-welcome-version" title="Tambrel version">
        {version !== null ? `v${version}` : "—"}
      </p>
      {failure !== null && <p className="tb-welcome-error">{failure}</p>}
    </main>
  );
}

export function AppRoot() {
  const probe = probedEvent();
  return (
    <ToastHost>
      <Welcome />
      {probe && <EventProbe event={probe} />}
    </ToastHost>
  );
}
