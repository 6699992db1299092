#!/usr/bin/env python3
"""In the real window, an edit changes the rows it touched and nothing else: the page reads no list again.

Under scripts/test-env, `tambrel` opens its window on a library of twelve tagged FLAC files. Every command
the page sends is noted from the page's own bridge. A tag save from the Songs page puts the new title in
its row, whose neighbours stay the very same drawn rows, and the page sends no `all_tracks_paged`; a rescan,
which tells no rows, still reads the list again. In a playlist of the twelve, a Move down and a Remove
show at once in the list without a `playlist_tracks`. A header sort of Songs asks the backend for the whole
library's order. Then End and Home keep scrolling the page after the row clicked last has left it.
All through WebKitGTK's own WebDriver (window_driver); screenshots as edit-*.png.

    window_edit_rows.py <tambrel> <screenshot dir>
"""
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_driver import Window, begin, end_children, fail, log, run, tone  # noqa: E402

TAMBREL, SHOTS = (Path(a) for a in sys.argv[1:3])
WORK = Path(tempfile.mkdtemp(prefix="tb-edit-rows-"))
SONGS = 12

# Every command the page sends through the window's bridge, in order, from here on.
RECORD = """
  const h = window.webkit.messageHandlers.tambrel;
  if (!h.__sent) {
    const post = h.postMessage.bind(h);
    h.__sent = [];
    h.postMessage = (m) => { h.__sent.push(m.cmd); return post(m); };
  }
  h.__sent.length = 0;
  return true;
"""
SENT = "return window.webkit.messageHandlers.tambrel.__sent.slice();"


def library(music):
    first = music / "src.flac"
    tone(first, 330, 1, {})
    for n in range(SONGS):
        f = music / "Album" / f"{n + 1:02d}.flac"
        f.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(first, f)
        run("metaflac", "--remove-all-tags", f"--set-tag=TITLE=Song {n + 1:02d}", "--set-tag=ARTIST=The Testers",
            "--set-tag=ALBUM=Album", f"--set-tag=TRACKNUMBER={n + 1}", str(f))
    first.unlink()


def hover(w, sel, then):
    """The pointer moved over the element, as a person's comes to a row; waits until `then` shows."""
    x, y = w.js(f"""
      const el = need({json.dumps(sel)});
      el.scrollIntoView({{block: "center"}});
      const b = el.getBoundingClientRect();
      return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];""")
    w.actions([{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}])
    w.js(f"await waitFor('what the pointer shows', () => find({json.dumps(then)}), 10000); return 1;")


def titles(w, scope=""):
    return w.js(f"return all('{scope} .tb-track-row .tb-track-title').map((e) => e.textContent);")


def tag_save(w):
    """Song 03's title saved as a new one; the other rows stay the same drawn rows."""
    w.js("""
      for (const r of all('.tb-track-row')) r.__before = true;
      return true;""")
    w.js(RECORD)
    edit = ".tb-track-row button[aria-label='Edit tags for Song 03']"
    hover(w, ".tb-track-row:nth-child(3) .tb-track-title-cell", edit)
    w.click(edit)
    w.js("await waitFor('the tag editor', () => find('.tb-tag-dialog .tb-tag-grid'), 60000); return 1;")
    w.js("type('.tb-tag-dialog .tb-tag-field input', 'Song 03 renamed'); return 1;")
    w.click(".tb-tag-dialog .tb-btn-primary", "Save tags")
    w.js("""
      await waitFor('the edited row', () => all('.tb-track-title').some((e) => e.textContent === 'Song 03 renamed'),
                    60000);
      await waitFor('the dialog closed', () => !find('.tb-tag-dialog'), 60000);
      return 1;""")
    got = titles(w)
    want = [f"Song {n:02d}" for n in range(1, SONGS + 1)]
    want[2] = "Song 03 renamed"
    if got != want:
        fail(f"after the tag save the rows read {got}")
    kept = w.js("return all('.tb-track-row').map((r) => !!r.__before);")
    if not all(kept):
        fail(f"the tag save drew rows anew: {kept} (true: the same row as before)")
    sent = w.js(SENT)
    if "tag_editor_save" not in sent or "all_tracks_paged" in sent:
        fail(f"after the tag save the page sent {sent}: the list was read again")
    w.shot("songs-after-tag-save")
    log(f"tag save: one row changed, the page sent {sent}")

    # A change that names no rows (a rescan) still reads the list again.
    w.js(RECORD)
    w.js("await window.webkit.messageHandlers.tambrel.postMessage({cmd: 'scan_library', args: {}}); return 1;")
    w.js("""
      const h = window.webkit.messageHandlers.tambrel;
      await waitFor('the list read again', () => h.__sent.includes('all_tracks_paged'), 60000);
      return 1;""")


def header_sort(w):
    w.js(RECORD)
    w.click(".tb-track-table th button.tb-sort-label", "Title")
    w.js("""
      await waitFor('the order turned', () => norm(all('.tb-track-row .tb-track-title')[0]?.textContent) === 'Song 12',
                    60000);
      return 1;""")
    sent = w.js(SENT)
    if "all_tracks_paged" not in sent:
        fail(f"a header sort sent {sent}: it ordered only the rows loaded")
    w.click(".tb-track-table th button.tb-sort-label", "Title")
    w.js("await waitFor('the order back', () => all('.tb-track-title')[0]?.textContent === 'Song 01', 60000); "
         "return 1;")
    log("header sort: read from the backend in both directions")


def playlist(w):
    w.js(f"""
      const post = (cmd, args) => window.webkit.messageHandlers.tambrel.postMessage({{cmd, args}})
        .then((r) => (typeof r === 'string' ? JSON.parse(r) : r));
      const made = await post('create_playlist', {{name: 'Road mix'}});
      const ids = all('.tb-track-row').map((r) => Number(r.dataset.trackId));
      await post('bulk_add_to_playlist', {{playlistId: made.value, trackIds: ids}});
      // A rescan reads the library's lists again, the playlists among them.
      await post('scan_library', {{}});
      await waitFor('the sidebar entry', () => find('.tb-nav-playlist', 'Road mix'), 60000);
      return ids.length;""")
    w.click(".tb-nav-playlist", "Road mix")
    w.js(f"await waitFor('the playlist', () => all('.tb-playlist .tb-track-row').length === {SONGS}, 60000); return 1;")
    before = titles(w, ".tb-playlist")
    w.js(RECORD)
    down = ".tb-playlist .tb-track-row:nth-child(1) button[aria-label='Move down']"
    hover(w, ".tb-playlist .tb-track-row:nth-child(1) .tb-track-title-cell", down)
    w.click(down)
    w.js("await waitFor('the move', () => all('.tb-playlist .tb-track-title')[1]?.textContent === "
         f"{json.dumps(before[0])}, 60000); return 1;")
    moved = titles(w, ".tb-playlist")
    if moved != [before[1], before[0], *before[2:]]:
        fail(f"after Move down the playlist reads {moved}")
    out = ".tb-playlist .tb-track-row:nth-child(3) button[aria-label='Remove from playlist']"
    hover(w, ".tb-playlist .tb-track-row:nth-child(3) .tb-track-title-cell", out)
    w.click(out)
    w.js(f"await waitFor('the removal', () => all('.tb-playlist .tb-track-row').length === {SONGS - 1}, 60000); "
         "return 1;")
    left = titles(w, ".tb-playlist")
    if left != [before[1], before[0], *before[3:]]:
        fail(f"after Remove the playlist reads {left}")
    sent = w.js(SENT)
    if "move_in_playlist" not in sent or "remove_from_playlist" not in sent or "playlist_tracks" in sent:
        fail(f"the playlist's move and removal sent {sent}: the playlist was read again")
    w.js("await waitFor('the count', () => /11 tracks/.test(text('.tb-playlist'))); return 1;")
    w.shot("playlist-after-move-and-remove")
    log(f"playlist: move and removal in place, the page sent {sent}")


def keys(w):
    """A row clicked, then scrolled out of the drawn rows: End and Home still move the page."""
    w.click(".tb-nav-item", "Songs", exact=True)
    w.js("await waitFor('the songs', () => all('.tb-track-row').length >= 10, 60000); return 1;")
    # The page made long enough to scroll, as a long list makes it.
    w.js("need('.tb-songs').style.paddingBottom = '6000px'; return 1;")
    w.click(".tb-track-row .tb-track-title-cell", "Song 02")
    w.js("need('.tb-track-row').remove(); return 1;")  # the clicked row leaves, as a list drawing others does
    for key, want in (("\ue010", "bottom"), ("\ue011", "top")):  # End, Home
        w.wd("POST", f"/session/{w.session}/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        w.js(f"""
          const s = need('.tb-content-scroll');
          await waitFor('the page at its {want}', () => {'s.scrollTop + s.clientHeight >= s.scrollHeight - 2'
                                                          if want == 'bottom' else 's.scrollTop === 0'}, 10000);
          return 1;""")
    log("End and Home scroll the page with the clicked row gone")


def main():
    begin(TAMBREL, WORK, SHOTS, "edit")
    music, data = WORK / "Music", WORK / "data"
    library(music)
    (data / "Tambrel").mkdir(parents=True)
    (data / "Tambrel" / "config.toml").write_text(f"music_folders = [{json.dumps(str(music))}]\n")
    w = Window(dict(os.environ, XDG_DATA_HOME=str(data), NO_COLOR="1"))
    w.js("await waitFor('the shell', () => find('.tb-shell .tb-sidebar'), 60000); return 1;")
    w.js("await window.webkit.messageHandlers.tambrel.postMessage({cmd: 'scan_library', args: {}}); return 1;")
    w.click(".tb-nav-item", "Songs", exact=True)
    w.js(f"await waitFor('{SONGS} songs', () => all('.tb-track-row').length === {SONGS}, 60000); return 1;")
    tag_save(w)
    w.js(f"await waitFor('{SONGS} songs', () => all('.tb-track-row').length === {SONGS}, 60000); return 1;")
    header_sort(w)
    playlist(w)
    keys(w)
    print("window edit rows: a tag save, a playlist move and a removal change their rows alone", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        end_children()
        shutil.rmtree(WORK, ignore_errors=True)
