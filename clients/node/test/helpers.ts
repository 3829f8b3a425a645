import { ChildProcess, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

/** A folder of its own under the system's temporary folder, removed at exit. */
export function scratchDir(prefix: string): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vellane-client-${prefix}-`));
  process.once("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Whether a process with `pid` exists (and is not a zombie). */
export function alive(pid: number): boolean {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

/** The pids whose parent is `parent`. */
export function childrenOf(parent: number): number[] {
  const found: number[] = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent) found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

export async function waitFor(condition: () => boolean, timeoutMs: number, what: string): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A process tree of `count` sleeping children under one shell, in a process
 * group of its own: `kill()` (and the test's exit) ends all of it, not only
 * the shell, whose children would live on.
 */
export function sleepingTree(count: number): ChildProcess & { killTree(): void } {
  const tree = spawn("sh", ["-c", `for i in $(seq ${count}); do sleep 600 & done; wait`], { stdio: "ignore", detached: true });
  const killTree = () => {
    try {
      process.kill(-tree.pid!, "SIGKILL");
    } catch {
      // gone
    }
  };
  process.once("exit", killTree);
  return Object.assign(tree, { killTree });
}

/** Everything a text stream has given, and a wait for what it will give. */
export class Transcript {
  text = "";
  private waiters: Array<() => void> = [];
  private ended = false;

  constructor(stream: NodeJS.ReadableStream) {
    stream.on("data", (piece: string) => {
      this.text += piece;
      this.wake();
    });
    stream.once("end", () => {
      this.ended = true;
      this.wake();
    });
  }

  /** Waits until `pattern` matches the text after `from`; returns that text. */
  async until(pattern: RegExp, from = 0, timeoutMs = 30_000): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const text = this.text.slice(from);
      if (pattern.test(text)) return text;
      if (this.ended) throw new Error(`output ended without ${pattern}: ${text.slice(-300)}`);
      if (Date.now() > deadline) throw new Error(`no ${pattern} in: ${text.slice(-300)}`);
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  private wake(): void {
    for (const wake of this.waiters.splice(0)) wake();
  }
}
