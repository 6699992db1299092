// The Library card's file buttons: import an M3U playlist, import a whole iTunes/Music library XML, back
// the database up. Each goes through the native dialog; a dialog closed without a choice does nothing.
import { formatNumber, plural } from "../../components/format";
import { api, openDialog, saveDialog, toast } from "../../shell/bridge";
import { useLibrary } from "../../shell/state/library";

const onePath = (answer: string | string[] | null) => (Array.isArray(answer) ? (answer[0] ?? null) : answer);

export function LibraryFileTools() {
  const { refreshConfig, refreshAll } = useLibrary();

  async function importM3u() {
    try {
      const path = onePath(
        await openDialog({ title: "Import playlist", filters: [{ name: "Playlists", extensions: ["m3u", "m3u8"] }] }),
      );
      if (!path) return;
      const [, imported, skipped] = await api.importPlaylistM3u(path);
      await refreshConfig();
      await refreshAll();
      toast(`Imported playlist: ${plural(imported, "track")}, ${formatNumber(skipped)} skipped`, "success");
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function importItunes() {
    try {
      const path = onePath(
        await openDialog({
          title: "Import iTunes library",
          filters: [{ name: "iTunes Library", extensions: ["xml"] }],
        }),
      );
      if (!path) return;
      const [tracks, playlists, skipped] = await api.importItunesXml(path);
      await refreshAll();
      toast(
        `Imported ${plural(tracks, "track")}, ${plural(playlists, "playlist")} (${formatNumber(skipped)} skipped)`,
        "success",
      );
    } catch (e) {
      toast(String(e), "error");
    }
  }

  async function backup() {
    try {
      const dest = await saveDialog({ title: "Back up library", defaultPath: "tambrel-library.db" });
      if (!dest) return;
      await api.backupDatabase(dest);
      toast(`Backup saved to ${dest}`, "success");
    } catch (e) {
      toast(String(e), "error");
    }
  }

  return (
    <>
      <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void importM3u()}>
        Import M3U…
      </button>
      <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void importItunes()}>
        Import iTunes XML…
      </button>
      <button type="button" className="tb-btn tb-btn-ghost" onClick={() => void backup()}>
        Back up library…
      </button>
    </>
  );
}
