import { EventEmitter } from "node:events";

import { ProgramExitedError, TunnelError } from "./errors";
import { Greeted, readGreeting } from "./greeting";
import { Program, ProgramExit, programPath } from "./program";
import { RemoteShell, ShellChannel, terminalSize } from "./remote-shell";

export interface TunnelOptions {
  /** `serve` opens shells on other tunnels; `mirror` only serves its own terminal. */
  mode: "serve" | "mirror";
  /** The shared SSH token (16 bytes or more); passed in the environment only. */
  token: string;
  /** Folder of the node's state and the SSH host key. */
  stateDir: string;
  /** The node's name on the tailnet. */
  hostname?: string;
  /** The tailnet's coordination server. */
  controlUrl?: string;
  /** The tailnet's pre-authorised key; passed in the environment only. */
  authKey?: string;
  /** A local TCP address (such as 127.0.0.1:0) to serve on instead of joining the tailnet. */
  listenLocal?: string;
  /** The program; default: found by {@link programPath}. */
  path?: string;
  /** Further environment; default this process's. */
  env?: NodeJS.ProcessEnv;
  /**
   * Bytes of unread output a remote shell may hold; past them it is closed
   * (reason `overflow`) and the tunnel's other shells go on. Default 16 MiB.
   */
  shellOutputBuffer?: number;
}

/** What the tunnel's `ready` event says. */
export interface TunnelReady {
  /** The SSH server's host and port. */
  listenAddr: string;
  /** The node's tailnet address; absent in local mode. */
  tailnetAddr?: string;
  /** The SSH host key, in authorized-key form: what peers pin. */
  sshHostKey: string;
}

export interface OpenShellOptions {
  /** First half of the shell's key, chosen by the host. */
  build: string;
  /** Second half of the shell's key. */
  machine: string;
  /** host:port of the other tunnel's SSH server (its `listenAddr`). */
  peerAddr: string;
  /** The other tunnel's `sshHostKey`, pinned for the handshake. */
  peerHostKey: string;
  /**
   * Terminal size; when not given the tunnel takes 120 by 36. Fractions are
   * cut; sizes below 1 are refused (RangeError).
   */
  cols?: number;
  rows?: number;
}

interface TunnelEvent {
  event: string;
  build?: string;
  machine?: string;
  data?: string;
  message?: string;
  listenAddr?: string;
  tailnetAddr?: string;
  sshHostKey?: string;
}

interface PendingOpen {
  resolve: (shell: RemoteShell) => void;
  reject: (error: Error) => void;
}

// The pair itself, not a joined text: no choice of build and machine may name another pair's shell.
const keyOf = (build: string, machine: string) => JSON.stringify([build, machine]);

/**
 * `vellane-tunnel` as a child process.
 *
 * Events: `tunnelError` ({@link TunnelError}) for an `error` event that
 * concerns no remote shell, `exit` ({@link ProgramExit}).
 */
export class Tunnel extends EventEmitter implements ShellChannel {
  /** What the tunnel's `ready` event said. */
  readonly ready: TunnelReady;
  readonly mode: "serve" | "mirror";
  private readonly program: Program;
  private readonly shells = new Map<string, RemoteShell>();
  private readonly opening = new Map<string, PendingOpen[]>();
  private readonly pings: Array<{ resolve: () => void; reject: (e: Error) => void }> = [];
  private readonly shellOutputBuffer: number;
  private ended: ProgramExit | undefined;

  private constructor(program: Program, ready: TunnelReady, options: TunnelOptions) {
    super();
    this.program = program;
    this.ready = ready;
    this.mode = options.mode;
    this.shellOutputBuffer = options.shellOutputBuffer ?? 16 << 20;
  }

  /**
   * Starts the tunnel and resolves once it is `ready`; rejects with a
   * {@link TunnelError} for an error it reports first (a short token, a
   * node that cannot start), or {@link ProgramExitedError}.
   */
  static async start(options: TunnelOptions): Promise<Tunnel> {
    const args = [options.mode, "--state-dir", options.stateDir];
    if (options.hostname !== undefined) args.push("--hostname", options.hostname);
    if (options.controlUrl !== undefined) args.push("--control-url", options.controlUrl);
    if (options.listenLocal !== undefined) args.push("--listen-local", options.listenLocal);
    const env = { ...(options.env ?? process.env), VELLANE_SSH_TOKEN: options.token, TS_AUTHKEY: options.authKey ?? "" };
    const program = await Program.start(options.path ?? programPath("vellane-tunnel"), args, env);

    let opened: Greeted<TunnelReady, TunnelEvent>;
    try {
      opened = await readGreeting<TunnelReady, TunnelEvent>(program, "vellane-tunnel", (event) => {
        if (event.event === "ready") return { listenAddr: event.listenAddr ?? "", tailnetAddr: event.tailnetAddr, sshHostKey: event.sshHostKey ?? "" };
        return event.event === "error" ? new TunnelError(event.message ?? "") : undefined;
      });
    } catch (error) {
      program.kill();
      throw error;
    }
    const started = new Tunnel(program, opened.greeting, options);
    opened.handOver((event) => started.take(event));
    program.exited.then((exit) => started.onExit(exit));
    return started;
  }

  /** The tunnel's process id. */
  get pid(): number {
    return this.program.pid;
  }

  /** Settles with how the tunnel ended. */
  get exited(): Promise<ProgramExit> {
    return this.program.exited;
  }

  /** Resolves on the tunnel's `pong` (serve mode only). */
  ping(): Promise<void> {
    if (this.mode !== "serve") return Promise.reject(new TunnelError("ping needs serve mode"));
    return new Promise((resolve, reject) => {
      this.pings.push({ resolve, reject });
      this.sendLine({ cmd: "ping" }).catch(reject);
    });
  }

  /**
   * Opens a shell on another tunnel (serve mode only). Resolves with the
   * shell once the tunnel reports it opened; rejects with the tunnel's
   * {@link TunnelError} (a bad host key, a refused token, a peer that cannot
   * be reached). A shell already open for the same build and machine is
   * closed (its output ends with reason `replaced`).
   */
  openShell(options: OpenShellOptions): Promise<RemoteShell> {
    if (this.mode !== "serve") return Promise.reject(new TunnelError("openShell needs serve mode"));
    let cols = 0;
    let rows = 0;
    try {
      if (options.cols !== undefined) cols = terminalSize("cols", options.cols);
      if (options.rows !== undefined) rows = terminalSize("rows", options.rows);
    } catch (error) {
      return Promise.reject(error);
    }
    const key = keyOf(options.build, options.machine);
    return new Promise((resolve, reject) => {
      const waiting = this.opening.get(key) ?? [];
      waiting.push({ resolve, reject });
      this.opening.set(key, waiting);
      this.sendLine({
        cmd: "shell-open",
        build: options.build,
        machine: options.machine,
        peerAddr: options.peerAddr,
        peerHostKey: options.peerHostKey,
        cols,
        rows,
      }).catch(reject);
    });
  }

  /**
   * Stops the tunnel in order (closing its input in serve mode, SIGTERM in
   * mirror mode) and waits for it to end; killed after `graceMs`.
   */
  async stop(graceMs = 5000): Promise<ProgramExit> {
    if (this.mode === "serve") this.program.child.stdin.end();
    else this.program.kill("SIGTERM");
    return this.program.endWithin(graceMs);
  }

  /** @internal Writes one command line; resolves once the tunnel's input pipe took it. */
  sendLine(command: object): Promise<void> {
    if (this.ended) return Promise.reject(new ProgramExitedError("vellane-tunnel", this.ended));
    return new Promise((resolve, reject) => {
      this.program.child.stdin.write(JSON.stringify(command) + "\n", (error) => {
        if (error) reject(this.ended ? new ProgramExitedError("vellane-tunnel", this.ended) : error);
        else resolve();
      });
    });
  }

  /** @internal */
  forget(shell: RemoteShell): void {
    const key = keyOf(shell.build, shell.machine);
    if (this.shells.get(key) === shell) this.shells.delete(key);
  }

  private take(event: TunnelEvent): void {
    const key = event.build !== undefined && event.machine !== undefined ? keyOf(event.build, event.machine) : undefined;
    switch (event.event) {
      case "pong":
        return this.pings.shift()?.resolve();
      case "shell-opened":
        return this.opened(key!, event);
      case "shell-output":
        return this.shells.get(key!)?.deliver(event.data ?? "");
      case "shell-closed":
        return this.shells.get(key!)?.finish("ended");
      case "error":
        return this.failed(key, event);
      default:
        return;
    }
  }

  private opened(key: string, event: TunnelEvent): void {
    this.shells.get(key)?.finish("replaced");
    const shell = new RemoteShell(event.build!, event.machine!, this, this.shellOutputBuffer);
    this.shells.set(key, shell);
    const waiting = this.opening.get(key);
    const pending = waiting?.shift();
    if (waiting && !waiting.length) this.opening.delete(key);
    if (pending) pending.resolve(shell);
    else shell.close().catch(() => {}); // nobody asked for it any more
  }

  private failed(key: string | undefined, event: TunnelEvent): void {
    const error = new TunnelError(event.message ?? "", event.build, event.machine);
    if (key !== undefined) {
      const waiting = this.opening.get(key);
      if (waiting?.length) {
        waiting.shift()!.reject(error);
        if (!waiting.length) this.opening.delete(key);
        return;
      }
      const shell = this.shells.get(key);
      if (shell) return shell.reportError(error.message);
    }
    if (this.listenerCount("tunnelError")) this.emit("tunnelError", error);
  }

  private onExit(exit: ProgramExit): void {
    this.ended = exit;
    const gone = new ProgramExitedError("vellane-tunnel", exit);
    for (const ping of this.pings.splice(0)) ping.reject(gone);
    for (const waiting of this.opening.values()) for (const pending of waiting) pending.reject(gone);
    this.opening.clear();
    for (const shell of [...this.shells.values()]) shell.finish("tunnel-ended");
    this.emit("exit", exit);
  }
}
