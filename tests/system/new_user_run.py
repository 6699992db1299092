#!/usr/bin/env python3
"""The whole program tried as a new user would, in the real window.

Under scripts/test-env (its display, sound server and keyring), `tambrel` opens its window on an empty
data folder with the daemon stand-in installed as the daemon it runs. The run goes through the first-run
screen (the Soulseek account, then the music folder), the scan, playing a
song, a Soulseek search and a download that lands in the library, a room message both ways, and a
listening party hosted by a second program (`tambrel --serve` with a data folder, keyring and daemon of
its own) that this one joins and hears: its player plays the host's track, and its own sound sink
carries sound. The two daemons share one chat network (the stand-in's `network` member).

The window is started with --automation and driven by WebKitGTK's own WebDriver (WebKitWebDriver, spoken
to over HTTP): what the user types, and the buttons that connect, choose the folder, send and join, are
the driver's real key strokes and clicks; the other steps run the page's own events in the real web view as
asynchronous scripts, which also wait for what the page shows. The folder dialog is the real native
chooser, sent by GTK (GTK_USE_PORTAL=1) to a stand-in of the desktop portal on the test's session bus,
which answers with the music folder.
Screenshots of the window go to the screenshot folder as newuser-*.png.

    new_user_run.py <tambrel> <slskd-standin> <portal-standin> <source dir> <screenshot dir>
"""
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_driver import Window, begin, end_children, fail, log, run, start, tone, wait_until  # noqa: E402

TAMBREL, STANDIN, PORTAL, SOURCE, SHOTS = (Path(a) for a in sys.argv[1:6])
WORK = Path(tempfile.mkdtemp(prefix="tb-newuser-"))
ROOM = "Listening Lounge"
GUEST, HOST = "newbie", "dj_ben"
PEER = "vinyl_vera"
TUNE = {"title": "Copper Tide", "artist": "The Harbors", "album": "Tide Lines"}
sinks = []  # PulseAudio modules loaded for this run


# ---------------------------------------------------------------------------------------------------
# Fixtures.


def install_daemon(data):
    """The stand-in where the program keeps the daemon it installed, with the version the build pins."""
    bindir = data / "Tambrel" / "bin"
    bindir.mkdir(parents=True, exist_ok=True)
    shutil.copy(STANDIN, bindir / "slskd")
    (bindir / "slskd").chmod(0o755)
    pinned = re.search(r'set\(TAMBREL_SLSKD_VERSION "([^"]+)"',
                       (SOURCE / "libs/tb-slsk/src/daemon/deps.cmake").read_text())
    (bindir / ".version").write_text(pinned.group(1) + "\n")


def null_sink(name):
    """A null sink of this run's own; a program started with PULSE_SINK=name plays into it."""
    module = run("pactl", "load-module", "module-null-sink", f"sink_name={name}", "format=float32le",
                 "rate=48000", "channels=2").strip()
    sinks.append(module)
    # An idle null sink renders in 2 s blocks; a silent low-latency stream kept on it holds it at a few
    # milliseconds, as a real device runs, so its monitor answers at once.
    start(f"keepalive-{name}", ["pacat", "-d", name, "--latency-msec=10", "--format=float32le", "--rate=48000",
                                "--channels=2", "--raw", "/dev/zero"])


def loudness(sink, secs=0.5):
    """The peak of what the sink's monitor carries over `secs`, or 0 when that is near silence."""
    p = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=float32le", "--rate=48000",
                          "--channels=2", "--raw"], stdout=subprocess.PIPE)
    data = b""
    want = int(48000 * 2 * 4 * secs)
    deadline = time.monotonic() + secs + 5
    try:
        while len(data) < want and time.monotonic() < deadline:
            chunk = p.stdout.read1(65536)
            if not chunk:
                break
            data += chunk
    finally:
        p.kill()
        p.wait()
    n = len(data) // 4
    peak = max((abs(x) for x in struct.unpack(f"<{n}f", data[: n * 4]) if math.isfinite(x)), default=0.0)
    return peak if peak > 0.05 else 0.0


# ---------------------------------------------------------------------------------------------------
# The guest: the real window (window_driver); its file dialogs answered by the portal.


class Portal:
    """The desktop portal's file chooser on the session bus: the answers go in on its standard input, and
    what each dialog asked comes out on its standard output."""

    def __init__(self):
        self.proc = start("portal", [str(PORTAL)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=open(WORK / "portal.log", "w"), text=True)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(iter(self.proc.stdout.readline, "")),
                         daemon=True).start()
        wait_until("the portal on the session bus", lambda: "ready\n" in self.lines, 30)

    def answer(self, paths):
        """Queues the answer of the next file dialog: the paths picked, or None for a cancel."""
        self.proc.stdin.write(json.dumps(paths) + "\n")
        self.proc.stdin.flush()

    def asked(self):
        return [json.loads(l[6:]) for l in self.lines if l.startswith("asked ")]



# ---------------------------------------------------------------------------------------------------
# The host: a second program in serve mode, with a keyring of its own (a second person's machine).


class Host:
    """Its session bus, its keyring on that bus and the program are each a child of this run (none of them
    forks away into the background), so the run's end stops all three, and the kernel does when the run is
    killed."""

    def __init__(self, env):
        token = os.urandom(16).hex()
        home = WORK / "host-home"
        (home / ".local/share").mkdir(parents=True)
        (home / ".config").mkdir(parents=True)
        (WORK / "host-keyring-run").mkdir(mode=0o700)
        env = dict(env, TAMBREL_SERVE_TOKEN=token)
        bus = start("host-bus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if not env["DBUS_SESSION_BUS_ADDRESS"]:
            fail("the host's session bus did not start")
        keyring = start("host-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                        env=dict(env, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                                 XDG_CONFIG_HOME=str(home / ".config"),
                                 XDG_RUNTIME_DIR=str(WORK / "host-keyring-run")),
                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"tb-test")
        keyring.stdin.close()
        if subprocess.run([str(SOURCE / "scripts/wait-secret-service")], env=env).returncode != 0:
            log("host: no Secret Service")
        out = open(WORK / "host.log", "w")
        self.proc = start("host", [str(TAMBREL), "--serve"], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.token = token

        def address():
            if self.proc.poll() is not None:
                fail("the host program ended before serving")
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=", (WORK / "host.log").read_text(errors="replace"))
            return m and f"http://127.0.0.1:{m.group(1)}"

        self.base = wait_until("the host's serve address", address, 60)

    def ipc(self, cmd, **args):
        req = urllib.request.Request(f"{self.base}/ipc", data=json.dumps({"cmd": cmd, "args": args}).encode(),
                                     headers={"Content-Type": "application/json", "X-Tambrel-Token": self.token})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def must(self, cmd, **args):
        r = self.ipc(cmd, **args)
        if not r["ok"]:
            fail(f"host {cmd}: {r['error']}")
        return r.get("value")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def scenario(network, extra):
    s = {"tick_ms": 50, "search": {"duration_ms": 300},
         "network": {"dir": str(network)}, "rooms": [{"name": ROOM, "users": [HOST, "marta"]}]}
    s.update(extra)
    return json.dumps(s)


def main():
    begin(TAMBREL, WORK, SHOTS, "newuser")
    network = WORK / "network"
    network.mkdir()
    guest_data, host_data = WORK / "guest-data", WORK / "host-data"
    install_daemon(guest_data)
    install_daemon(host_data)

    # The new user's music: two small albums. A peer shares the tune the host will play at the party.
    music = WORK / "Music"
    titles = [("Night Drive", "River Song"), ("Glass Echo", "Ember Waltz")]
    for a, (artist, album) in enumerate([("The Lanterns", "Night Sessions"), ("Orbit Static", "Glass Rooms")]):
        for t, title in enumerate(titles[a]):
            tone(music / artist / album / f"{t + 1:02d} - {title}.flac", 330 + 110 * a + 55 * t, 20,
                 {"title": title, "artist": artist, "album_artist": artist, "album": album,
                  "track": str(t + 1), "genre": "Ambient", "date": str(2003 + a)})
    shared = WORK / "peer" / "01 - Copper Tide.flac"
    tone(shared, 440, 30, {**TUNE, "album_artist": TUNE["artist"], "track": "1"})
    host_music = WORK / "HostMusic"
    tone(host_music / "01 - Copper Tide.flac", 440, 30, {**TUNE, "album_artist": TUNE["artist"], "track": "1"})

    guest_sink = f"tb_guest_{os.getpid()}"
    null_sink(guest_sink)
    null_sink(f"tb_host_{os.getpid()}")
    base_env = {k: v for k, v in os.environ.items()}
    base_env.update(NO_COLOR="1")

    # The host: its settings hold its music folder; its account is given below, as its user would.
    (host_data / "Tambrel").mkdir(parents=True, exist_ok=True)
    (host_data / "Tambrel" / "config.toml").write_text(f'music_folders = ["{host_music}"]\n')
    host = Host(dict(base_env, XDG_DATA_HOME=str(host_data), PULSE_SINK=f"tb_host_{os.getpid()}",
                                TB_SLSKD_SCENARIO=scenario(network, {})))
    log(f"host serving at {host.base}")

    peers = {PEER: {"upload_speed": 1200000, "free_slot": True, "transfer": "complete", "speed": 2000000,
                    "files": [{"filename": f"@@vera\\Music\\{TUNE['artist']} - {TUNE['album']}\\01 - {TUNE['title']}.flac",
                               "size": shared.stat().st_size, "length": 30, "local": str(shared)}]}}
    greeting = "hi everyone, anyone into ambient?"
    guest_env = dict(base_env, XDG_DATA_HOME=str(guest_data), PULSE_SINK=f"tb_guest_{os.getpid()}",
                     TB_SLSKD_SCENARIO=scenario(network, {"peers": peers, "room_messages": [
                         {"room": ROOM, "username": "marta", "message": greeting, "after_ms": 0}]}))
    portal = Portal()
    w = Window(guest_env, "guest")
    log("the window shows the page")

    # --- Onboarding: the Soulseek account, then the music folder.
    w.js("await waitFor('the first-run screen', () => find('.tb-onboarding-cta', 'Choose your music folder'));")
    w.shot("01-onboarding")
    w.type('input[placeholder="Soulseek username"]', GUEST)
    w.type('input[placeholder="Soulseek password"]', "a-secret")
    w.js("await waitFor('Connect enabled', () => !find('.tb-onboarding-creds .tb-btn', 'Connect').disabled);")
    w.click(".tb-onboarding-creds .tb-btn", "Connect")
    w.js(f"""
      await waitFor('the pill', () => find('.tb-slsk-pill--on', 'Connected as {GUEST}'), 60000);
    """)
    w.shot("02-onboarding-connected")
    log("onboarding: connected to Soulseek")

    # The folder dialog, through the portal, answers with the music folder.
    portal.answer([str(music)])
    w.click(".tb-onboarding-cta", "Choose your music folder")
    w.js("""
      await waitFor('the shell', () => find('.tb-shell .tb-sidebar'), 60000);
    """)
    asked = portal.asked()
    if asked != [{"method": "OpenFile", "title": "Choose music folders", "directory": True, "multiple": True}]:
        fail(f"the folder dialog asked the portal {asked}, not for music folders")
    log("onboarding: the music folder chosen, the shell shows")

    # --- The scan: the albums page fills with the two albums.
    w.js("""
      click('.tb-nav-item', 'Albums');
      await waitFor('two albums', () => all('.tb-album-card').length >= 2 && find('.tb-album-card', 'Glass Rooms')
        && find('.tb-album-card', 'Night Sessions'), 60000);
    """)
    w.shot("03-albums-after-scan")
    log("scan: both albums in the library")

    # --- Play: a double click on a song; the player bar shows it playing, and the sink carries sound.
    w.js("""
      click('.tb-nav-item', 'Songs');
      await waitFor('four songs', () => all('.tb-track-row').length >= 4);
      dblclick('.tb-track-row', 'Night Drive');
      await waitFor('the player bar playing Night Drive', () =>
        text('.tb-playerbar-title-text') === 'Night Drive' && find('.tb-play-btn[aria-label="Pause"]'));
    """)
    w.shot("04-playing")
    peak = wait_until("sound on the window's sink", lambda: loudness(guest_sink), 20)
    log(f"play: Night Drive plays (peak {peak:.2f} on the sink)")

    # --- Repeat one: the bar's "Next:" names the song itself, and Next plays it again.
    w.js("""
      const repeat = need('.tb-transport-btn[aria-label="Toggle repeat"]');
      const before = find('.tb-playerbar-next') ? text('.tb-playerbar-next') : '';
      if (before.startsWith('Next: Night Drive')) throw new Error('the next line names the song playing: ' + before);
      repeat.click();
      await waitFor('repeat all', () => repeat.title === 'Repeat all');
      repeat.click();
      await waitFor('repeat one', () => repeat.title === 'Repeat one');
      await waitFor('the next line naming the song playing', () =>
        find('.tb-playerbar-next') && text('.tb-playerbar-next') === 'Next: Night Drive · The Lanterns');
    """)
    w.shot("04b-repeat-one")
    w.js("""
      click('.tb-transport-btn[aria-label="Next track"]');
      await waitFor('Night Drive again, playing', () => text('.tb-playerbar-title-text') === 'Night Drive'
        && find('.tb-play-btn[aria-label="Pause"]'));
      const repeat = need('.tb-transport-btn[aria-label="Toggle repeat"]');
      repeat.click();
      await waitFor('repeat off', () => repeat.title === 'Repeat off');
    """)
    log("repeat one: the bar names the song playing as next, and Next plays it again")
    w.js("""
      click('.tb-play-btn');
      await waitFor('paused', () => find('.tb-play-btn[aria-label="Play"]'));
    """)

    # The host, meanwhile: its account, its daemon, its library, the room.
    host.must("slsk_set_credentials", username=HOST, password="host-secret")
    host.must("slsk_setup")
    host.ipc("scan_library")
    wait_until("the host in the room", lambda: host.ipc("slsk_join_room", name=ROOM)["ok"], 60, 0.2)
    tune_id = wait_until("the host's copy of the tune", lambda: next(
        (t["id"] for t in host.must("search_tracks", query=TUNE["title"], limit=5) or []
         if t["title"] == TUNE["title"]), None), 60, 0.2)
    log("host: logged in as dj_ben, in the room, its library scanned")

    # --- Settings: downloads join the library on their own.
    w.js("""
      click('.tb-nav-item', 'Settings');
      const box = await waitFor('the auto-organize switch', () =>
        find('label.tb-check', 'Auto-organize downloads')?.querySelector('input'));
      if (!box.checked) box.click();
    """)
    w.js("""
      await waitFor('auto-organize on', () =>
        find('label.tb-check', 'Auto-organize downloads').querySelector('input').checked);
    """)

    # --- A Soulseek search, and a download that lands in the library.
    w.js("""
      click('.tb-nav-item', 'Soulseek');
      await waitFor('the search box', () => find('input[aria-label="Search Soulseek"]'));
    """)
    w.type('input[aria-label="Search Soulseek"]', "copper tide")
    w.js("""
      await waitFor('Search enabled', () => !find('.tb-btn', /^Search$/).disabled);
      click('.tb-btn', /^Search$/);
      await waitFor('the peer file', () => find('.tb-slsk-table tbody .tb-track-row', 'Copper Tide'), 30000);
    """)
    w.shot("05-soulseek-search")
    log("search: the peer's file is found")
    # The result table's boxes fit their cells, which would end them in a "…" otherwise; the list of recent
    # searches is drawn in the style sheet's input colours, not as the toolkit's grey button.
    spill = w.js("""
      await waitFor('the recent searches', () => find('select[aria-label="Recent searches"]'));
      return all('.tb-slsk-results .tb-slsk-check input').map((box) => {
        const cell = box.closest('td, th'), c = getComputedStyle(cell), b = getComputedStyle(box);
        const room = cell.getBoundingClientRect().right - parseFloat(c.paddingRight) - parseFloat(c.borderRightWidth);
        return box.getBoundingClientRect().right + parseFloat(b.marginRight) - room;
      }).filter((over) => over > 0.5);
    """)
    if spill:
        fail(f"check boxes of the result table overflow their cells by {spill} px, ending in an ellipsis")
    box = w.js("""
      const b = need('select[aria-label="Recent searches"]').getBoundingClientRect();
      return [[b.left + 4, b.top + b.height / 2], [b.right - 4, b.top + 4]];
    """)
    surface = (0x1C, 0x28, 0x39)  # --surface-2
    # Read from grabs until the window has drawn the list there: one taken before the page painted is black.
    seen = w.pixels_until(box, lambda px: all(max(abs(a - b) for a, b in zip(c, surface)) <= 12 for c in px), 30)
    if any(max(abs(a - b) for a, b in zip(px, surface)) > 12 for px in seen):
        fail(f"the recent-searches list shows {seen} inside its edges, not the inputs' colour {surface}")
    w.js("""
      const row = find('.tb-slsk-table tbody .tb-track-row', 'Copper Tide');
      const btn = [...row.querySelectorAll('.tb-btn')].find((b) => norm(b.textContent) === 'Download');
      btn.click();
      await waitFor('the download toast', () => toasts().some((t) => t.includes('Downloading 1 file from vinyl_vera')));
      click('.tb-slsk-tab', 'Downloads');
      await waitFor('the download done', () => find('.tb-slsk-table tbody tr', 'Copper Tide')
        ?.querySelector('.tb-transfer-state')?.textContent.includes('Done'), 60000);
      // Its bar is drawn full, as wide as its track, once its growth has played.
      const fill = find('.tb-slsk-table tbody tr', 'Copper Tide').querySelector('.tb-scan-fill');
      const widths = () => [fill.getBoundingClientRect().width, fill.parentElement.getBoundingClientRect().width];
      await waitFor('the full bar', () => widths()[1] > 0 && widths()[0] >= widths()[1] - 1, 5000)
        .catch(() => { throw new Error(`a done download's bar is ${widths().join(' of ')} px`); });
    """)
    w.shot("06-download-done")
    landed = wait_until("the download moved into the music folder",
                        lambda: next(iter(music.rglob(f"*{TUNE['title']}*.flac")), None), 60, 0.2)
    w.js(f"""
      click('.tb-nav-item', 'Songs');
      await waitFor('the downloaded song in the library', () => find('.tb-track-row', {json.dumps(TUNE["title"])}), 60000);
    """)
    w.shot("07-download-in-library")
    log(f"download: landed in the library at {landed.relative_to(music)}")

    # --- Chat: the room, a member's message, the host's, and the user's own.
    w.js(f"""
      click('.tb-nav-item', 'Chat');
      await waitFor('the chat page', () => find('.tb-chat-directory-toggle'));
      if (!find('.tb-chat-directory .tb-chat-thread', {json.dumps(ROOM)})) click('.tb-chat-directory-toggle');
      await waitFor('the room in the directory', () => find('.tb-chat-directory .tb-chat-thread', {json.dumps(ROOM)}), 30000);
      click('.tb-chat-directory .tb-chat-thread', {json.dumps(ROOM)});
      await waitFor('the greeting', () => find('.tb-chat-msg', {json.dumps(greeting)}), 30000);
    """)
    host.must("slsk_send_room_message", name=ROOM, text="welcome! a listening party starts in a minute")
    mine = "hello from a new listener"
    w.js("await waitFor('the host message', () => find('.tb-chat-msg', 'a listening party starts'), 30000);")
    w.type('input[aria-label="Message"]', mine)
    w.click('button[aria-label="Send"]')
    w.js(f"""
      await waitFor('the own message, as the user own', () => {{
        const m = find('.tb-chat-msg', {json.dumps(mine)});
        return m && m.classList.contains('is-own') && norm(m.querySelector('.tb-chat-msg-user').textContent) === 'me';
      }}, 30000);
    """)
    wait_until("the host reading the new user's message", lambda: any(
        m.get("text", m.get("message")) == mine for m in host.must("chat_history_room", room=ROOM, limit=50) or []),
        30, 0.2)
    w.shot("08-chat-room")
    log("chat: messages both ways between the two programs")

    # --- The party: the host starts it and plays the tune; the new user joins and hears it. The tune
    # lasts 30 s: between the host's play and the check of the sink come only the steps of joining (the
    # invite's screenshot comes before the play), or a busy machine could let it end unheard.
    host.must("party_start", room=ROOM)
    host.must("party_add", room=ROOM, trackId=tune_id)
    w.js("""
      await waitFor('the host party', () => find('.tb-party-host', 'host: dj_ben'), 30000);
      await waitFor('Join', () => find('.tb-party .tb-btn', /^Join$/));
    """)
    w.shot("09-party-invite")
    host.must("party_play", room=ROOM, index=0)
    w.js("await waitFor('the party playing', () => find('.tb-party-state.is-playing'), 30000);")
    w.click(".tb-party .tb-btn", "Join", exact=True)
    w.js(f"""
      await waitFor('the player following the party', () =>
        text('.tb-playerbar-title-text') === {json.dumps(TUNE["title"])} && find('.tb-play-btn[aria-label="Pause"]'), 30000);
      // The party's track is the whole queue now: nothing of the songs played before comes next.
      await waitFor('the queue of the party alone', () => !find('.tb-playerbar-next'));
    """)
    peak = wait_until("the party's tune on the window's sink", lambda: loudness(guest_sink), 20)
    log(f"party: joined, the window plays the host's track (peak {peak:.2f} on the sink)")
    w.shot("10-party-following")
    # The host pauses, and then plays on: the window follows both.
    host.must("party_pause", room=ROOM)
    w.js("await waitFor('the player paused with the host', () => find('.tb-play-btn[aria-label=\"Play\"]'), 30000);")
    host.must("party_play", room=ROOM, index=0)
    w.js("await waitFor('the player playing on with the host', () => find('.tb-play-btn[aria-label=\"Pause\"]'), 30000);")
    wait_until("the tune again on the window's sink", lambda: loudness(guest_sink), 20)
    log("party: the window paused and played on with the host")

    host.stop()
    w.proc.send_signal(signal.SIGTERM)
    rc = w.proc.wait(timeout=30)
    if rc != 0:
        fail(f"tambrel exited with {rc} after SIGTERM")
    print("new user run: onboarding, scan, play, search, download into the library, room messages, "
          "a followed party - all in the real window", flush=True)


def cleanup():
    end_children()
    for m in sinks:
        subprocess.run(["pactl", "unload-module", m], capture_output=True)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        cleanup()
