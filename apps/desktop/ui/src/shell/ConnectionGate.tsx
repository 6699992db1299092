// In serve mode, the page only while its program takes its token; otherwise one plain message and
// nothing else, since everything the page could show or do would fail.
import { useSyncExternalStore, type ReactNode } from "react";
import logo from "../assets/logo.png";
import { connectionState, onConnectionChange, type ConnectionState } from "./bridge/connection";

const OPEN_PRINTED = (
  <>
    Open the address that <code>tambrel --serve</code> printed when it started — the one that ends in{" "}
    <code>?token=…</code>.
  </>
);

const MESSAGES: Record<Exclude<ConnectionState, "ok">, { title: string; body: ReactNode }> = {
  "no-token": {
    title: "This page has no key to Tambrel",
    body: <>It was opened without the program's token, so Tambrel answers nothing here. {OPEN_PRINTED}</>,
  },
  refused: {
    title: "Tambrel refused this page's key",
    body: <>The token this page was opened with is not the program's. {OPEN_PRINTED}</>,
  },
  restarted: {
    title: "Tambrel restarted",
    body: <>The program was started again with a new token, so this page has lost it. {OPEN_PRINTED}</>,
  },
  lost: {
    title: "Lost the connection to Tambrel",
    body: (
      <>
        The program has stopped or cannot be reached. This page tries again every few seconds and comes back by itself
        when Tambrel runs again at this address.
      </>
    ),
  },
};

export function ConnectionGate({ children }: { children: ReactNode }) {
  const state = useSyncExternalStore(onConnectionChange, connectionState);
  if (state === "ok") return <>{children}</>;
  const m = MESSAGES[state];
  return (
    <div className="tb-onboarding tb-connection" role="alert" data-state={state}>
      <div className="tb-onboarding-card">
        <img className="tb-onboarding-logo" src={logo} alt="Tambrel" />
        <h1 className="tb-connection-title">{m.title}</h1>
        <p className="tb-onboarding-sub">{m.body}</p>
        {state === "lost" && <p className="tb-connection-retry">Trying again…</p>}
      </div>
    </div>
  );
}
