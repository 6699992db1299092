import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installEventReceiver, serveToken } from "./shell/bridge";
import { AppRoot } from "./shell/AppRoot";
import "./styles/fonts.css";
import "./styles/app.css";

serveToken(); // take the serve-mode token from the address before anything can change it
installEventReceiver();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
