#!/usr/bin/env python3
"""The real window (WebKitGTK, driven by its own WebDriver) on a library of 100,000 tracks and a playlist
of 20,000: what a person meets there, each figure printed beside its target.

    window_bench.py <tambrel> <data folder made by tb-window-bench-library> <work folder> [<screenshot dir>]

The data folder's library is moved to real paths under <work>/files (outside the one music folder, which
is empty, so no scan or watcher touches it); the track whose tags are saved gets a real FLAC file there. The same
4.5 MB answer is first read from serve mode over HTTP, then through the window's bridge.
"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "system"))
from window_driver import Window, begin, end_children, fail, free_port, log, start, tone, wait_until  # noqa: E402

TAMBREL, DATA, WORK = (Path(a) for a in sys.argv[1:4])
SHOTS = Path(sys.argv[4]) if len(sys.argv) > 4 else WORK / "shots"
PLAYLIST = 20000
EDITED = "Aaaa bench"
LOADED = 20000  # rows of Songs loaded with "Load more" before the edit and the sort
results = []


def report(text, ok):
    results.append(ok)
    print(f"{text}: {'ok' if ok else 'MISSED'}", flush=True)


def prepare():
    db = sqlite3.connect(DATA / "Tambrel" / "library.db")
    files = WORK / "files"
    db.execute("UPDATE tracks SET path = replace(path, '/home/user/Music', ?)", (str(files),))
    # The track whose tags are saved has a title of its own that sorts first however the list is sorted,
    # so its row stays at the top before and after the save.
    db.execute(f"UPDATE tracks SET title = '{EDITED}' WHERE id = 1")
    db.execute("INSERT INTO playlists(name) VALUES ('Twenty thousand')")
    pid = db.execute("SELECT max(id) FROM playlists").fetchone()[0]
    db.executemany("INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES (?, ?, ?)",
                   ((pid, tid, n) for n, (tid,) in enumerate(
                       db.execute(f"SELECT id FROM tracks ORDER BY id DESC LIMIT {PLAYLIST}").fetchall())))
    db.commit()
    db.close()
    # A music folder of its own, empty: no scan or watcher ever reaches the library's files.
    (WORK / "Music").mkdir(parents=True, exist_ok=True)
    (DATA / "Tambrel" / "config.toml").write_text(f"music_folders = [{json.dumps(str(WORK / 'Music'))}]\n")
    return pid


def serve_answer(env):
    """The big answer over serve mode's HTTP, received and parsed: the median of three."""
    port = free_port()
    token = "bench-token"
    out = open(WORK / "serve.log", "w")
    p = start("serve", [str(TAMBREL), "--serve", "--port", str(port)], env=dict(env, TAMBREL_SERVE_TOKEN=token),
              stdout=out, stderr=subprocess.STDOUT)

    def call(limit):
        req = urllib.request.Request(f"http://127.0.0.1:{port}/ipc", method="POST",
                                     data=json.dumps({"cmd": "all_tracks_paged",
                                                      "args": {"offset": 0, "limit": limit}}).encode(),
                                     headers={"Content-Type": "application/json", "X-Tambrel-Token": token})
        t0 = time.monotonic()
        with urllib.request.urlopen(req, timeout=120) as r:
            body = r.read()
        value = json.loads(body)["value"]
        return time.monotonic() - t0, len(body), len(value)

    def up():
        try:
            call(1)
            return True
        except OSError:
            return False

    wait_until("serve mode", up, 60, 0.2)
    # As many rows as make an answer of about 4.5 MB.
    _, probe, n = call(1000)
    rows = int(4.5e6 / (probe / n))
    runs = sorted(call(rows) for _ in range(3))
    p.terminate()
    p.wait(timeout=30)
    return runs[1]


FRAMES = r"""
window.__fr = { gaps: [], last: 0, on: true };
const tick = (t) => { const f = window.__fr; if (f.last) f.gaps.push(t - f.last); f.last = t;
  if (f.on) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
"""


def worst(first):
    """The page's return of `first` and the longest frame since FRAMES began."""
    return f"window.__fr.on = false; return [{first}, Math.max(0, ...window.__fr.gaps)];"


def web_process_mb(pid):
    """The resident size of the window's web process (the child of the program running WebKitWebProcess)."""
    kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    for k in kids:
        try:
            if "WebKitWebProcess" in Path(f"/proc/{k}/cmdline").read_text():
                m = re.search(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{k}/status").read_text())
                return int(m.group(1)) / 1024
        except OSError:
            continue
    return None


def hover(w, sel, then):
    """The pointer moved over the element; waits until `then` shows."""
    x, y = w.js(f"""
      const el = need({json.dumps(sel)});
      el.scrollIntoView({{block: "center"}});
      const b = el.getBoundingClientRect();
      return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];""")
    w.actions([{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}])
    w.js(f"await waitFor('what the pointer shows', () => find({json.dumps(then)}), 10000); return 1;")


def nav(w, label):
    w.click(".tb-sidebar .tb-nav-item", label, exact=True)


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    begin(TAMBREL, WORK, SHOTS, "bench")
    playlist = prepare()
    env = dict(os.environ, XDG_DATA_HOME=str(DATA), NO_COLOR="1")
    serve_s, size, big = serve_answer(env)
    log(f"serve mode: {big} rows, {size / 1e6:.1f} MB in {serve_s:.2f} s")

    w = Window(env)
    wait_until("the home page", lambda: w.js("return !!document.querySelector('.tb-stats-row');"), 120, 0.2)

    # The same answer through the window's bridge, parsed into the page's objects.
    times = sorted(w.js(f"""
      const out = [];
      for (let i = 0; i < 3; i++) {{
        const t0 = performance.now();
        let r = await window.webkit.messageHandlers.tambrel.postMessage(
          {{ cmd: "all_tracks_paged", args: {{ offset: 0, limit: {big} }} }});
        if (typeof r === "string") r = JSON.parse(r);
        if (!r.ok || r.value.length !== {big}) throw new Error("a short answer");
        out.push((performance.now() - t0) / 1000);
      }}
      return out;"""))
    bridge = times[1]
    report(f"{size / 1e6:.1f} MB answer ({big:,} rows): window bridge {bridge:.2f} s, serve mode {serve_s:.2f} s, "
           f"ratio {bridge / serve_s:.1f} (target <= 2.0)", bridge <= 2 * serve_s)

    # Songs: from the click to the first rows drawn.
    w.js("window.__t0 = performance.now(); return true;")
    nav(w, "Songs")
    first = w.js("""
      await waitFor("the first rows", () => document.querySelectorAll(".tb-track-row").length > 5, 120000);
      await new Promise((r) => requestAnimationFrame(r));
      return (performance.now() - window.__t0) / 1000;""")
    report(f"Songs' first rows: {first:.2f} s (target <= 0.50 s)", first <= 0.5)

    # "Load more" up to 20,000 rows: each click until its rows are in the list, and the worst frame.
    more = w.js(FRAMES + f"""
      const times = [];
      const table = () => need(".tb-track-table");
      while (Number(table().dataset.rowCount) < {LOADED}) {{
        const n = Number(table().dataset.rowCount);
        const t0 = performance.now();
        click(".tb-load-more button");
        await waitFor("the next page", () => Number(table().dataset.rowCount) > n, 120000);
        times.push(performance.now() - t0);
      }}
      need(".tb-content-scroll").scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(r));
      """ + worst("times"))
    first_more, last_more = more[0][0], more[0][-1]
    report(f"Load more: {first_more:.0f} ms at 500 rows, {last_more:.0f} ms at {LOADED - 500:,}, worst frame "
           f"{more[1]:.0f} ms (target <= 300 ms each, frame <= 200 ms)",
           max(more[0]) <= 300 and more[1] <= 200)

    # Shift-selecting every row loaded: a tick on the first row, then Shift and a tick on the last.
    pick = w.js(FRAMES + f"""
      const s = need(".tb-content-scroll");
      const box = (sel) => need(sel).querySelector(".tb-row-select");
      box(".tb-track-row").dispatchEvent(new MouseEvent("click", {{ bubbles: true }}));
      s.scrollTop = s.scrollHeight;
      const last = '.tb-track-row[aria-rowindex="{LOADED + 1}"]';
      await waitFor("the last row", () => document.querySelector(last), 60000);
      const t0 = performance.now();
      box(last).dispatchEvent(new MouseEvent("click", {{ bubbles: true, shiftKey: true }}));
      await waitFor("the count", () => /^{LOADED:,} selected$|^{LOADED} selected$/.test(text(".tb-bulkbar-count")), 60000);
      const took = performance.now() - t0;
      click('.tb-bulkbar button[aria-label="Clear selection"]');
      s.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(r));
      """ + worst("took"))
    report(f"shift-select of {LOADED:,} rows: {pick[0]:.0f} ms, worst frame {pick[1]:.0f} ms "
           f"(target <= 300 ms, frame <= 200 ms)", pick[0] <= 300 and pick[1] <= 200)

    # A tag save of the first row with 20,000 rows loaded: from the click on Save to the row showing the
    # new title, and the worst frame meanwhile.
    tid = 1
    db = sqlite3.connect(DATA / "Tambrel" / "library.db")
    path, title = db.execute("SELECT path, title FROM tracks WHERE id = ?", (tid,)).fetchone()
    db.close()
    tone(Path(path), 440, 1, {"title": title, "artist": "Bench Artist", "album": "Bench Album"})
    edit = f".tb-track-row[data-track-id=\"{tid}\"] button[aria-label^='Edit tags for']"
    hover(w, f".tb-track-row[data-track-id=\"{tid}\"] .tb-track-title-cell", edit)
    w.click(edit)
    new_title = f"{title} edited"
    w.js(f"""
      await waitFor("the tag editor", () => document.querySelector(".tb-tag-dialog .tb-tag-grid"), 60000);
      type(".tb-tag-dialog .tb-tag-field input", {json.dumps(new_title)});
      return true;""")
    save = w.js(FRAMES + f"""
      const t0 = performance.now();
      click(".tb-tag-dialog .tb-btn-primary");
      // Bounded below the driver's own limit for a script: a page that never shows it is reported so.
      const shown = await waitFor("the row to show the edit", () => {{
        const r = document.querySelector('.tb-track-row[data-track-id="{tid}"] .tb-track-title');
        return r && r.textContent === {json.dumps(new_title)};
      }}, 100000).then(() => true, () => false);
      const took = shown ? (performance.now() - t0) / 1000 : null;
      await new Promise((r) => requestAnimationFrame(r));
      """ + worst("took"))
    took, frame = save[0], save[1]
    shown = f"{took:.2f} s" if took is not None else "not within 100 s"
    report(f"tag save to its row: {shown}, worst frame {frame:.0f} ms (target <= 0.50 s, frame <= 200 ms)",
           took is not None and took <= 0.5 and frame <= 200)

    # A header sort with the rows loaded: from the click to the list in the new order.
    top_id = w.js("return need('.tb-track-row').dataset.trackId;")
    sort = w.js(FRAMES + f"""
      const t0 = performance.now();
      click(".tb-track-table th button.tb-sort-label", "Title");
      await waitFor("the new order", () => need(".tb-track-row").dataset.trackId !== "{top_id}", 120000);
      const took = (performance.now() - t0) / 1000;
      await new Promise((r) => requestAnimationFrame(r));
      """ + worst("took"))
    report(f"header sort with the rows loaded: {sort[0]:.2f} s, worst frame {sort[1]:.0f} ms "
           f"(target <= 0.30 s, frame <= 200 ms)", sort[0] <= 0.3 and sort[1] <= 200)
    w.shot("songs-sorted")

    # The playlist of 20,000: open, then one Move down on its first row.
    w.js("window.__t0 = performance.now(); return true;")
    w.click(".tb-sidebar .tb-nav-item", "Twenty thousand")
    opened = w.js("""
      await waitFor("the playlist's rows", () => document.querySelector(".tb-playlist .tb-track-row"), 120000);
      await new Promise((r) => requestAnimationFrame(r));
      return (performance.now() - window.__t0) / 1000;""")
    report(f"playlist of {PLAYLIST:,} open: {opened:.2f} s (target <= 1.00 s)", opened <= 1.0)
    first_id = w.js("return need('.tb-playlist .tb-track-row').dataset.trackId;")
    hover(w, ".tb-playlist .tb-track-row .tb-track-title-cell",
          ".tb-playlist .tb-track-row button[aria-label='Move down']")
    moved = w.js(FRAMES + f"""
      const t0 = performance.now();
      click(".tb-playlist .tb-track-row button[aria-label='Move down']");
      await waitFor("the move", () => all(".tb-playlist .tb-track-row")[1]?.dataset.trackId === "{first_id}", 120000);
      const took = (performance.now() - t0) / 1000;
      await new Promise((r) => requestAnimationFrame(r));
      """ + worst("took"))
    report(f"playlist move: {moved[0]:.2f} s, worst frame {moved[1]:.0f} ms (target <= 0.30 s)", moved[0] <= 0.3)

    # Albums: a key typed in the search popup, from its key press to the frame that shows it.
    nav(w, "Albums")
    wait_until("the albums", lambda: w.js("return document.querySelectorAll('.tb-album-card').length > 10;"),
               120, 0.2)
    w.click(".tb-topbar-search-trigger")
    w.js("await waitFor('the search field', () => document.querySelector('.tb-search-popup-input')); return 1;")
    keys = []
    for ch in "lov":
        w.js("""
          const el = need(".tb-search-popup-input");
          window.__key = null;
          el.addEventListener("keydown", (e) => (window.__key = { t: performance.now(), n: el.value.length }),
                              { once: true });
          return true;""")
        w.type(".tb-search-popup-input", ch)
        keys.append(w.js("""
          await waitFor("the key", () => window.__key);
          const el = need(".tb-search-popup-input");
          await waitFor("the value", () => el.value.length > window.__key.n);
          const t = await new Promise((r) => requestAnimationFrame(r));
          return t - window.__key.t;"""))
    key = sorted(keys)[1]
    report(f"a key over Albums to its frame: {key:.0f} ms (median of {len(keys)}) (target <= 100 ms)", key <= 100)
    w.js("key('.tb-search-popup-input', 'Escape'); return true;")
    wait_until("the popup closed", lambda: w.js("return !document.querySelector('.tb-search-popup-input');"), 10)

    # Scrolling Albums: the page scrolled one screen every frame for three seconds.
    fps = w.js("""
      const s = need(".tb-content-scroll");
      s.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(r));
      let frames = 0;
      const t0 = performance.now();
      await new Promise((done) => {
        const step = (t) => {
          frames++;
          s.scrollTop += 600;
          if (t - t0 < 3000) requestAnimationFrame(step); else done();
        };
        requestAnimationFrame(step);
      });
      return frames / ((performance.now() - t0) / 1000);""")
    report(f"Albums scrolling: {fps:.1f} frames a second (target >= 30)", fps >= 30)
    w.shot("albums")

    # The track artists (2,500 tiles) scrolled half way: the tiles in view are drawn.
    nav(w, "Artists")
    w.click(".tb-tab", "Track artists")
    w.js("""
      await waitFor("the tiles", () => document.querySelectorAll(".tb-artist-tile").length > 10, 60000);
      const s = need(".tb-content-scroll");
      s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const view = s.getBoundingClientRect();
      const seen = all(".tb-artist-tile").filter((t) => {
        const b = t.getBoundingClientRect();
        return b.bottom > view.top && b.top < view.bottom;
      });
      if (seen.length < 10) throw new Error(`only ${seen.length} tiles in view half way down`);
      return seen.length;""")
    w.shot("artists-half-way")

    # Pages that show the library's own reports, and the home page, from a click to their content.
    for label, ready, target in (("Home", ".tb-stats-row", 0.5), ("Library health", ".tb-health-chip", 0.5),
                                 ("Duplicates", ".tb-dupe-card", 0.5)):
        w.js("window.__t0 = performance.now(); return true;")
        nav(w, label)
        took = w.js(f"""
          await waitFor({json.dumps(label)}, () => document.querySelector({json.dumps(ready)}), 120000);
          await new Promise((r) => requestAnimationFrame(r));
          return (performance.now() - window.__t0) / 1000;""")
        report(f"{label} page shown: {took:.2f} s (target <= {target:.2f} s)", took <= target)

    own = int(re.search(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{w.proc.pid}/status").read_text()).group(1)) / 1024
    log(f"the program's own memory at the end: {own:.0f} MB")
    mb = web_process_mb(w.proc.pid)
    report(f"web process at the end: {mb:.0f} MB (target <= 600 MB)", mb is not None and mb <= 600)
    print(f"window benchmark: {sum(results)} of {len(results)} targets met", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        end_children()
