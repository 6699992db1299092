import { useState } from "react";
import logo from "../../assets/logo.png";
import { ScanProgressBlock } from "../../components/ScanProgress";
import { useLibrary } from "../../shell/state/library";

// The first-run screen: choosing the music folder. The optional Soulseek step joins it with the Soulseek
// interface.
export function Onboarding() {
  const { addFolders, scan } = useLibrary();
  const [choosing, setChoosing] = useState(false);
  const busy = choosing || scan.active;
  const choose = async () => {
    setChoosing(true);
    try {
      await addFolders(true);
    } finally {
      setChoosing(false);
    }
  };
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
      </div>
    </div>
  );
}
