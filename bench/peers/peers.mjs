// Tambrel (serve mode, driven over /ipc and /events) and MPD side by side on one library, in one run:
// first scan and unchanged rescan, playback CPU of each program and of the sound server, RSS after the
// first scan, start-up to the first answer, and the time from the play command to the first sample at
// the null sink's monitor. Prints one table with the ratios and targets. Run by bench/peers/peers.sh, inside
// scripts/test-env (its PulseAudio server and null sink).
// Environment: TAMBREL_BIN, TB_PEERS_MUSIC (the library folder), TB_PEERS_FILES (its file count),
// TB_PEERS_LONG (a FLAC file longer than a playback window), TB_PEERS_WINDOWS and TB_PEERS_WINDOW_S
// (six windows of 18 s for each program unless set), TB_PEERS_RUNS (rescans and starts, 3 unless set),
// TB_PEERS_SOUND_RUNS (first-sound runs of each program, 9 unless set), TB_PEERS_SETTLE_S (play before
// the CPU windows, 30 s unless set), TB_PEERS_PLAYBACK (0: the
// library's own rows only, without first sound and playback CPU) and TB_PEERS_LIBRARY (the library's
// description in the table's title). The playback rows run with both programs started, taking turns.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as wait } from "node:timers/promises";

const bin = process.env.TAMBREL_BIN;
const music = process.env.TB_PEERS_MUSIC;
const files = Number(process.env.TB_PEERS_FILES ?? 10000);
const longFile = process.env.TB_PEERS_LONG;
const windows = Number(process.env.TB_PEERS_WINDOWS ?? 6);
const windowS = Number(process.env.TB_PEERS_WINDOW_S ?? 18);
const runs = Number(process.env.TB_PEERS_RUNS ?? 3);
const soundRuns = Number(process.env.TB_PEERS_SOUND_RUNS ?? 9);
const settleS = Number(process.env.TB_PEERS_SETTLE_S ?? 30);
const playback = process.env.TB_PEERS_PLAYBACK !== "0";
const library = process.env.TB_PEERS_LIBRARY ?? `${files} files`;
const now = () => performance.now();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), "tb-bench-peers-"));

// ---- process figures -------------------------------------------------------------------------------

// CPU nanoseconds of every thread of a process (schedstat is exact where /proc/PID/stat counts ticks).
function cpuNs(pid) {
  let sum = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      sum += Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return sum;
}
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const pulsePid = () => Number(readFileSync(join(process.env.XDG_RUNTIME_DIR, "pulse", "pid"), "utf8").trim());

function freePort() {
  return new Promise((ok) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

function exited(child) {
  return new Promise((ok) => (child.exitCode !== null ? ok() : child.once("exit", ok)));
}

// ---- Tambrel over serve mode -----------------------------------------------------------------------

async function startTambrel(home) {
  const token = randomBytes(16).toString("hex");
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const t0 = now();
  const child = spawn(bin, ["--serve", "--port", String(port)], {
    env: { ...process.env, XDG_DATA_HOME: home, TAMBREL_SERVE_TOKEN: token, NO_COLOR: "1" },
    stdio: ["ignore", "ignore", "ignore"],
  });
  const ipc = async (cmd, args = {}) => {
    const res = await fetch(`${base}/ipc`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tambrel-Token": token },
      body: JSON.stringify({ cmd, args }),
    });
    const body = await res.json();
    if (!body.ok) throw new Error(`${cmd}: ${JSON.stringify(body)}`);
    return body.data ?? body.value ?? body.result ?? body;
  };
  // Readiness: the first answered command.
  for (;;) {
    if (child.exitCode !== null) throw new Error(`tambrel exited (${child.exitCode})`);
    try {
      await ipc("get_app_version");
      break;
    } catch {
      await wait(2);
    }
  }
  const firstAnswer = now() - t0;
  const listeners = new Set();
  const controller = new AbortController();
  const events = await fetch(`${base}/events?token=${token}`, { signal: controller.signal });
  const reader = events.body.getReader();
  const decoder = new TextDecoder();
  let subscribed;
  const ready = new Promise((ok) => (subscribed = ok));
  (async () => {
    let buf = "";
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buf += decoder.decode(value, { stream: true });
        let at;
        while ((at = buf.indexOf("\n\n")) >= 0) {
          const frame = buf.slice(0, at);
          buf = buf.slice(at + 2);
          if (frame.startsWith(": subscribed")) subscribed();
          const name = /^event: (.*)$/m.exec(frame)?.[1];
          const data = /^data: (.*)$/m.exec(frame)?.[1];
          if (name) for (const l of listeners) l(name, data ? JSON.parse(data) : null);
        }
      }
    } catch {
      // the stream is cut when the program stops
    }
  })();
  await ready;
  const nextEvent = (wanted) =>
    new Promise((ok) => {
      const l = (name, data) => {
        if (name === wanted) {
          listeners.delete(l);
          ok(data);
        }
      };
      listeners.add(l);
    });
  // A timed command goes over a connection opened before the clock starts, its request written whole, as
  // MPD's go over its socket: fetch() adds about 3 ms of its own to each call on this machine, which is
  // the client's cost and not the program's. `connect()` answers the function that sends one command.
  const connect = async () => {
    const sock = net.createConnection(port, "127.0.0.1");
    await new Promise((ok, fail) => sock.once("connect", ok).once("error", fail));
    sock.setNoDelay(true);
    return (cmd, args = {}) =>
      new Promise((ok, fail) => {
        let got = Buffer.alloc(0);
        sock.on("data", (d) => {
          got = Buffer.concat([got, d]);
          const head = got.indexOf("\r\n\r\n");
          if (head < 0) return;
          const length = Number(/content-length: *(\d+)/i.exec(got.subarray(0, head).toString("latin1"))?.[1]);
          if (!(got.length >= head + 4 + length)) return;
          sock.destroy();
          const text = got.subarray(head + 4, head + 4 + length).toString("utf8");
          const body = JSON.parse(text);
          if (body.ok) ok(body.data ?? body.value ?? body.result ?? body);
          else fail(new Error(`${cmd}: ${text}`));
        });
        const json = JSON.stringify({ cmd, args });
        sock.write(`POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
          `X-Tambrel-Token: ${token}\r\nContent-Length: ${Buffer.byteLength(json)}\r\n\r\n${json}`);
      });
  };
  const stop = async () => {
    controller.abort();
    child.kill("SIGTERM");
    await exited(child);
  };
  return { pid: child.pid, ipc, connect, nextEvent, stop, firstAnswer };
}

// ---- MPD over its own protocol ---------------------------------------------------------------------

function mpdConnection(sock) {
  return new Promise((ok, fail) => {
    const c = net.createConnection(sock);
    let buf = "";
    const waiting = [];
    let greeted = false;
    c.on("error", fail);
    c.on("data", (d) => {
      buf += d.toString("utf8");
      let at;
      while ((at = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, at);
        buf = buf.slice(at + 1);
        if (!greeted) {
          greeted = true;
          ok(conn);
          continue;
        }
        const w = waiting[0];
        if (line === "OK" || line.startsWith("ACK")) {
          waiting.shift();
          if (line.startsWith("ACK")) w.fail(new Error(line));
          else w.ok(w.lines);
        } else w.lines.push(line);
      }
    });
    const conn = {
      send: (text) =>
        new Promise((res, rej) => {
          waiting.push({ ok: res, fail: rej, lines: [] });
          c.write(text + "\n");
        }),
      close: () => c.destroy(),
    };
  });
}

async function startMpd(conf) {
  const sock = join(work, "mpd.socket");
  const t0 = now();
  const child = spawn("mpd", ["--no-daemon", conf], { stdio: ["ignore", "ignore", "ignore"] });
  let conn;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`mpd exited (${child.exitCode}); see ${work}/mpd.log`);
    try {
      conn = await mpdConnection(sock);
      await conn.send("ping");
      break;
    } catch {
      await wait(2);
    }
  }
  const firstAnswer = now() - t0;
  const status = async () => Object.fromEntries((await conn.send("status")).map((l) => l.split(": ")));
  const updated = async () => {
    while ((await status()).updating_db !== undefined) await wait(2);
  };
  const stop = async () => {
    conn.close();
    child.kill("SIGTERM");
    await exited(child);
  };
  // MPD drops a client that stays silent for a minute: after a long window, speak on a new connection.
  const fresh = () => mpdConnection(sock);
  return { pid: child.pid, t0, conn, status, updated, stop, fresh, firstAnswer };
}

// ---- the null sink's monitor -----------------------------------------------------------------------

// Records the monitor for as long as the bench runs: `sound(t0)` answers the time from t0 to the first
// sample above the noise floor, `silence()` resolves once 300 ms in a row were silent.
function monitor() {
  const rate = 48000;
  const rec = spawn("parec", ["-d", "tb_null.monitor", "--raw", "--format=float32le", `--rate=${rate}`, "--channels=2",
    "--latency-msec=1"], { stdio: ["ignore", "pipe", "ignore"] });
  let onChunk = null;
  let rest = Buffer.alloc(0);
  rec.stdout.on("data", (d) => {
    const arrived = now();
    const all = Buffer.concat([rest, d]);
    const whole = all.length - (all.length % 8);
    rest = all.subarray(whole);
    if (onChunk) onChunk(all.subarray(0, whole), arrived);
  });
  const firstLoud = (buf) => {
    for (let i = 0; i + 4 <= buf.length; i += 4) if (Math.abs(buf.readFloatLE(i)) > 1e-3) return i;
    return -1;
  };
  return {
    sound: (t0) =>
      new Promise((ok) => {
        onChunk = (buf, arrived) => {
          const at = firstLoud(buf);
          if (at < 0) return;
          onChunk = null;
          // The sample's own time: the chunk arrived when its last frame was recorded.
          const framesAfter = (buf.length - at) / 8;
          ok(arrived - (framesAfter / rate) * 1000 - t0);
        };
      }),
    silence: () =>
      new Promise((ok) => {
        let quietSince = null;
        onChunk = (buf, arrived) => {
          if (firstLoud(buf) >= 0) quietSince = null;
          else if (quietSince === null) quietSince = arrived;
          else if (arrived - quietSince >= 300) {
            onChunk = null;
            ok();
          }
        };
      }),
    stop: async () => {
      rec.kill("SIGTERM");
      await exited(rec);
    },
  };
}

// CPU of a process and of the sound server over one window of `windowS` seconds, in % of a core.
async function cpuWindow(pid) {
  const server = pulsePid();
  const [a0, s0, t0] = [cpuNs(pid), cpuNs(server), now()];
  await wait(windowS * 1000); // a measuring window, not a wait for readiness
  const [a1, s1, t1] = [cpuNs(pid), cpuNs(server), now()];
  return { own: ((a1 - a0) / 1e6 / (t1 - t0)) * 100, sound: ((s1 - s0) / 1e6 / (t1 - t0)) * 100 };
}

// ---- the run ---------------------------------------------------------------------------------------

const fig = {};
try {
  // Tambrel: first scan, RSS, unchanged rescan; then starts on the scanned library; then playback.
  const home = join(work, "tambrel");
  mkdirSync(join(home, "Tambrel"), { recursive: true });
  writeFileSync(join(home, "Tambrel", "config.toml"),
    `music_folders = [${JSON.stringify(music)}]\n\n[playback]\nreplaygain_enabled = true\n`);
  let tb = await startTambrel(home);
  const scanTimed = async () => {
    const done = tb.nextEvent("scan://done");
    const t0 = now();
    await tb.ipc("scan_library");
    const summary = await done;
    return { ms: now() - t0, summary };
  };
  const first = await scanTimed();
  if (first.summary.added !== files) throw new Error(`first scan: ${JSON.stringify(first.summary)}`);
  fig.tbFirst = first.ms;
  fig.tbRss = rssMb(tb.pid);
  const tbRescans = [];
  for (let i = 0; i < runs; i++) {
    const again = await scanTimed();
    if (again.summary.unchanged !== files) throw new Error(`rescan: ${JSON.stringify(again.summary)}`);
    tbRescans.push(again.ms);
  }
  fig.tbRescan = median(tbRescans);
  await tb.stop();
  const tbStarts = [];
  for (let i = 0; i < runs; i++) {
    tb = await startTambrel(home);
    tbStarts.push(tb.firstAnswer);
    if (i < runs - 1) await tb.stop();
  }
  fig.tbStart = median(tbStarts);

  // MPD: the same steps on the same files, Tambrel left running (idle) for the playback rows.
  const conf = join(work, "mpd.conf");
  writeFileSync(conf, `music_directory "${music}"
db_file "${work}/mpd.db"
log_file "${work}/mpd.log"
bind_to_address "${work}/mpd.socket"
replaygain "track"
audio_output {
  type "pulse"
  name "pulse"
}
`);
  // With no database file MPD builds it at start: its first scan is counted from the start on.
  let mpd = await startMpd(conf);
  await mpd.updated();
  fig.mpdFirst = now() - mpd.t0;
  fig.mpdRss = rssMb(mpd.pid);
  const stats = Object.fromEntries((await mpd.conn.send("stats")).map((l) => l.split(": ")));
  if (Number(stats.songs) !== files + 0) throw new Error(`mpd found ${stats.songs} songs`);
  let t0;
  const mpdRescans = [];
  for (let i = 0; i < runs; i++) {
    t0 = now();
    await mpd.conn.send("update");
    await mpd.updated();
    mpdRescans.push(now() - t0);
  }
  fig.mpdRescan = median(mpdRescans);
  await mpd.stop();
  const mpdStarts = [];
  for (let i = 0; i < runs; i++) {
    mpd = await startMpd(conf);
    mpdStarts.push(mpd.firstAnswer);
    if (i < runs - 1) await mpd.stop();
  }
  fig.mpdStart = median(mpdStarts);

  if (playback) {
    // Both programs run from here on, one playing at a time, and their runs and windows alternate: a
    // change in what else the machine does then falls on both alike.
    const albums = await tb.ipc("list_albums");
    const album = albums.find((a) => a.title === "Album 0") ?? albums[0];
    const mpdCommand = async (text) => {
      const c = await mpd.fresh();
      try {
        return await c.send(text);
      } finally {
        c.close();
      }
    };
    const mon = monitor();
    await mon.silence();
    const tbSound = [];
    const mpdSound = [];
    for (let i = 0; i < soundRuns; i++) {
      const send = await tb.connect();
      let t0 = now();
      let heard = mon.sound(t0);
      await send("play_album", { albumId: album.id });
      tbSound.push(await heard);
      await tb.ipc("player_stop");
      await mon.silence();

      const c = await mpd.fresh();
      t0 = now();
      heard = mon.sound(t0);
      await c.send(`command_list_begin\nclear\nadd "Artist 0/Album 0"\nplay\ncommand_list_end`);
      mpdSound.push(await heard);
      await c.send("stop");
      c.close();
      await mon.silence();
    }
    await mon.stop(); // the recording would add to the server's own figure
    fig.tbSound = median(tbSound);
    fig.tbSoundRuns = tbSound;
    fig.mpdSound = median(mpdSound);
    fig.mpdSoundRuns = mpdSound;

    // Playback CPU in steady play: each program plays a while before its windows start, for MPD fills a
    // buffer of many seconds at once when it starts and then decodes at the pace it plays, and a window
    // that began inside that time would leave its decoding out. Two rounds of half the windows each.
    fig.tbCpu = { own: [], sound: [] };
    fig.mpdCpu = { own: [], sound: [] };
    const measure = async (pid, to, n) => {
      await wait(settleS * 1000); // steady play, not a wait for readiness
      for (let w = 0; w < n; w++) {
        const got = await cpuWindow(pid);
        to.own.push(got.own);
        to.sound.push(got.sound);
      }
    };
    for (let round = 0; round < 2; round++) {
      const n = round === 0 ? Math.ceil(windows / 2) : Math.floor(windows / 2);
      if (n === 0) continue;
      await tb.ipc("play_local_path", { path: longFile, next: false });
      await tb.ipc("player_toggle");
      await measure(tb.pid, fig.tbCpu, n);
      const state = await tb.ipc("get_player_state");
      if (state.state !== "playing") throw new Error(`tambrel stopped playing: ${JSON.stringify(state.state)}`);
      await tb.ipc("player_stop");

      await mpdCommand(`command_list_begin\nclear\nadd "file://${longFile}"\nplay\ncommand_list_end`);
      await measure(mpd.pid, fig.mpdCpu, n);
      const status = Object.fromEntries((await mpdCommand("status")).map((l) => l.split(": ")));
      if (status.state !== "play") throw new Error(`mpd stopped playing: ${status.state}`);
      await mpdCommand("stop");
    }
  }
  await tb.stop();
  await mpd.stop();
  fig.tbRescans = tbRescans;
  fig.mpdRescans = mpdRescans;
  fig.tbStarts = tbStarts;
  fig.mpdStarts = mpdStarts;
} finally {
  rmSync(work, { recursive: true, force: true });
}

// ---- the table -------------------------------------------------------------------------------------

const pct = (xs) => `${median(xs).toFixed(2)} % (${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)})`;
const ratio = (a, b) => a / b;
const runsOf = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
// Every row at or below MPD; the first scan at a fifth of MPD's or less.
const rows = [
  ["first scan, scan_library to scan://done", `${(fig.mpdFirst / 1000).toFixed(2)} s`,
    `${(fig.tbFirst / 1000).toFixed(2)} s (${Math.round(files / (fig.tbFirst / 1000))} files/s)`,
    ratio(fig.tbFirst, fig.mpdFirst), 0.2],
  [`unchanged rescan (median of ${runs})`, `${fig.mpdRescan.toFixed(0)} ms (${runsOf(fig.mpdRescans)})`,
    `${fig.tbRescan.toFixed(0)} ms (${runsOf(fig.tbRescans)})`,
    ratio(fig.tbRescan, fig.mpdRescan), 1.0],
  ...(playback
    ? [
        [`playback CPU, FLAC 44.1/16, ReplayGain, null sink (${windows} windows of ${windowS} s)`,
          pct(fig.mpdCpu.own), pct(fig.tbCpu.own), ratio(median(fig.tbCpu.own), median(fig.mpdCpu.own)), 1.0],
        ["the sound server's own CPU during that playback", pct(fig.mpdCpu.sound), pct(fig.tbCpu.sound),
          ratio(median(fig.tbCpu.sound), median(fig.mpdCpu.sound)), 1.0],
      ]
    : []),
  ["RSS after the first scan", `${fig.mpdRss.toFixed(1)} MB`, `${fig.tbRss.toFixed(1)} MB`,
    ratio(fig.tbRss, fig.mpdRss), 1.0],
  [`start-up to the first answer, ${files}-track library (median of ${runs})`, `${fig.mpdStart.toFixed(0)} ms`,
    `${fig.tbStart.toFixed(0)} ms`, ratio(fig.tbStart, fig.mpdStart), 1.0],
];
console.log(`library: ${library}`);
console.log("| measure | MPD | Tambrel | ratio | target |");
console.log("|---|---|---|---|---|");
let missed = 0;
for (const [m, a, b, r, t] of rows) {
  missed += r > t;
  console.log(`| ${m} | ${a} | ${b} | ${r.toFixed(2)}x | <= ${t.toFixed(1)}x ${r <= t ? "met" : "MISSED"} |`);
}
console.log("(MPD's first scan counts from its start: it builds a missing database as it starts.)");
if (playback) {
  const soundOk = fig.tbSound <= 150 && fig.tbSound <= fig.mpdSound;
  missed += !soundOk;
  console.log(`time from the play command to the first sample at the null sink's monitor (median of ${soundRuns}): ` +
    `Tambrel ${fig.tbSound.toFixed(1)} ms (${fig.tbSoundRuns.map((x) => x.toFixed(1)).join(", ")}), ` +
    `MPD ${fig.mpdSound.toFixed(1)} ms (${fig.mpdSoundRuns.map((x) => x.toFixed(1)).join(", ")}) ` +
    `(target <= 150 ms and no worse than MPD's) ${soundOk ? "met" : "MISSED"}`);
}
console.log(`${missed === 0 ? "every target met" : `${missed} target(s) missed`} (${library})`);
// A missed target fails the run, so `make bench-peers` does not read as passed.
process.exitCode = missed === 0 ? 0 : 1;
