// Starting a program as a child process and knowing how it ended. Every
// child started here is ended when the owning Node.js process exits, so a
// host that forgets to stop one leaves nothing running; the programs also
// watch their parent themselves (the monitor ends with its input, the tunnel
// and the speech program with their parent), which covers a host that is
// killed outright.
import { ChildProcessWithoutNullStreams, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";

import { ProgramNotExecutableError, ProgramNotFoundError, ProgramStartError } from "./errors";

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

/**
 * The npm package that holds the programs built for this platform: a target
 * is named as Node names its platform and CPU, and the released client lists
 * every target's package among its optional dependencies. Undefined where no
 * package is made (and in a checkout, which lists none).
 */
export function platformPackage(): string | undefined {
  const name = `@vellane/sidecars-${process.platform}-${process.arch}`;
  let manifest: { optionalDependencies?: Record<string, string> } = {};
  try {
    manifest = JSON.parse(fs.readFileSync(path.join(__dirname, "..", "..", "package.json"), "utf8"));
  } catch {
    // no manifest beside the client: no package is known
  }
  return manifest.optionalDependencies?.[name] !== undefined ? name : undefined;
}

/** The package of a universal Mac app's programs, each one file for both Mac CPUs; a host adds it by name. */
export const universalMacPackage = "@vellane/sidecars-darwin-universal";

/** The program in an installed package, inside an Electron app's archive its unpacked copy; undefined when the package is not installed. */
function inPackage(pkg: string, name: ProgramName): string | undefined {
  try {
    return unpackedPath(path.join(path.dirname(require.resolve(`${pkg}/package.json`)), "bin", name));
  } catch {
    return undefined;
  }
}

/**
 * A file inside an Electron app's `app.asar` archive as the copy unpacked
 * beside it (`app.asar.unpacked`, where `asarUnpack` puts what must be run):
 * a program inside the archive cannot be started. Any other path as it is.
 */
export function unpackedPath(file: string): string {
  const parts = file.split(path.sep);
  const at = parts.lastIndexOf("app.asar");
  if (at < 0) return file;
  const unpacked = [...parts.slice(0, at), "app.asar.unpacked", ...parts.slice(at + 1)].join(path.sep);
  return fs.existsSync(unpacked) ? unpacked : file;
}

// This client as built in a checkout of its repository (clients/node/dist/src),
// where the development build's programs are; an installed client has none.
function checkoutBuild(): string | undefined {
  const root = path.resolve(__dirname, "../../../..");
  const inCheckout = path.resolve(__dirname, "../..") === path.join(root, "clients", "node") && fs.existsSync(path.join(root, "CMakePresets.json"));
  return inCheckout ? path.join(root, "build", "default", "bin") : undefined;
}

/**
 * Where a program is: in `VELLANE_BIN_DIR` when that is set, else in the
 * installed package of this platform ({@link platformPackage}, an optional
 * dependency of this client; inside an Electron app's `app.asar`, its
 * unpacked copy), on a Mac else in {@link universalMacPackage}, else, for a
 * client built in a checkout of its repository,
 * in the development build. Throws {@link ProgramNotFoundError}, naming each
 * place looked in and what to do, when none holds it.
 */
export function programPath(name: ProgramName): string {
  const chosen = process.env.VELLANE_BIN_DIR;
  if (chosen) {
    const file = unpackedPath(path.join(chosen, name));
    if (fs.existsSync(file)) return file;
    throw new ProgramNotFoundError(name, [`${file} (VELLANE_BIN_DIR)`]);
  }
  const looked = ["VELLANE_BIN_DIR (not set)"];
  const installed = platformPackage();
  const own = installed === undefined ? undefined : inPackage(installed, name);
  if (own !== undefined && fs.existsSync(own)) return own;
  // A universal Mac app holds the package of both CPUs instead.
  const universal = process.platform === "darwin" ? inPackage(universalMacPackage, name) : undefined;
  if (universal !== undefined && fs.existsSync(universal)) return universal;
  if (installed === undefined) {
    looked.push(`a package for ${process.platform}-${process.arch} (none is made)`);
  } else if (own !== undefined) {
    looked.push(`${own} (${installed})`);
  } else {
    looked.push(
      `${installed}, which is not installed: npm leaves it out with --omit=optional or --no-optional; ` +
        `install it with \`npm install ${installed}\``,
    );
  }
  const build = checkoutBuild();
  if (build !== undefined) {
    const built = path.join(build, name);
    if (fs.existsSync(built)) return built;
    looked.push(`${built} (the repository's development build)`);
  }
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

  /**
   * Starts `file` (inside an Electron app's `app.asar`: its unpacked copy)
   * with `args`. Rejects when it cannot be started at all: with
   * {@link ProgramNotFoundError} when there is no such file,
   * {@link ProgramNotExecutableError} when it may not be run,
   * {@link ProgramStartError} otherwise.
   */
  static start(name: ProgramName, file: string, args: string[], env?: NodeJS.ProcessEnv): Promise<Program> {
    const run = unpackedPath(file);
    return new Promise((resolve, reject) => {
      // A process group of its own: a terminal's Ctrl-C to the host's group
      // is the host's to handle (the programs end with the host by themselves).
      const child = spawn(run, args, { stdio: ["pipe", "pipe", "pipe"], env: env ?? process.env, detached: true });
      const failed = (error: NodeJS.ErrnoException) => {
        if (error.code === "ENOENT" || error.code === "ENOTDIR") reject(new ProgramNotFoundError(name, [`${run} (no such file)`], error));
        else if (error.code === "EACCES" || error.code === "EPERM") reject(new ProgramNotExecutableError(name, run, error));
        else reject(new ProgramStartError(name, run, error));
      };
      child.once("error", failed);
      child.once("spawn", () => {
        child.removeListener("error", failed);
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
