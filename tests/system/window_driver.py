"""The real window driven by WebKitGTK's own WebDriver, for the system tests that use it as a person would.

The program is started with --automation and WebKitWebDriver speaks to it over its inspector server; a test
gives real clicks, key strokes and pointer drags through the driver, and runs the page's own events as
asynchronous scripts in the real web view, which also wait for what the page shows. Screenshots of the window
go to the screenshot folder as <prefix>-<name>.png.
"""
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path
from types import SimpleNamespace

# The run's own folders and binary, set by begin().
S = SimpleNamespace(tambrel=None, work=None, shots=None, prefix="window", t0=time.monotonic())
children = []  # (name, Popen), ended in reverse order
WINDOW = []  # the window's X id, once it shows
_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent(parent):
    """In the child before exec: the kernel kills it when the test's process ends, however that ends (a
    timeout's SIGKILL runs no clean-up of ours)."""
    def set_up():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the test ended between the fork and the prctl
            os._exit(1)
    return set_up


def start(name, cmd, **kw):
    """Starts a child that the run ends (end_children), and that dies with the test's process."""
    p = subprocess.Popen(cmd, preexec_fn=_die_with_parent(os.getpid()), **kw)
    children.append((name, p))
    return p


def begin(tambrel, work, shots, prefix):
    S.tambrel, S.work, S.shots, S.prefix = Path(tambrel), Path(work), Path(shots), prefix
    S.shots.mkdir(parents=True, exist_ok=True)
    S.t0 = time.monotonic()
    # A stop asked from outside (ctest's, a person's Ctrl-C) ends the run through its clean-up too.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda n, _f: sys.exit(128 + n))


def log(msg):
    print(f"[{time.monotonic() - S.t0:6.1f}s] {msg}", flush=True)


def fail(msg):
    print(f"FAIL: {msg}", flush=True)
    if WINDOW:
        shot = S.shots / f"{S.prefix}-failed.png"
        subprocess.run(["import", "-window", WINDOW[0], str(shot)], capture_output=True)
        print(f"the window as it was: {shot}")
    for name, p in children:
        out = S.work / f"{name}.log"
        if out.exists():
            print(f"--- {name} log (last 40 lines) ---")
            print("\n".join(out.read_text(errors="replace").splitlines()[-40:]))
    sys.exit(1)


def wait_until(what, fn, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            fail(f"{what}: not within {timeout:.0f} s")
        time.sleep(step)


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def end_children():
    for name, p in reversed(children):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


# Real tagged FLAC files made here.
def tone(path, freq, secs, tags):
    path.parent.mkdir(parents=True, exist_ok=True)
    meta = []
    for k, v in tags.items():
        meta += ["-metadata", f"{k}={v}"]
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=f={freq}:r=44100:d={secs}",
        "-c:a", "flac", *meta, str(path))



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


PRELUDE = r"""
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const all = (sel, text) => [...document.querySelectorAll(sel)].filter((e) =>
  text === undefined ? true : text instanceof RegExp ? text.test(norm(e.textContent)) : norm(e.textContent).includes(text));
const find = (sel, text) => all(sel, text)[0] || null;
const need = (sel, text) => {
  const el = find(sel, text);
  if (!el) throw new Error(`nothing matches ${sel}${text === undefined ? "" : ` with "${text}"`}`);
  return el;
};
const click = (sel, text) => {
  const el = need(sel, text);
  if (el.disabled) throw new Error(`${sel} "${text ?? ""}" is disabled`);
  el.scrollIntoView({ block: "center" });
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup"])
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window }));
  el.click();
  return true;
};
const dblclick = (sel, text) => {
  const el = need(sel, text);
  el.scrollIntoView({ block: "center" });
  el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, view: window }));
  return true;
};
// Types into a field as React hears it: the native value setter, then an input event.
const type = (sel, value) => {
  const el = need(sel);
  el.focus();
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
};
const key = (sel, k) => {
  const el = need(sel);
  for (const t of ["keydown", "keypress", "keyup"])
    el.dispatchEvent(new KeyboardEvent(t, { key: k, code: k, bubbles: true, cancelable: true }));
  return true;
};
const text = (sel) => norm(need(sel).textContent);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (what, fn, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    let v = null;
    try { v = fn(); } catch (e) { v = null; }
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${ms / 1000} s for ${what}`);
    await sleep(50);
  }
};
const toasts = () => all(".tb-toast").map((e) => norm(e.textContent));
"""


class Window:
    def __init__(self, env, name="window"):
        # The inspector server WebKit opens at this address is how the driver reaches the window.
        inspector = free_port()
        env = dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}", GTK_USE_PORTAL="1")
        out = open(S.work / f"{name}.log", "w")
        self.proc = start(name, [str(S.tambrel), "--automation"], env=env, stdout=out, stderr=subprocess.STDOUT)

        def shown():
            if self.proc.poll() is not None:
                fail(f"tambrel ended ({self.proc.returncode}) before its window showed")
            # This program's own window: another test may show one of the same name on the display.
            r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                                "--name", "^Tambrel$"], capture_output=True, text=True)
            return r.stdout.split()[0] if r.stdout.split() else None

        self.win = wait_until("the window titled Tambrel", shown, 60)
        WINDOW.append(self.win)
        wait_until("the window's inspector server", lambda: listening(inspector), 30)
        self.base = f"http://127.0.0.1:{free_port()}"
        driver = start("webdriver", ["WebKitWebDriver", f"--port={self.base.rsplit(':', 1)[1]}",
                                     f"--target=127.0.0.1:{inspector}"],
                       stdout=open(S.work / "webdriver.log", "w"), stderr=subprocess.STDOUT)

        def ready():
            if driver.poll() is not None:
                fail(f"WebKitWebDriver ended ({driver.returncode})")
            try:
                with urllib.request.urlopen(self.base + "/status", timeout=5) as r:
                    return json.loads(r.read())["value"]["ready"]
            except OSError:
                return False

        wait_until("the WebDriver", ready, 30)
        # The page's own waits run up to a minute; a script gets two.
        self.session = self.wd("POST", "/session", {"capabilities": {"alwaysMatch": {
            "timeouts": {"script": 120000}}}}, timeout=60)["sessionId"]
        wait_until("the page", lambda: self.js("return document.readyState === 'complete' && "
                                               "!!document.querySelector('#root *')"), 60, 0.1)

    def wd(self, method, path, body=None, timeout=150):
        """One WebDriver call; its value. A WebDriver error fails the run."""
        req = urllib.request.Request(self.base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            v = json.loads(e.read() or b"{}").get("value", {})
            fail(f"WebDriver {method} {path}: {v.get('error')}: {v.get('message')}")
        except TimeoutError:
            fail(f"WebDriver {method} {path}: no answer within {timeout} s")

    def js(self, body):
        """Runs the body in the page as an async function after the prelude; its value, or the run fails
        with what the page threw."""
        t0 = time.monotonic()
        script = ("const done = arguments[arguments.length - 1];\n(async () => {\n" + PRELUDE + "\n" + body +
                  "\n})().then((v) => done({ok: true, value: v === undefined ? null : v}),\n"
                  "  (e) => done({ok: false, error: String((e && e.message) || e)}));")
        r = self.wd("POST", f"/session/{self.session}/execute/async", {"script": script, "args": []})
        if not r["ok"]:
            fail(f"in the page: {r['error']}\n  script: {body.strip()[:300]}")
        if time.monotonic() - t0 > 1.5:
            log(f"  (page step {time.monotonic() - t0:.1f} s: {body.strip().splitlines()[0][:70]})")
        return r["value"]

    def element(self, sel, text=None, exact=False):
        """The WebDriver reference of the first element matching the selector and holding the text (or
        holding just that text, when exact)."""
        match = "" if text is None else ", " + (
            f"new RegExp({json.dumps('^' + re.escape(text) + '$')})" if exact else json.dumps(text))
        return self.js(f"return need({json.dumps(sel)}{match});")

    def click(self, sel, text=None, exact=False):
        """A real click on the element, as the driver gives it: scrolled into view, at its centre."""
        ref = next(iter(self.element(sel, text, exact).values()))
        self.wd("POST", f"/session/{self.session}/element/{ref}/click", {})

    def actions(self, pointer):
        """One sequence of real pointer actions (moves, button presses and releases), then all released."""
        self.wd("POST", f"/session/{self.session}/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]})
        self.wd("DELETE", f"/session/{self.session}/actions")

    def type(self, sel, text):
        """Real key strokes into the field, after a click that focuses it."""
        ref = next(iter(self.element(sel).values()))
        self.wd("POST", f"/session/{self.session}/element/{ref}/value", {"text": text})

    def pixels(self, points):
        """The colours (r, g, b) the window shows at these page points, read from a grab of the window,
        which must be as large as the page for the two to share their coordinates."""
        grab = S.work / "pixels.bmp"
        run("import", "-window", self.win, str(grab))
        size = run("identify", "-format", "%w %h", str(grab)).split()
        page = self.js("return [innerWidth, innerHeight];")
        if [int(v) for v in size] != page:
            fail(f"the window's grab is {size}, its page {page}: their points differ")
        out = []
        for x, y in points:
            txt = run("convert", str(grab), "-crop", f"1x1+{int(x)}+{int(y)}", "-depth", "8", "txt:-")
            out.append(tuple(int(v) for v in re.search(r"\((\d+),(\d+),(\d+)", txt).groups()))
        return out

    def pixels_until(self, points, drawn, timeout):
        """The colours at these page points from the first grab whose colours satisfy `drawn`, read after
        each frame the page draws; the last grab's when none does within `timeout` seconds, for the caller
        to report."""
        deadline = time.monotonic() + timeout
        while True:
            self.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
            seen = self.pixels(points)
            if drawn(seen) or time.monotonic() > deadline:
                return seen
            time.sleep(0.1)

    def shot(self, name):
        """A screenshot of the window once the page has drawn and settled: two equal grabs in a row, or
        the last of a few where something moves (a playing track's bar)."""
        self.js("await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => "
                "requestAnimationFrame(r)));")
        path = S.shots / f"{S.prefix}-{name}.png"
        grab = S.work / "shot.bmp"
        prev = None
        for _ in range(6):
            run("import", "-window", self.win, str(grab))
            cur = grab.read_bytes()
            if cur == prev:
                break
            prev = cur
            time.sleep(0.1)
        run("convert", str(grab), str(path))
        log(f"screenshot {path.name}")
