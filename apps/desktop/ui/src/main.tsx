import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import logo from "./assets/logo.png";
import "./styles/app.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <img src={logo} alt="Tambrel" width={64} height={64} />
  </StrictMode>,
);
