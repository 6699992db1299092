// Starts the real program in serve mode with a private data folder and a known token, and a headless
// chromium on a fresh profile, for the browser tests.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext } from "playwright-core";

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

export function tambrelBinary(): string {
  if (process.env.TAMBREL_BIN) return resolve(process.env.TAMBREL_BIN);
  const build = process.env.TB_BUILD_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), "../../../../../build/release");
  return join(build, "apps/desktop/app/tambrel");
}

export interface Backend {
  base: string; // http://127.0.0.1:PORT
  token: string;
  log: () => string;
  ipc<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: T; error?: string }>;
  stop(): Promise<void>;
}

export async function startBackend(): Promise<Backend> {
  const bin = tambrelBinary();
  if (!existsSync(bin)) throw new Error(`the tambrel binary is not built: ${bin}`);
  const data = mkdtempSync(join(tmpdir(), "tb-ui-data-"));
  const token = randomBytes(16).toString("hex");
  const child: ChildProcess = spawn(bin, ["--serve"], {
    env: { ...process.env, XDG_DATA_HOME: data, TAMBREL_SERVE_TOKEN: token },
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
    log: () => output,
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
