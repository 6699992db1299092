import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installTipEdges } from "./components/tipEdges";
import { inWindow, installEventReceiver, serveToken } from "./shell/bridge";
import { noteNoToken } from "./shell/bridge/connection";
import { AppRoot } from "./shell/AppRoot";
import "./styles/fonts.css";
import "./styles/app.css";

// Inside a frame the page does nothing: a page of another origin could lay it, signed in through this
// tab's stored token, under a decoy. (Every answer also forbids framing; this holds where that is ignored.)
if (window.top === window.self) {
  // Take the serve-mode token from the address before anything can change it.
  if (!serveToken() && !inWindow()) noteNoToken();
  else installEventReceiver();
  installTipEdges();

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
