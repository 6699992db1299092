#!/usr/bin/env python3
"""The controls a person reaches for with the mouse, tried in the real window at its own size and at
1280 x 800, with a library that has grown: 24 songs and eight playlists.

Under scripts/test-env, `tambrel` opens its window on a data folder whose settings list the music folder;
the run scans it from the settings page and makes the playlists with the sidebar's own field. Then, at
each size: every sidebar entry is clicked and opens its page (the playlists scroll between the navigation
and the bottom block, which keeps its place); the track menu of the bottom row of the songs page, opened
from its button and by a right click at the row's far right, lies wholly inside the window with its
playlist list open, and its last playlist can be clicked; and each equaliser band dragged with the pointer
ends at the value where it was let go, which the player writes into the settings file.
All through WebKitGTK's own WebDriver (window_driver); screenshots as window-*.png.

    window_controls.py <tambrel> <screenshot dir>
"""
import json
import os
import shutil
import signal
import sys
import tempfile
import tomllib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_driver import Window, begin, end_children, fail, log, run, tone, wait_until  # noqa: E402

TAMBREL, SHOTS = (Path(a) for a in sys.argv[1:3])
WORK = Path(tempfile.mkdtemp(prefix="tb-controls-"))
SONGS = 24
PLAYLISTS = [f"Mix {n} for the road" for n in range(1, 9)]
BANDS = ["60 Hz", "250 Hz", "1 kHz", "4 kHz", "12 kHz"]
# Where each band is let go, and at the second size where it goes back to.
TARGETS = {1440: [6, -4.5, 3, -9.5, 10.5], 1280: [-7, 2.5, -0.5, 8, -11.5]}
THUMB = 11  # the slider knob's length along its track, px (the style sheet's)


def library(music):
    """SONGS short tagged FLAC files: one tone, copied and tagged again."""
    first = music / "src.flac"
    tone(first, 330, 2, {})
    for n in range(SONGS):
        album = f"Album {n // 6 + 1}"
        f = music / album / f"{n % 6 + 1:02d} - Song {n + 1:02d}.flac"
        f.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(first, f)
        run("metaflac", "--remove-all-tags", f"--set-tag=TITLE=Song {n + 1:02d}", "--set-tag=ARTIST=The Testers",
            f"--set-tag=ALBUM={album}", f"--set-tag=TRACKNUMBER={n % 6 + 1}", str(f))
    first.unlink()


def stored_bands(data):
    cfg = data / "Tambrel" / "config.toml"
    if not cfg.exists():
        return None
    return tomllib.loads(cfg.read_text()).get("playback", {}).get("eq_bands")


def resize(w, width, height):
    run("xdotool", "windowsize", w.win, str(width), str(height))
    wait_until(f"the page at {width} x {height}", lambda: w.js(
        f"return innerWidth === {width} && innerHeight === {height};"), 10)


def sidebar(w, width):
    """Every entry of the sidebar, clicked as the user would, opens its page; the bottom block stays put."""
    entries = w.js("return all('.tb-sidebar .tb-nav-item').map((e) => norm(e.textContent));")
    want = 9 + len(PLAYLISTS) + 3
    if len(entries) != want:
        fail(f"the sidebar holds {len(entries)} entries, not {want}: {entries}")
    before = w.js("return JSON.stringify(need('.tb-sidebar-bottom').getBoundingClientRect());")
    for i in range(len(entries)):
        # Scrolled to as the user would with the wheel, in the playlists' own list; then a real click.
        ref = w.js(f"const e = all('.tb-sidebar .tb-nav-item')[{i}]; e.scrollIntoView({{block: 'nearest'}}); return e;")
        w.wd("POST", f"/session/{w.session}/element/{next(iter(ref.values()))}/click", {})
        got = w.js(f"""
          const e = all('.tb-sidebar .tb-nav-item')[{i}];
          await waitFor('the entry active', () => e.classList.contains('is-active'), 10000).catch(() => null);
          return {{active: e.classList.contains('is-active'), title: text('.tb-topbar-title'),
                   now: all('.tb-sidebar .tb-nav-item.is-active').map((x) => norm(x.textContent))}};
        """)
        if not got["active"]:
            fail(f"at {width} px a click on the sidebar's \"{entries[i]}\" opened {got['title']} "
                 f"(active: {got['now']})")
    # The bottom block has not moved, and the playlists end above it.
    # The playlists scroll in their own list, or on a short window with the part above the bottom block.
    after = w.js("""
      const top = need('.tb-sidebar-top'), list = need('.tb-nav-playlists');
      const bottom = need('.tb-sidebar-bottom').getBoundingClientRect();
      return {bottom: JSON.stringify(bottom), overlap: top.getBoundingClientRect().bottom - bottom.top,
              scrolls: list.scrollHeight > list.clientHeight || top.scrollHeight > top.clientHeight};
    """)
    if after["bottom"] != before or after["overlap"] > 0:
        fail(f"at {width} px the bottom block moved ({before} -> {after['bottom']}) or the playlists run "
             f"{after['overlap']} px under it")
    if not after["scrolls"]:
        fail(f"at {width} px the eight playlists fit without scrolling: the check proves nothing")
    w.js("need('.tb-nav-playlists').scrollTop = 0; need('.tb-sidebar-top').scrollTop = 0;"
         "click('.tb-nav-playlist', " + json.dumps(PLAYLISTS[0]) + ");")
    w.shot(f"sidebar-eight-playlists-{width}")
    log(f"{width} px: all {want} sidebar entries open their pages")


def inside(w, what, width, height):
    r = w.js("const r = need('.tb-track-menu').getBoundingClientRect();"
             "return [r.left, r.top, r.right, r.bottom];")
    if r[0] < 0 or r[1] < 0 or r[2] > width or r[3] > height:
        fail(f"at {width} x {height} the track menu {what} lies at {r}, not inside the window")


def row_menu(w, width, height):
    """The bottom row's track menu, from its button and from a right click, lies inside the window."""
    w.js(f"""
      click('.tb-nav-item', 'Songs');
      await waitFor('the songs', () => all('.tb-track-row').length >= {SONGS});
      const s = need('.tb-content-scroll');
      s.scrollTop = s.scrollHeight;
      // The scan's toast, which carries an action and so stays a while, lies over the bottom rows.
      await waitFor('the toasts gone', () => toasts().length === 0, 30000);
    """)
    # The lowest row shown whole in the scrolling region: the bottom right of the page.
    row = w.js("""
      const s = need('.tb-content-scroll').getBoundingClientRect();
      const r = all('.tb-track-row').filter((r) => r.getBoundingClientRect().bottom <= s.bottom).pop();
      const b = r.getBoundingClientRect();
      return {title: norm(r.querySelector('.tb-track-title-cell').textContent), box: [b.left, b.top, b.right, b.bottom]};
    """)
    box, title = row["box"], json.dumps(row["title"])
    mid = round((box[1] + box[3]) / 2)
    for how in ("its button", "a right click"):
        if how == "its button":
            # The pointer over the row shows its buttons; then a real click on the last of them.
            w.actions([{"type": "pointerMove", "origin": "viewport", "x": round((box[0] + box[2]) / 2), "y": mid}])
            more = w.js(f"return await waitFor('the row buttons under the pointer', () =>"
                        f" find('.tb-track-row', {title}).querySelector('.tb-row-more'), 10000);")
            w.wd("POST", f"/session/{w.session}/element/{next(iter(more.values()))}/click", {})
        else:
            # At the row's far right, a few pixels in from its end.
            w.actions([{"type": "pointerMove", "origin": "viewport", "x": round(box[2]) - 6, "y": mid},
                       {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}])
        w.js(f"await waitFor('the track menu', () => find('.tb-track-menu-title', {title}));")
        inside(w, f"opened by {how}", width, height)
        w.click(".tb-track-menu .tb-menu-item", "Add to playlist")
        w.js(f"await waitFor('the playlists in the menu', () => all('.tb-track-menu-playlists .tb-menu-item').length === {len(PLAYLISTS)});")
        inside(w, f"opened by {how}, its playlists shown", width, height)
        if how == "its button":
            w.shot(f"row-menu-bottom-{width}")
        # The last playlist, at the menu's far end, is reached with a real click.
        w.click(".tb-track-menu-playlists .tb-menu-item", PLAYLISTS[-1], exact=True)
        w.js(f"await waitFor('the added toast', () => toasts().includes({json.dumps('Added to ' + PLAYLISTS[-1])}));")
        w.js("await waitFor('the menu closed', () => !find('.tb-track-menu'));"
             "await waitFor('the toasts gone', () => toasts().length === 0, 30000);")
    log(f"{width} x {height}: the bottom row's menu lies inside the window, its last playlist reached")


def equaliser(w, data, width):
    """Each band dragged with the pointer ends where it was let go; the player stores what it was sent."""
    w.js("""
      click('.tb-nav-item', 'Settings');
      const card = await waitFor('the sound card', () => find('.tb-settings-card', 'Equalizer'));
      card.querySelector('.tb-eq-bands').scrollIntoView({ block: 'center' });
    """)
    targets = TARGETS[width]
    for i, label in enumerate(BANDS):
        box = w.js(f"""
          const el = need('input[aria-label="{label} gain"]');
          const b = el.getBoundingClientRect();
          return {{x: b.left + b.width / 2, top: b.top, bottom: b.bottom, value: Number(el.value)}};
        """)
        span = box["bottom"] - box["top"] - THUMB
        if span < 80:
            fail(f"the {label} slider is {box['bottom'] - box['top']:.0f} px tall: no upright track to drag")

        def at(v):  # where the knob's centre sits for a gain, the lowest gain at the bottom
            return round(box["bottom"] - THUMB / 2 - (v + 12) / 24 * span)

        x, y0, y1 = round(box["x"]), at(box["value"]), at(targets[i])
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y0 + (y1 - y0) * k // 4}
                 for k in range(1, 5)]
        w.actions([{"type": "pointerMove", "origin": "viewport", "x": x, "y": y0}, {"type": "pointerDown", "button": 0},
                   *steps, {"type": "pointerUp", "button": 0}])
        # The driver's events reach the page after it answers: the value is waited for, then read.
        shown = w.js(f"""
          const el = need('input[aria-label="{label} gain"]');
          await waitFor('the band at its target', () => Number(el.value) === {targets[i]}, 10000).catch(() => null);
          return Number(el.value);
        """)
        if shown != targets[i]:
            fail(f"at {width} px the {label} band dragged to {targets[i]} dB shows {shown} dB")
    want = [float(t) for t in targets]
    wait_until(f"the dragged gains {want} in the settings file (it holds {stored_bands(data)} at the start)",
               lambda: stored_bands(data) == want, 20, 0.1)
    texts = w.js("return all('.tb-eq-value').map((e) => norm(e.textContent));")
    if texts != [("+" if t > 0 else "") + f"{t:g} dB" for t in targets]:
        fail(f"the bands read {texts} after the drags to {targets}")
    w.shot(f"sound-settings-{width}")
    log(f"{width} px: five bands dragged, the player stored {want}")


LIME = (197, 242, 75)  # the focus ring's colour, --signal-500


def limeish(c):
    """The ring's colour as the window shows it: the grain overlay over it moves it by a few steps."""
    return all(abs(a - b) <= 12 for a, b in zip(c, LIME))


def keys(w, *acts):
    """Real key strokes, as the keyboard gives them: ("down" | "up", WebDriver key code) in order."""
    w.wd("POST", f"/session/{w.session}/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
        {"type": "keyDown" if d == "down" else "keyUp", "value": k} for d, k in acts]}]})
    w.wd("DELETE", f"/session/{w.session}/actions")


SHIFT, TAB = "\ue008", "\ue004"


def ring_drawn(w, sel, what, shot):
    """Shift+Tab then Tab from the control reaches it again by the keyboard; the ring must then show in
    the pixels just outside its left edge, which were not lime before."""
    box = w.js(f"""
      const el = need({json.dumps(sel)});
      el.scrollIntoView({{ block: 'center' }});
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const b = el.getBoundingClientRect();
      return {{x: b.left - 3, y: b.top + b.height / 2}};
    """)
    before = w.pixels([(box["x"], box["y"])])[0]
    w.js(f"need({json.dumps(sel)}).focus();")
    keys(w, ("down", SHIFT), ("down", TAB), ("up", TAB), ("up", SHIFT))  # Shift+Tab: away
    keys(w, ("down", TAB), ("up", TAB))  # Tab: back onto it
    focused = w.js(f"return document.activeElement === need({json.dumps(sel)});")
    if not focused:
        fail(f"Tab did not bring the focus back to {what}")
    after = w.pixels_until([(box["x"], box["y"])], lambda seen: limeish(seen[0]), 5)[0]
    if not limeish(after) or limeish(before):
        fail(f"{what} shows no focus ring after Tab: {before} before, {after} after, 3 px left of it")
    w.shot(shot)
    log(f"{what}: the focus ring drawn after Tab")


def main():
    begin(TAMBREL, WORK, SHOTS, "window")
    music, data = WORK / "Music", WORK / "data"
    library(music)
    (data / "Tambrel").mkdir(parents=True)
    (data / "Tambrel" / "config.toml").write_text(f"music_folders = [{json.dumps(str(music))}]\n")
    w = Window(dict(os.environ, XDG_DATA_HOME=str(data), NO_COLOR="1"))
    size = w.js("return [innerWidth, innerHeight];")
    if size != [1440, 900]:
        fail(f"the window opens with a page of {size[0]} x {size[1]}, not 1440 x 900")

    # The library scanned from the settings page; the playlists made with the sidebar's field.
    w.js("await waitFor('the shell', () => find('.tb-shell .tb-sidebar'), 60000); click('.tb-nav-item', 'Settings');")
    w.click(".tb-btn", "Rescan library")
    w.js(f"""
      click('.tb-nav-item', 'Songs');
      await waitFor('{SONGS} songs', () => all('.tb-track-row').length === {SONGS}, 60000);
    """)
    for name in PLAYLISTS:
        w.click(".tb-nav-add")
        w.type(".tb-nav-create input", name + "\ue007")
        w.js(f"await waitFor('the playlist page', () => find('.tb-nav-playlist.is-active', {json.dumps(name)}));")
    log(f"{SONGS} songs scanned, {len(PLAYLISTS)} playlists made")

    # The lime buttons and the check boxes draw their focus ring as every other control does.
    w.js("click('.tb-nav-item', 'Settings'); await waitFor('the folders card', () => find('.tb-btn-primary', 'Add folder'));")
    ring_drawn(w, ".tb-settings-card .tb-btn-primary", "the primary button Add folder", "focus-primary")
    w.js("click('.tb-nav-item', 'Songs'); await waitFor('the songs', () => find('.tb-track-row .tb-row-select'));")
    ring_drawn(w, ".tb-track-row .tb-row-select", "a row's check box", "focus-checkbox")

    for width, height in ((1440, 900), (1280, 800)):
        if width != 1440:
            resize(w, width, height)
        sidebar(w, width)
        row_menu(w, width, height)
        equaliser(w, data, width)

    w.proc.send_signal(signal.SIGTERM)
    if w.proc.wait(timeout=30) != 0:
        fail(f"tambrel exited with {w.proc.returncode} after SIGTERM")
    print("window controls: sidebar entries, the bottom row's menu and the equaliser drags at 1440 x 900 "
          "and 1280 x 800", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        end_children()
        shutil.rmtree(WORK, ignore_errors=True)
