// Starts the real program in serve mode with a private data folder and a known token, and a headless
// chromium on a fresh profile, for the browser tests.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../../../..");

export function buildDir(): string {
  return resolve(process.env.TB_BUILD_DIR ?? join(REPO, "build/release"));
}

export function tambrelBinary(): string {
  if (process.env.TAMBREL_BIN) return resolve(process.env.TAMBREL_BIN);
  return join(buildDir(), "apps/desktop/app/tambrel");
}

/** The program's version from its one source, the project line of the top CMakeLists.txt. */
export function projectVersion(): string {
  const m = /project\(\s*tambrel\s+VERSION\s+([0-9.]+)/.exec(readFileSync(join(REPO, "CMakeLists.txt"), "utf8"));
  if (!m) throw new Error("no project VERSION in CMakeLists.txt");
  return m[1];
}

/** Where the test run keeps its screenshots: under the build folder. */
export function screenshotPath(name: string): string {
  const dir = join(buildDir(), "ui-screenshots");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

const run = promisify(execFile);

export interface FixtureShape {
  albums: number;
  perAlbum: number;
  seconds: number;
  /** Albums (by index) that get an embedded cover. */
  covers?: number;
}

/** Renders one generated source (an ffmpeg lavfi graph: a sine tone, a gradient picture) into `file`
 * with the output options given. */
export async function generate(source: string, out: string[], file: string): Promise<void> {
  await run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, ...out, file]);
}

/** ffmpeg's options that tag a file with these fields. */
export const metadata = (tags: Record<string, string>) =>
  Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]);

/** Writes a small real library: copies of one FLAC tone, each tagged with title, artist, album artist,
 * album, track number, genre and year, the first `covers` albums with an embedded cover picture. */
export async function makeLibrary(dir: string, shape: FixtureShape): Promise<string[]> {
  mkdirSync(dir, { recursive: true });
  const tone = join(dir, ".tone.flac");
  await generate(`sine=f=330:r=44100:d=${shape.seconds}`, ["-c:a", "flac"], tone);
  const words = [
    "Night",
    "River",
    "Glass",
    "Ember",
    "Static",
    "Harbor",
    "Velvet",
    "Signal",
    "Orbit",
    "Lantern",
    "Copper",
    "Tide",
  ];
  const colours = ["#c5f24b", "#6ba8f2", "#f2564c", "#4fd9a0", "#f2c14e", "#9ba7bc", "#2d3d52"];
  const paths: string[] = [];
  for (let a = 0; a < shape.albums; a++) {
    const album = `${words[a % words.length]} ${["Sessions", "Tapes", "Rooms", "Lines"][a % 4]}${a >= words.length ? ` ${a}` : ""}`;
    const artist = `The ${words[(a * 5 + 3) % words.length]}s`;
    let cover: string | null = null;
    if (a < (shape.covers ?? 0)) {
      cover = join(dir, `.cover-${a}.png`);
      const [c0, c1] = [colours[a % colours.length], colours[(a + 3) % colours.length]];
      await generate(`gradients=s=300x300:c0=${c0}:c1=${c1}:x0=0:y0=0:x1=300:y1=300:d=1`, ["-frames:v", "1"], cover);
    }
    for (let t = 0; t < shape.perAlbum; t++) {
      const file = join(dir, `${String(a).padStart(3, "0")}-${t + 1}.flac`);
      paths.push(file);
      const title = `${words[(a + t * 7) % words.length]} ${["Drive", "Song", "Echo", "Waltz", "Theme"][t % 5]}`;
      copyFileSync(tone, file);
      const args = [
        `--set-tag=TITLE=${title}`,
        `--set-tag=ARTIST=${artist}`,
        `--set-tag=ALBUMARTIST=${artist}`,
        `--set-tag=ALBUM=${album}`,
        `--set-tag=TRACKNUMBER=${t + 1}`,
        "--set-tag=GENRE=Ambient",
        `--set-tag=DATE=${2001 + a}`,
      ];
      if (cover) args.push(`--import-picture-from=3||||${cover}`);
      await run("metaflac", [...args, file]);
    }
  }
  rmSync(tone);
  return paths;
}

/** Writes `count` copies of one short tagged tone into a folder. */
export async function copyMany(dir: string, count: number): Promise<void> {
  mkdirSync(dir, { recursive: true });
  const first = join(dir, "copy-0.flac");
  await generate(
    "sine=f=500:r=22050:d=0.2",
    ["-c:a", "flac", ...metadata({ title: "Copy", artist: "The Copies", album: "Copies" })],
    first,
  );
  for (let i = 1; i < count; i++) copyFileSync(first, join(dir, `copy-${i}.flac`));
}

/** Opens the page of a backend in a new tab, collecting the page's errors. */
export async function openPage(browser: Browser, on: Backend, query = ""): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  // A step that hangs fails on its own, under the test's limit, so the report names the step.
  page.setDefaultTimeout(25000);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(`${on.base}/?token=${on.token}${query}`);
  return { page, errors };
}

/** The page at 1440 × 900 with its calls recorded, once the shell is drawn and the toasts on it are noted. */
export async function openShell(
  browser: Browser,
  on: Backend,
): Promise<{ page: Page; errors: string[]; calls: ReturnType<typeof recordCalls> }> {
  const { page, errors } = await openPage(browser, on);
  await page.setViewportSize({ width: 1440, height: 900 });
  const calls = recordCalls(page);
  await page.locator(".tb-shell .tb-sidebar").waitFor();
  await noteToasts(page);
  return { page, errors, calls };
}

export interface Backend {
  base: string; // http://127.0.0.1:PORT
  token: string;
  data: string; // the private data folder (XDG_DATA_HOME)
  log: () => string;
  ipc<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: T; error?: string }>;
  /** Queues answers for the next native dialogs (serve mode's scripted stand-in). */
  scriptDialogs(answers: (string | string[] | null)[]): Promise<void>;
  /** Ends the program and starts it again on the same data folder (a new port: `base` follows; with
   * `samePort` the port the program had, so the page keeps its origin and its local storage; with `token`
   * a new token, which `token` follows; `between` runs while the program is down). */
  restart(options?: { samePort?: boolean; token?: string; between?: () => Promise<void> }): Promise<void>;
  stop(): Promise<void>;
}

export interface BackendOptions {
  /** Prepares the data folder before the program starts (a generated library, settings). */
  prepare?: (data: string) => void | Promise<void>;
  env?: Record<string, string>;
  /** Off: no scripted dialogs; the page answers every file and folder dialog itself, as a person's
   * browser does. On by default. */
  hooks?: boolean;
}

// Every child the harness starts, killed when the test process ends with it still running: a file whose
// hook failed never reaches its own stop calls.
const running = new Set<ChildProcess>();
process.once("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});
function tracked<T extends ChildProcess>(child: T): T {
  running.add(child);
  child.once("exit", () => running.delete(child));
  return child;
}

/** A session bus with an unlocked keyring of its own, for one backend and its restarts. The program names
 * its keyring entries by product and key alone, so on the run's one keyring every program of the run
 * shares them: another test's settings save removes or replaces this one's stored password. */
async function startKeyring(): Promise<{ address: string; stop(): Promise<void> }> {
  const home = mkdtempSync(join(tmpdir(), "tb-ui-keyring-"));
  mkdirSync(join(home, ".local/share"), { recursive: true });
  mkdirSync(join(home, ".config"), { recursive: true });
  mkdirSync(join(home, "run"), { mode: 0o700 });
  const bus = tracked(
    spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "inherit"] }),
  );
  const address = await new Promise<string>((resolveAddress, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the backend's session bus gave no address within 20 s")), 20000);
    bus.stdout!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const line = text.split("\n");
      if (line.length > 1) {
        clearTimeout(timer);
        resolveAddress(line[0].trim());
      }
    });
    bus.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the backend's session bus exited (${code})`));
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = tracked(
    spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: {
        ...env,
        HOME: home,
        XDG_DATA_HOME: join(home, ".local/share"),
        XDG_CONFIG_HOME: join(home, ".config"),
        XDG_RUNTIME_DIR: join(home, "run"),
      },
      stdio: ["pipe", "ignore", "ignore"],
    }),
  );
  keyring.stdin!.end("tb-test");
  // Ready once it owns the Secret Service name: a program asking earlier would have the bus start a
  // second, locked daemon.
  await run(join(REPO, "scripts/wait-secret-service"), [], { env }).catch(() => {
    throw new Error("the backend's keyring did not take the Secret Service name");
  });
  const stopChild = async (child: ChildProcess) => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGKILL");
    await gone;
  };
  return {
    address,
    async stop() {
      await stopChild(keyring);
      await stopChild(bus);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const bin = tambrelBinary();
  if (!existsSync(bin)) throw new Error(`the tambrel binary is not built: ${bin}`);
  const data = mkdtempSync(join(tmpdir(), "tb-ui-data-"));
  await options.prepare?.(data);
  let token = randomBytes(16).toString("hex");
  const keyring = await startKeyring();
  let output = "";

  // One run of the program on the data folder; a restart runs it again on the same folder and token.
  const launch = async (port?: string): Promise<{ child: ChildProcess; base: string }> => {
    // TAMBREL_TEST_HOOKS opens serve mode's scripted dialogs (/test/...) to the tests.
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      ...options.env,
      XDG_DATA_HOME: data,
      TAMBREL_SERVE_TOKEN: token,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
    };
    if (options.hooks === false) delete env.TAMBREL_TEST_HOOKS;
    else env.TAMBREL_TEST_HOOKS = "1";
    const child: ChildProcess = tracked(
      spawn(bin, port ? ["--serve", "--port", port] : ["--serve"], {
        env,
        stdio: ["ignore", "pipe", "pipe"],
      }),
    );
    let mine = "";
    const base = await new Promise<string>((resolveBase, reject) => {
      const timer = setTimeout(() => reject(new Error(`no serve address within 20 s; output:\n${mine}`)), 20000);
      const scan = (chunk: Buffer) => {
        output += chunk.toString();
        mine += chunk.toString();
        const m = /http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z_-]+)/.exec(mine);
        if (m) {
          clearTimeout(timer);
          if (m[2] !== token) reject(new Error(`served with token ${m[2]}, not the one set`));
          resolveBase(`http://127.0.0.1:${m[1]}`);
        }
      };
      child.stdout!.on("data", scan);
      child.stderr!.on("data", scan);
      child.on("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`tambrel exited (${code}) before serving; output:\n${mine}`));
      });
    });
    return { child, base };
  };
  const end = async (child: ChildProcess) => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 8000);
      await gone;
      clearTimeout(timer);
    }
  };

  let run = await launch().catch(async (e) => {
    await keyring.stop();
    throw e;
  });
  const backend: Backend = {
    base: run.base,
    token,
    data,
    log: () => output,
    async scriptDialogs(answers) {
      const res = await fetch(`${backend.base}/test/dialog`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
        body: JSON.stringify(answers),
      });
      if (res.status !== 200) throw new Error(`/test/dialog answered HTTP ${res.status}`);
    },
    async ipc(cmd, args = {}) {
      const res = await fetch(`${backend.base}/ipc`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
        body: JSON.stringify({ cmd, args }),
      });
      if (res.status !== 200) throw new Error(`/ipc answered HTTP ${res.status}`);
      return res.json();
    },
    async restart(options = {}) {
      await end(run.child);
      await options.between?.();
      if (options.token) token = backend.token = options.token;
      run = await launch(options.samePort ? new URL(backend.base).port : undefined);
      backend.base = run.base;
    },
    async stop() {
      await end(run.child);
      await keyring.stop();
      rmSync(data, { recursive: true, force: true });
    },
  };
  return backend;
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function startBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "tb-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The Last.fm stand-in (tests/standins/lastfm) as a child process, for TAMBREL_LASTFM_URL. */
export interface LastfmStandin {
  url: string;
  bodies(): Promise<string[]>;
  stop(): Promise<void>;
}

export async function startLastfmStandin(account: {
  apiKey: string;
  secret: string;
  user: string;
  password: string;
  sessionKey: string;
}): Promise<LastfmStandin> {
  const bin = join(buildDir(), "tests/standins/lastfm/lastfm-standin");
  if (!existsSync(bin)) throw new Error(`the Last.fm stand-in is not built: ${bin}`);
  const child = tracked(
    spawn(
      bin,
      [
        "--api-key",
        account.apiKey,
        "--secret",
        account.secret,
        "--user",
        account.user,
        "--password",
        account.password,
        "--session-key",
        account.sessionKey,
      ],
      { stdio: ["ignore", "pipe", "inherit"] },
    ),
  );
  const port = await new Promise<number>((resolvePort, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the Last.fm stand-in printed no port: ${out}`)), 20000);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the Last.fm stand-in exited (${code})`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async bodies() {
      return (await fetch(`${url}/__test/bodies`)).json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGKILL");
        await gone;
      }
    },
  };
}

// Runs in the page: notes every toast shown from then on. It watches the document, which exists also
// before the page's first script runs.
function watchToasts() {
  const w = window as unknown as { __toasts?: string[] };
  if (w.__toasts) return;
  const seen: string[] = [];
  w.__toasts = seen;
  new MutationObserver(() => {
    for (const el of document.querySelectorAll(".tb-toast")) {
      const t = `${el.className}: ${el.querySelector(".tb-toast-msg")?.textContent} [${el.querySelector(".tb-toast-action")?.textContent ?? ""}]`;
      if (!seen.includes(t)) seen.push(t);
    }
  }).observe(document, { subtree: true, childList: true });
}

/** Notes every toast the page shows from now on in `window.__toasts` ("kind-class: text [action]"), so
 * a short-lived one is never missed on a slow machine. */
export async function noteToasts(page: Page): Promise<void> {
  await page.evaluate(watchToasts);
}

/** As `noteToasts`, from the start of every page this tab loads next: for a toast its first moments show. */
export async function noteToastsFromTheStart(page: Page): Promise<void> {
  await page.addInitScript(watchToasts);
}

/** Waits until a toast with this text (and kind, "success", "error" or "info") has shown. */
export async function toastShown(
  page: Page,
  text: string,
  kind: "success" | "error" | "info" = "success",
): Promise<void> {
  // An info toast may carry no kind class of its own.
  const classes = kind === "info" ? ["tb-toast", "tb-toast tb-toast--info"] : [`tb-toast tb-toast--${kind}`];
  try {
    await page.waitForFunction(
      ([cs, t]) =>
        ((window as unknown as { __toasts?: string[] }).__toasts ?? []).some((x) =>
          cs.some((c) => x.startsWith(`${c}: ${t} [`)),
        ),
      [classes, text] as const,
      { timeout: 20000 },
    );
  } catch (e) {
    const seen = await page.evaluate(() => (window as unknown as { __toasts?: string[] }).__toasts ?? []);
    throw new Error(`no toast "${text}" (${kind}); seen: ${JSON.stringify(seen)}`, { cause: e });
  }
}

/** Every backend call the page sends from now on, in order, read from the requests themselves. */
export function recordCalls(page: Page): { cmd: string; args: Record<string, unknown>; raw: string }[] {
  const calls: { cmd: string; args: Record<string, unknown>; raw: string }[] = [];
  page.on("request", (req) => {
    if (req.method() !== "POST" || !req.url().endsWith("/ipc")) return;
    const raw = req.postData() ?? "";
    try {
      const body = JSON.parse(raw) as { cmd: string; args: Record<string, unknown> };
      calls.push({ cmd: body.cmd, args: body.args, raw });
    } catch {
      // not a call of ours
    }
  });
  return calls;
}

/** A stand-in process that prints one JSON line of addresses to set, then answers one JSON command per
 * line on its standard input with one line. */
export interface LineStandin {
  /** The environment variables that point the program at the stand-in. */
  env: Record<string, string>;
  send<T = unknown>(command: Record<string, unknown>): Promise<T>;
  stop(): Promise<void>;
}

async function startLineStandin(relative: string, what: string): Promise<LineStandin> {
  const bin = join(buildDir(), relative);
  if (!existsSync(bin)) throw new Error(`the ${what} stand-in is not built: ${bin}`);
  const child = tracked(spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] }));
  const waiting: ((line: string) => void)[] = [];
  let buffered = "";
  child.stdout!.on("data", (chunk: Buffer) => {
    buffered += chunk.toString();
    let at: number;
    while ((at = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      waiting.shift()?.(line);
    }
  });
  const nextLine = () => new Promise<string>((r) => waiting.push(r));
  const env = JSON.parse(await nextLine()) as Record<string, string>;
  // One command at a time: each answer is the next line.
  let chain: Promise<unknown> = Promise.resolve();
  return {
    env,
    send<T>(command: Record<string, unknown>) {
      const result = chain.then(async () => {
        const line = nextLine();
        child.stdin!.write(`${JSON.stringify(command)}\n`);
        const answer = JSON.parse(await line) as { ok: boolean; value?: T; error?: string };
        if (!answer.ok) throw new Error(`stand-in: ${answer.error}`);
        return answer.value as T;
      });
      chain = result.catch(() => {});
      return result;
    },
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.stdin!.end();
      await gone;
    },
  };
}

/** The MusicBrainz, Cover Art Archive and LRCLIB stand-ins (tests/standins/web) as one child process;
 * `env` holds TAMBREL_MUSICBRAINZ_URL, TAMBREL_COVERARTARCHIVE_URL and TAMBREL_LRCLIB_URL. */
export type WebStandins = LineStandin;
export const startWebStandins = (): Promise<WebStandins> =>
  startLineStandin("tests/standins/web/tb-web-standin", "web");

/** The daemon's release host and the public-address lookup (tests/standins/release) as one child
 * process; `env` holds the TAMBREL_SLSKD_*_URL addresses and TAMBREL_IPCHECK_URL. */
export const startReleaseStandin = (): Promise<LineStandin> =>
  startLineStandin("tests/standins/release/tb-release-standin", "release");

/** Puts the daemon stand-in (tests/standins/slskd) where the program keeps the daemon it installed, so
 * that connecting starts it as the real daemon would be started. */
export function installDaemonStandin(data: string): void {
  const bin = join(buildDir(), "tests/standins/slskd/slskd-standin");
  if (!existsSync(bin)) throw new Error(`the daemon stand-in is not built: ${bin}`);
  const dir = join(data, "Tambrel", "bin");
  mkdirSync(dir, { recursive: true });
  copyFileSync(bin, join(dir, "slskd"));
  chmodSync(join(dir, "slskd"), 0o755);
  // The version an installation records beside the daemon: the release the build pins.
  const pinned = /set\(TAMBREL_SLSKD_VERSION "([^"]+)"/.exec(
    readFileSync(join(REPO, "libs/tb-slsk/src/daemon/deps.cmake"), "utf8"),
  );
  if (!pinned) throw new Error("no TAMBREL_SLSKD_VERSION in libs/tb-slsk/src/daemon/deps.cmake");
  writeFileSync(join(dir, ".version"), `${pinned[1]}\n`);
}

/** The running daemon stand-in's control paths, on the port the program wrote into its slskd.yml. */
export interface DaemonControl {
  base: string;
  scenario(members: Record<string, unknown>): Promise<void>;
  post(path: string, body: unknown): Promise<void>;
  state<T = Record<string, unknown>>(): Promise<T>;
  log(): Promise<{ method: string; path: string; target: string; body: string }[]>;
}

function findFile(dir: string, name: string): string | null {
  if (!existsSync(dir)) return null;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return p;
    if (entry.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

export async function daemonControl(data: string): Promise<DaemonControl> {
  const deadline = Date.now() + 30000;
  let port: number | null = null;
  while (port === null) {
    const yml = findFile(data, "slskd.yml");
    const text = yml ? readFileSync(yml, "utf8") : "";
    const m = /^web:\s*\n(?:[ \t]+.*\n)*?[ \t]+port:\s*(\d+)/m.exec(text);
    if (m) port = Number(m[1]);
    else if (Date.now() > deadline) throw new Error("no slskd.yml with a web port under the data folder");
    else await new Promise((r) => setTimeout(r, 100));
  }
  const base = `http://127.0.0.1:${port}`;
  const post = async (path: string, body: unknown) => {
    const res = await fetch(`${base}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (res.status >= 300) throw new Error(`${path} answered HTTP ${res.status}`);
  };
  return {
    base,
    scenario: (members) => post("/__test/scenario", members),
    post,
    state: async () => (await fetch(`${base}/__test/state`)).json(),
    log: async () => (await fetch(`${base}/__test/log`)).json(),
  };
}

/** Waits until `read` gives a value `ok` accepts (generous deadline, short steps). */
export async function waitFor<T>(what: string, read: () => Promise<T>, ok: (v: T) => boolean, ms = 30000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await read();
    if (ok(v)) return v;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Scans the library (its one music folder set to `folder` first, where given) and waits until it holds
 * `count` tracks. */
export async function scanLibrary(on: Backend, count: number, folder?: string): Promise<void> {
  const calls: [string, Record<string, unknown>][] = [["scan_library", {}]];
  if (folder !== undefined) calls.unshift(["set_music_folders", { folders: [folder] }]);
  for (const [cmd, args] of calls) {
    const r = await on.ipc(cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  }
  await waitFor(
    "the scanned library",
    async () => ((await on.ipc<unknown[]>("all_tracks")).value ?? []).length,
    (n) => n === count,
  );
}

/** Pictures of the page at the two window sizes a person uses: 1280 × 800 and 1920 × 1080. */
export async function screenshots(page: Page, name: string): Promise<void> {
  const before = page.viewportSize();
  for (const [w, h] of [
    [1280, 800],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath(`${name}-${w}x${h}.png`) });
  }
  if (before) await page.setViewportSize(before);
}

/** One short tone with the tags given, for files a peer offers or a library needs: FLAC, or MP3 for a
 * path ending in ".mp3". */
export async function taggedTone(path: string, tags: { title: string; artist: string; album: string }): Promise<void> {
  mkdirSync(dirname(path), { recursive: true });
  await generate(
    "sine=f=440:r=22050:d=1",
    ["-c:a", path.endsWith(".mp3") ? "libmp3lame" : "flac", ...metadata(tags)],
    path,
  );
}

/** Follows the program's event stream, handing the data of each `name` event to `take`, until `take`
 * answers true (or `ms` pass: an error naming the last data). `poke`, when given, runs every 250 ms
 * meanwhile (to make the program send what is awaited). */
async function followEvents(
  on: Backend,
  name: string,
  take: (data: string) => boolean,
  ms: number,
  poke?: () => Promise<unknown>,
): Promise<void> {
  const abort = new AbortController();
  const res = await fetch(`${on.base}/events?token=${on.token}`, { signal: abort.signal });
  if (res.status !== 200 || !res.body) throw new Error(`/events answered HTTP ${res.status}`);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let seen = false;
  let last = "";
  const reading = (async () => {
    let buffered = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffered += decoder.decode(value, { stream: true });
      let at: number;
      while ((at = buffered.indexOf("\n\n")) >= 0) {
        const frame = buffered.slice(0, at);
        buffered = buffered.slice(at + 2);
        const data = /^data: (.*)$/m.exec(frame)?.[1];
        if (/^event: (.*)$/m.exec(frame)?.[1] !== name || !data) continue;
        last = data;
        if (take(data)) seen = true;
      }
    }
  })().catch(() => {});
  try {
    const deadline = Date.now() + ms;
    while (!seen) {
      if (Date.now() > deadline) throw new Error(`no awaited ${name} within ${ms} ms; last ${last}`);
      await poke?.();
      await new Promise((r) => setTimeout(r, poke ? 250 : 50));
    }
  } finally {
    abort.abort();
    await reading;
  }
}

/** Waits until the program itself reports the daemon logged in. The answers of `slsk_status` carry only
 * what the program knows locally (never the login); the live status comes as "slsk://status" events, so
 * this reads the event stream while asking for fresh statuses. */
export async function waitForLogin(on: Backend, ms = 60000): Promise<void> {
  await followEvents(
    on,
    "slsk://status",
    (data) => (JSON.parse(data) as { logged_in?: boolean }).logged_in === true,
    ms,
    () => on.ipc("slsk_status"),
  );
}

/** Waits for `count` more transfer syncs (each pushes "transfer://update"): after two, one sync has
 * read the daemon's list and written the rows entirely after the call. */
export async function transferSyncs(on: Backend, count = 2, ms = 30000): Promise<void> {
  let n = 0;
  await followEvents(on, "transfer://update", () => ++n >= count, ms);
}
