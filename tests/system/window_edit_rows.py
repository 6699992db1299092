#!/usr/bin/env python3
"""In the real window, an edit changes the rows it touched and nothing else: the page reads no list again.

Under scripts/test-env, `tambrel` opens its window on a library of 120 tagged FLAC files. Every command
the page sends is noted from the page's own bridge. A tag save from the Songs page puts the new title in
its row, whose neighbours stay the very same drawn rows, and the page sends no `all_tracks_paged`; a rescan,
which tells no rows, still reads the list again. In a playlist of the twelve, a Move down and a Remove
show at once in the list without a `playlist_tracks`. A header sort of Songs asks the backend for the whole
library's order. Then Page Down, End and Home keep scrolling the list after the row clicked last is no
longer drawn.
All through WebKitGTK's own WebDriver (window_driver); screenshots as edit-*.png.

    window_edit_rows.py <tambrel> <screenshot dir>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_driver import Window, begin, end_children, fail, free_port, log, run, start, tone, wait_until  # noqa: E402

TAMBREL, SHOTS = (Path(a) for a in sys.argv[1:3])
WORK = Path(tempfile.mkdtemp(prefix="tb-edit-rows-"))
SONGS = 120  # more than the rows a list draws at once

# Every command the page sends through the window's bridge, in order, from here on.
RECORD = """
  if (!window.__sent) {
    const wk = window.webkit, h = wk.messageHandlers.tambrel;
    // Held, so the page keeps these very objects (and the wrapped call) for as long as it runs.
    window.__keep = [wk, wk.messageHandlers, h];
    const post = h.postMessage.bind(h);
    window.__sent = [];
    h.postMessage = (m) => { window.__sent.push(m.cmd); return post(m); };
  }
  window.__sent.length = 0;
  return true;
"""
SENT = "return window.__sent.slice();"


def library(music):
    first = music / "src.flac"
    tone(first, 330, 1, {})
    for n in range(SONGS):
        f = music / "Album" / f"{n + 1:03d}.flac"
        f.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(first, f)
        run("metaflac", "--remove-all-tags", f"--set-tag=TITLE=Song {n + 1:03d}", "--set-tag=ARTIST=The Testers",
            "--set-tag=ALBUM=Album", f"--set-tag=TRACKNUMBER={n + 1}", str(f))
    first.unlink()


def prepare(env):
    """The library scanned and the playlist made before the window opens, through serve mode: no scan
    then runs while the window's commands are watched."""
    port, token = free_port(), "edit-rows"
    p = start("serve", [str(TAMBREL), "--serve", "--port", str(port)], env=dict(env, TAMBREL_SERVE_TOKEN=token),
              stdout=open(WORK / "serve.log", "w"), stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"

    def ipc(cmd, **args):
        req = urllib.request.Request(base + "/ipc", method="POST", data=json.dumps({"cmd": cmd, "args": args}).encode(),
                                     headers={"Content-Type": "application/json", "X-Tambrel-Token": token})
        with urllib.request.urlopen(req, timeout=60) as r:
            answer = json.loads(r.read())
        if not answer["ok"]:
            fail(f"{cmd}: {answer['error']}")
        return answer["value"]

    def up():
        try:
            return ipc("get_stats") is not None
        except OSError:
            return False

    wait_until("serve mode", up, 60, 0.1)
    with urllib.request.urlopen(f"{base}/events?token={token}", timeout=120) as events:
        ipc("scan_library")
        for line in events:
            if line.strip() == b"event: scan://done":
                break
    ids = [t["id"] for t in ipc("all_tracks")]
    if len(ids) != SONGS:
        fail(f"the scan found {len(ids)} songs, not {SONGS}")
    playlist = ipc("create_playlist", name="Road mix")
    ipc("bulk_add_to_playlist", playlistId=playlist, trackIds=ids)
    p.terminate()
    if p.wait(timeout=30) != 0:
        fail(f"serve mode exited with {p.returncode}")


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
    """The titles of the rows drawn, from the top."""
    return w.js(f"return all('{scope} .tb-track-row .tb-track-title').map((e) => e.textContent);")


def wait_rows(w, n, scope=""):
    w.js(f"await waitFor('{n} rows', () => find('{scope} .tb-track-table')?.dataset.rowCount === '{n}', 60000); "
         "return 1;")


def tag_save(w):
    """Song 003's title saved as a new one; the other rows stay the same drawn rows."""
    w.js("""
      for (const r of all('.tb-track-row')) r.__before = true;
      return true;""")
    w.js(RECORD)
    edit = ".tb-track-row button[aria-label='Edit tags for Song 003']"
    hover(w, ".tb-track-row:nth-child(3) .tb-track-title-cell", edit)
    w.click(edit)
    w.js("await waitFor('the tag editor', () => find('.tb-tag-dialog .tb-tag-grid'), 60000); return 1;")
    w.js("type('.tb-tag-dialog .tb-tag-field input', 'Song 003 renamed'); return 1;")
    w.click(".tb-tag-dialog .tb-btn-primary", "Save tags")
    w.js("""
      await waitFor('the edited row', () => all('.tb-track-title').some((e) => e.textContent === 'Song 003 renamed'),
                    60000);
      await waitFor('the dialog closed', () => !find('.tb-tag-dialog'), 60000);
      return 1;""")
    got = titles(w)
    want = [f"Song {n:03d}" for n in range(1, SONGS + 1)]
    want[2] = "Song 003 renamed"
    if len(got) < 10 or got != want[:len(got)]:
        fail(f"after the tag save the rows read {got}")
    kept = w.js("return all('.tb-track-row').map((r) => !!r.__before);")
    if not all(kept):
        fail(f"the tag save drew rows anew: {kept} (true: the same row as before)")
    sent = w.js(SENT)
    if "tag_editor_save" not in sent or "all_tracks_paged" in sent:
        fail(f"after the tag save the page sent {sent}: the list was read again")
    w.shot("songs-after-tag-save")
    log(f"tag save: one row changed, the page sent {sent}")



def header_sort(w):
    w.js(RECORD)
    w.click(".tb-track-table th button.tb-sort-label", "Title")
    w.js("""
      await waitFor('the order turned', () => norm(all('.tb-track-row .tb-track-title')[0]?.textContent) === 'Song 120',
                    60000);
      return 1;""")
    sent = w.js(SENT)
    if "all_tracks_paged" not in sent:
        fail(f"a header sort sent {sent}: it ordered only the rows loaded")
    w.click(".tb-track-table th button.tb-sort-label", "Title")
    w.js("await waitFor('the order back', () => all('.tb-track-title')[0]?.textContent === 'Song 001', 60000); "
         "return 1;")
    log("header sort: read from the backend in both directions")


def playlist(w):
    w.click(".tb-nav-playlist", "Road mix")
    wait_rows(w, SONGS, ".tb-playlist")
    before = titles(w, ".tb-playlist")
    w.js(RECORD)
    down = ".tb-playlist .tb-track-row:nth-child(1) button[aria-label='Move down']"
    hover(w, ".tb-playlist .tb-track-row:nth-child(1) .tb-track-title-cell", down)
    w.click(down)
    w.js("await waitFor('the move', () => all('.tb-playlist .tb-track-title')[1]?.textContent === "
         f"{json.dumps(before[0])}, 60000); return 1;")
    moved = titles(w, ".tb-playlist")
    if moved[:10] != [before[1], before[0], *before[2:10]]:
        fail(f"after Move down the playlist reads {moved}")
    out = ".tb-playlist .tb-track-row:nth-child(3) button[aria-label='Remove from playlist']"
    hover(w, ".tb-playlist .tb-track-row:nth-child(3) .tb-track-title-cell", out)
    w.click(out)
    wait_rows(w, SONGS - 1, ".tb-playlist")
    left = titles(w, ".tb-playlist")
    if left[:10] != [before[1], before[0], *before[3:11]]:
        fail(f"after Remove the playlist reads {left}")
    sent = w.js(SENT)
    if "move_in_playlist" not in sent or "remove_from_playlist" not in sent or "playlist_tracks" in sent:
        fail(f"the playlist's move and removal sent {sent}: the playlist was read again")
    w.js(f"await waitFor('the count', () => /{SONGS - 1} tracks/.test(text('.tb-playlist'))); return 1;")
    w.shot("playlist-after-move-and-remove")
    log(f"playlist: move and removal in place, the page sent {sent}")


def press(w, key):
    w.wd("POST", f"/session/{w.session}/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def keys(w):
    """A row clicked, then Page Down until that row is drawn no more: each press still moves the list, and
    End and Home reach its ends."""
    w.click(".tb-nav-item", "Songs", exact=True)
    wait_rows(w, SONGS)
    w.click(".tb-track-row .tb-track-title-cell", "Song 002")
    top = lambda: w.js("return need('.tb-content-scroll').scrollTop;")  # noqa: E731
    for n in range(8):
        was = top()
        press(w, "\ue00f")  # Page Down
        w.js(f"await waitFor('the list moved', () => need('.tb-content-scroll').scrollTop > {was}, 10000)"
             f".catch(() => {{ throw new Error('Page Down {n + 1} did not move the list; the clicked row drawn: ' +"
             " !!find('.tb-track-title', 'Song 002')); }); return 1;")
    if w.js("return !!find('.tb-track-title', 'Song 002');"):
        fail("the clicked row is still drawn: the list did not scroll far enough to show the fault")
    for key, want in (("\ue010", "s.scrollTop + s.clientHeight >= s.scrollHeight - 2"), ("\ue011", "s.scrollTop === 0")):
        press(w, key)  # End, then Home
        w.js(f"const s = need('.tb-content-scroll'); await waitFor('the key', () => {want}, 10000); return 1;")
    w.shot("songs-after-keys")
    log("Page Down, End and Home move the list with the clicked row no longer drawn")



def rescan(w):
    """A change that names no rows (a rescan) still reads the list again."""
    w.js(RECORD)
    w.js("await window.webkit.messageHandlers.tambrel.postMessage({cmd: 'scan_library', args: {}}); "
         "await waitFor('the list read again', () => window.__sent.includes('all_tracks_paged'), 60000); return 1;")


def main():
    begin(TAMBREL, WORK, SHOTS, "edit")
    music, data = WORK / "Music", WORK / "data"
    library(music)
    (data / "Tambrel").mkdir(parents=True)
    (data / "Tambrel" / "config.toml").write_text(f"music_folders = [{json.dumps(str(music))}]\n")
    env = dict(os.environ, XDG_DATA_HOME=str(data), NO_COLOR="1")
    prepare(env)
    w = Window(env)
    w.js("await waitFor('the shell', () => find('.tb-shell .tb-sidebar'), 60000); return 1;")
    w.click(".tb-nav-item", "Songs", exact=True)
    wait_rows(w, SONGS)
    header_sort(w)
    playlist(w)
    keys(w)
    # Last but for the rescan: the file written makes the folder's watcher scan a while later.
    tag_save(w)
    rescan(w)
    print("window edit rows: a tag save, a playlist move and a removal change their rows alone", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        end_children()
        shutil.rmtree(WORK, ignore_errors=True)
