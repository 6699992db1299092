// What the interface benchmarks share: headless chromium from the interface's playwright-core with the
// flags of the browser tests, and `tambrel --serve` started on a data folder with a token of its own.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, "../../apps/desktop/ui/package.json"));
export const { chromium } = require("playwright-core");

export const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export async function startServe(bin, data) {
  const token = randomBytes(16).toString("hex");
  const child = spawn(bin, ["--serve"], {
    env: { ...process.env, XDG_DATA_HOME: data, TAMBREL_SERVE_TOKEN: token, NO_COLOR: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const base = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no serve address:\n${out}`)), 30000);
    const scan = (c) => {
      out += c;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(`http://127.0.0.1:${m[1]}`);
      }
    };
    child.stdout.on("data", scan);
    child.stderr.on("data", scan);
    child.on("exit", (code) => fail(new Error(`tambrel exited (${code}):\n${out}`)));
  });
  const ipc = async (cmd, args = {}) => {
    const res = await fetch(`${base}/ipc`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
      body: JSON.stringify({ cmd, args }),
    });
    return res.json();
  };
  return { base, token, ipc, stop: () => new Promise((r) => { child.once("exit", r); child.kill("SIGTERM"); }) };
}
