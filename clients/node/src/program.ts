// Starting a program as a child process and knowing how it ended. Every
// child started here is ended when the owning Node.js process exits, so a
// host that forgets to stop one leaves nothing running; the programs also
// watch their parent themselves (the monitor ends with its input, the tunnel
// and the speech program with their parent), which covers a host that is
// killed outright.
import { ChildProcessWithoutNullStreams, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";

import { ProgramNotFoundError } from "./errors";

/** How a program ended. */
export interface ProgramExit {
  /** The exit status, or null when a signal ended the program. */
  code: number | null;
  /** The signal that ended the program, or null. */
  signal: NodeJS.Signals | null;
  /** The last line of standard error (the programs write one line when they fail), or "". */
  stderrLine: string;
}

export type ProgramName = "qm_resource_monitor" | "vellane-tunnel" | "vellane-apple-speech";

/** The npm package that holds the programs built for this platform. */
export function platformPackage(): string | undefined {
  const packages: Record<string, string> = {
    "linux-x64": "@vellane/sidecars-linux-x64",
    "linux-arm64": "@vellane/sidecars-linux-arm64",
    "darwin-arm64": "@vellane/sidecars-darwin-arm64",
  };
  return packages[`${process.platform}-${process.arch}`];
}

/**
 * Where a program is: in `VELLANE_BIN_DIR` when that is set, else in the
 * installed package of this platform ({@link platformPackage}, an optional
 * dependency of this client), else in the repository's development build.
 * Throws {@link ProgramNotFoundError}, naming each place looked in, when
 * none holds it.
 */
export function programPath(name: ProgramName): string {
  const chosen = process.env.VELLANE_BIN_DIR;
  if (chosen) {
    const file = path.join(chosen, name);
    if (fs.existsSync(file)) return file;
    throw new ProgramNotFoundError(name, [`${file} (VELLANE_BIN_DIR)`]);
  }
  const looked = ["VELLANE_BIN_DIR (not set)"];
  const installed = platformPackage();
  if (installed === undefined) {
    looked.push(`a package for ${process.platform}-${process.arch} (none is made)`);
  } else {
    try {
      const file = path.join(path.dirname(require.resolve(`${installed}/package.json`)), "bin", name);
      if (fs.existsSync(file)) return file;
      looked.push(`${file} (${installed})`);
    } catch {
      looked.push(`${installed} (not installed)`);
    }
  }
  const built = path.resolve(__dirname, "../../../../build/default/bin", name);
  if (fs.existsSync(built)) return built;
  looked.push(`${built} (the repository's build)`);
  throw new ProgramNotFoundError(name, looked);
}

const running = new Set<ChildProcessWithoutNullStreams>();

function endAllChildren(): void {
  for (const child of running) {
    try {
      child.kill("SIGTERM");
    } catch {
      // already gone
    }
  }
}

let exitHookInstalled = false;

// Standard error is kept only as its last few kilobytes: the programs write
// one line there when they fail, and a chatty one must not fill memory.
const kStderrKept = 16 * 1024;

/** A started program with its streams, its end and its last error line. */
export class Program {
  readonly child: ChildProcessWithoutNullStreams;
  /** Settles when the program has ended and its streams are closed. */
  readonly exited: Promise<ProgramExit>;
  private stderrTail = "";
  private exitInfo: ProgramExit | undefined;

  private constructor(child: ChildProcessWithoutNullStreams) {
    this.child = child;
    running.add(child);
    if (!exitHookInstalled) {
      process.once("exit", endAllChildren);
      exitHookInstalled = true;
    }
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text: string) => {
      this.stderrTail = (this.stderrTail + text).slice(-kStderrKept);
    });
    // A write to a program that has ended fails with EPIPE: its end is
    // reported through `exited`, not as an uncaught stream error.
    child.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => {
      child.once("close", (code, signal) => {
        running.delete(child);
        this.exitInfo = { code, signal, stderrLine: lastLine(this.stderrTail) };
        resolve(this.exitInfo);
      });
    });
  }

  /** The process id. */
  get pid(): number {
    return this.child.pid as number;
  }

  /** How the program ended, once it has. */
  get exit(): ProgramExit | undefined {
    return this.exitInfo;
  }

  /** Starts `file` with `args`; rejects when it cannot be started at all. */
  static start(file: string, args: string[], env?: NodeJS.ProcessEnv): Promise<Program> {
    return new Promise((resolve, reject) => {
      // A process group of its own: a terminal's Ctrl-C to the host's group
      // is the host's to handle (the programs end with the host by themselves).
      const child = spawn(file, args, { stdio: ["pipe", "pipe", "pipe"], env: env ?? process.env, detached: true });
      child.once("error", reject);
      child.once("spawn", () => {
        child.removeListener("error", reject);
        child.on("error", () => {});
        resolve(new Program(child));
      });
    });
  }

  /** Sends `signal` if the program still runs. */
  kill(signal: NodeJS.Signals = "SIGTERM"): void {
    if (this.exitInfo === undefined) this.child.kill(signal);
  }

  /**
   * Waits up to `graceMs` for the program to end, then kills it.
   * Resolves with how it ended.
   */
  async endWithin(graceMs: number): Promise<ProgramExit> {
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, graceMs);
    });
    const ended = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (ended !== undefined) return ended;
    this.kill("SIGKILL");
    return this.exited;
  }
}

function lastLine(text: string): string {
  const lines = text.split("\n").filter((line) => line.trim() !== "");
  return lines.length ? lines[lines.length - 1] : "";
}
