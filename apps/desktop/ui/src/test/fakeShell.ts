// A stand-in for the window's script-message handler: records every call and answers it through a
// programmable responder, or holds it until the test releases it.
import { act } from "react";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: string };
type Responder = (call: Call) => Envelope | "hold";

export interface FakeShell {
  calls: Call[];
  respond: Responder;
  /** Calls held back by a "hold" answer, released in any order by the test. */
  held: { call: Call; release(e: Envelope): void }[];
  named(cmd: string): Call[];
}

export function installFakeShell(respond: Responder = () => ({ ok: true, value: null })): FakeShell {
  const shell: FakeShell = {
    calls: [],
    respond,
    held: [],
    named: (cmd) => shell.calls.filter((c) => c.cmd === cmd),
  };
  window.webkit = {
    messageHandlers: {
      tambrel: {
        postMessage(message) {
          const call = { cmd: message.cmd, args: message.args };
          shell.calls.push(call);
          const answer = shell.respond(call);
          if (answer !== "hold") return Promise.resolve(answer);
          return new Promise((resolve) => shell.held.push({ call, release: resolve }));
        },
      },
    },
  };
  return shell;
}

export function removeFakeShell(): void {
  delete window.webkit;
}

/** Lets pending promise callbacks run, inside act so React applies their updates. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}
