// Starts the real program in serve mode with a private data folder and a known token, and a headless
// chromium on a fresh profile, for the browser tests.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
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

/** Writes a small real library: copies of one FLAC tone, each tagged with title, artist, album artist,
 * album, track number, genre and year, the first `covers` albums with an embedded cover picture. */
export async function makeLibrary(dir: string, shape: FixtureShape): Promise<string[]> {
  mkdirSync(dir, { recursive: true });
  const tone = join(dir, ".tone.flac");
  await run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `sine=f=330:r=44100:d=${shape.seconds}`,
    "-c:a", "flac", tone]);
  const words = ["Night", "River", "Glass", "Ember", "Static", "Harbor", "Velvet", "Signal", "Orbit", "Lantern", "Copper", "Tide"];
  const colours = ["#c5f24b", "#6ba8f2", "#f2564c", "#4fd9a0", "#f2c14e", "#9ba7bc", "#2d3d52"];
  const paths: string[] = [];
  for (let a = 0; a < shape.albums; a++) {
    const album = `${words[a % words.length]} ${["Sessions", "Tapes", "Rooms", "Lines"][a % 4]}${a >= words.length ? ` ${a}` : ""}`;
    const artist = `The ${words[(a * 5 + 3) % words.length]}s`;
    let cover: string | null = null;
    if (a < (shape.covers ?? 0)) {
      cover = join(dir, `.cover-${a}.png`);
      const [c0, c1] = [colours[a % colours.length], colours[(a + 3) % colours.length]];
      await run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
        `gradients=s=300x300:c0=${c0}:c1=${c1}:x0=0:y0=0:x1=300:y1=300:d=1`, "-frames:v", "1", cover]);
    }
    for (let t = 0; t < shape.perAlbum; t++) {
      const file = join(dir, `${String(a).padStart(3, "0")}-${t + 1}.flac`);
      paths.push(file);
      const title = `${words[(a + t * 7) % words.length]} ${["Drive", "Song", "Echo", "Waltz", "Theme"][t % 5]}`;
      copyFileSync(tone, file);
      const args = [`--set-tag=TITLE=${title}`, `--set-tag=ARTIST=${artist}`, `--set-tag=ALBUMARTIST=${artist}`,
        `--set-tag=ALBUM=${album}`, `--set-tag=TRACKNUMBER=${t + 1}`, "--set-tag=GENRE=Ambient", `--set-tag=DATE=${2001 + a}`];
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
  await run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=500:r=22050:d=0.2", "-c:a", "flac",
    "-metadata", "title=Copy", "-metadata", "artist=The Copies", "-metadata", "album=Copies", first]);
  for (let i = 1; i < count; i++) copyFileSync(first, join(dir, `copy-${i}.flac`));
}

/** Opens the page of a backend in a new tab, collecting the page's errors. */
export async function openPage(browser: Browser, on: Backend, query = ""): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(`${on.base}/?token=${on.token}${query}`);
  return { page, errors };
}

export interface Backend {
  base: string; // http://127.0.0.1:PORT
  token: string;
  data: string; // the private data folder (XDG_DATA_HOME)
  log: () => string;
  ipc<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: T; error?: string }>;
  /** Queues answers for the next native dialogs (serve mode's scripted stand-in). */
  scriptDialogs(answers: (string | string[] | null)[]): Promise<void>;
  stop(): Promise<void>;
}

export interface BackendOptions {
  /** Prepares the data folder before the program starts (a generated library, settings). */
  prepare?: (data: string) => void | Promise<void>;
  env?: Record<string, string>;
}

export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const bin = tambrelBinary();
  if (!existsSync(bin)) throw new Error(`the tambrel binary is not built: ${bin}`);
  const data = mkdtempSync(join(tmpdir(), "tb-ui-data-"));
  await options.prepare?.(data);
  const token = randomBytes(16).toString("hex");
  const child: ChildProcess = spawn(bin, ["--serve"], {
    // TAMBREL_TEST_HOOKS opens serve mode's scripted dialogs (/test/...) to the tests.
    env: { ...process.env, ...options.env, XDG_DATA_HOME: data, TAMBREL_SERVE_TOKEN: token, TAMBREL_TEST_HOOKS: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const base = await new Promise<string>((resolveBase, reject) => {
    const timer = setTimeout(() => reject(new Error(`no serve address within 20 s; output:\n${output}`)), 20000);
    const scan = (chunk: Buffer) => {
      output += chunk.toString();
      const m = /http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z_-]+)/.exec(output);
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
      reject(new Error(`tambrel exited (${code}) before serving; output:\n${output}`));
    });
  });
  return {
    base,
    token,
    data,
    log: () => output,
    async scriptDialogs(answers) {
      const res = await fetch(`${base}/test/dialog`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
        body: JSON.stringify(answers),
      });
      if (res.status !== 200) throw new Error(`/test/dialog answered HTTP ${res.status}`);
    },
    async ipc(cmd, args = {}) {
      const res = await fetch(`${base}/ipc`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
        body: JSON.stringify({ cmd, args }),
      });
      if (res.status !== 200) throw new Error(`/ipc answered HTTP ${res.status}`);
      return res.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 8000);
        await gone;
        clearTimeout(timer);
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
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
