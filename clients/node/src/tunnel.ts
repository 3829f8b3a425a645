import { EventEmitter } from "node:events";

import { CallOptions, bounded, refuseIfCancelled } from "./bounded";
import { ProgramExitedError, TunnelError } from "./errors";
import { awaitGreeting } from "./greeting";
import { Program, ProgramExit, programPath } from "./program";
import { RemoteShell, ShellControl, ShellOutput, createRemoteShell, terminalSize } from "./remote-shell";

export interface TunnelOptions extends CallOptions {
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

/** What the `ready` event of a tunnel that joined the tailnet says. */
export interface NodeReady {
  /** The SSH server's host and port. */
  listenAddr: string;
  /** The node's tailnet address. */
  tailnetAddr: string;
  /** The SSH host key, in authorized-key form: what peers pin. */
  sshHostKey: string;
}

/** What the `ready` event of a tunnel started with `listenLocal` says: it has no tailnet address. */
export interface LocalReady {
  listenAddr: string;
  tailnetAddr?: undefined;
  sshHostKey: string;
}

/** What the tunnel's `ready` event says. */
export type TunnelReady = NodeReady | LocalReady;

export type TunnelEvents = {
  /** An `error` event that concerns no remote shell. */
  tunnelError: [TunnelError];
  /** The tunnel has ended. */
  exit: [ProgramExit];
};

export interface OpenShellOptions extends CallOptions {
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
  /** How the shell's output is read: "text" (UTF-8, the default) or "bytes". */
  output?: ShellOutput;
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

// An open asked for and not yet answered; the tunnel answers the opens of
// one key in the order they were asked. One the caller gave up on keeps its
// place, and a shell that opens for it is closed.
interface PendingOpen {
  resolve: (shell: RemoteShell) => void;
  reject: (error: Error) => void;
  abandoned: boolean;
  output: ShellOutput;
}

// The pair itself, not a joined text: no choice of build and machine may name another pair's shell.
const keyOf = (build: string, machine: string) => JSON.stringify([build, machine]);

/**
 * `vellane-tunnel` as a child process; `R` is what its `ready` said
 * ({@link NodeReady}, or {@link LocalReady} when started with `listenLocal`).
 *
 * Events: {@link TunnelEvents}. `await using` stops it.
 */
export class Tunnel<R extends TunnelReady = TunnelReady> extends EventEmitter<TunnelEvents> implements AsyncDisposable {
  /** What the tunnel's `ready` event said. */
  readonly ready: R;
  readonly mode: "serve" | "mirror";
  readonly #program: Program;
  readonly #shells = new Map<string, { shell: RemoteShell; control: ShellControl }>();
  readonly #opening = new Map<string, PendingOpen[]>();
  readonly #pings: Array<{ resolve: () => void; reject: (e: Error) => void }> = [];
  readonly #shellOutputBuffer: number;
  #ended: ProgramExit | undefined;

  private constructor(program: Program, ready: R, options: TunnelOptions) {
    super();
    this.#program = program;
    this.ready = ready;
    this.mode = options.mode;
    this.#shellOutputBuffer = options.shellOutputBuffer ?? 16 << 20;
  }

  /**
   * Starts the tunnel and resolves once it is `ready`; rejects with a
   * {@link TunnelError} for an error it reports first (a short token, a
   * node that cannot start), or {@link ProgramExitedError}. When the
   * `signal` fires or `timeoutMs` passes first, the program is killed and
   * the start rejects with an AbortedError or TimedOutError.
   */
  static start(options: TunnelOptions & { listenLocal: string }): Promise<Tunnel<LocalReady>>;
  static start(options: TunnelOptions & { listenLocal?: undefined }): Promise<Tunnel<NodeReady>>;
  static start(options: TunnelOptions): Promise<Tunnel>;
  static async start(options: TunnelOptions): Promise<Tunnel> {
    refuseIfCancelled("starting vellane-tunnel", options);
    const args = [options.mode, "--state-dir", options.stateDir];
    if (options.hostname !== undefined) args.push("--hostname", options.hostname);
    if (options.controlUrl !== undefined) args.push("--control-url", options.controlUrl);
    if (options.listenLocal !== undefined) args.push("--listen-local", options.listenLocal);
    const env = { ...(options.env ?? process.env), VELLANE_SSH_TOKEN: options.token, TS_AUTHKEY: options.authKey ?? "" };
    const program = await Program.start("vellane-tunnel", options.path ?? programPath("vellane-tunnel"), args, env);

    const opened = await awaitGreeting<TunnelReady, TunnelEvent>(
      program,
      "vellane-tunnel",
      (event) => {
        if (event.event === "ready") return readyOf(event, options.listenLocal === undefined);
        return event.event === "error" ? new TunnelError(event.message ?? "") : undefined;
      },
      options,
    );
    const started = new Tunnel(program, opened.greeting, options);
    opened.handOver((event) => started.#take(event));
    program.exited.then((exit) => started.#onExit(exit));
    return started;
  }

  /** The tunnel's process id. */
  get pid(): number {
    return this.#program.pid;
  }

  /** Settles with how the tunnel ended. */
  get exited(): Promise<ProgramExit> {
    return this.#program.exited;
  }

  /**
   * Resolves on the tunnel's `pong` (serve mode only); rejects with an
   * AbortedError or TimedOutError when the `signal` fires or `timeoutMs`
   * passes first.
   */
  ping(options: CallOptions = {}): Promise<void> {
    try {
      this.#mustServe("ping");
      refuseIfCancelled("ping", options);
    } catch (error) {
      return Promise.reject(error);
    }
    const pong = new Promise<void>((resolve, reject) => {
      this.#pings.push({ resolve, reject });
      this.#send({ cmd: "ping" }).catch(reject);
    });
    return bounded("ping", options, pong);
  }

  /**
   * Opens a shell on another tunnel (serve mode only). Resolves with the
   * shell once the tunnel reports it opened; rejects with the tunnel's
   * {@link TunnelError} (a bad host key, a refused token, a peer that cannot
   * be reached). A shell already open for the same build and machine is
   * closed (its output ends with reason `replaced`). When the `signal`
   * fires or `timeoutMs` passes first, it rejects with an AbortedError or
   * TimedOutError, and a shell that opens later is closed.
   */
  openShell(options: OpenShellOptions): Promise<RemoteShell> {
    let cols = 0;
    let rows = 0;
    try {
      this.#mustServe("openShell");
      refuseIfCancelled("openShell", options);
      if (options.cols !== undefined) cols = terminalSize("cols", options.cols);
      if (options.rows !== undefined) rows = terminalSize("rows", options.rows);
    } catch (error) {
      return Promise.reject(error);
    }
    const key = keyOf(options.build, options.machine);
    let pending!: PendingOpen;
    const opened = new Promise<RemoteShell>((resolve, reject) => {
      pending = { resolve, reject, abandoned: false, output: options.output ?? "text" };
      const waiting = this.#opening.get(key) ?? [];
      waiting.push(pending);
      this.#opening.set(key, waiting);
      this.#send({
        cmd: "shell-open",
        build: options.build,
        machine: options.machine,
        peerAddr: options.peerAddr,
        peerHostKey: options.peerHostKey,
        cols,
        rows,
      }).catch(reject);
    });
    return bounded("openShell", options, opened, () => {
      pending.abandoned = true;
    });
  }

  /**
   * Stops the tunnel in order (closing its input in serve mode, SIGTERM in
   * mirror mode) and waits for it to end; killed after `graceMs`.
   */
  async stop(graceMs = 5000): Promise<ProgramExit> {
    if (this.mode === "serve") this.#program.child.stdin.end();
    else this.#program.kill("SIGTERM");
    return this.#program.endWithin(graceMs);
  }

  /** Stops the tunnel, for `await using`. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.stop();
  }

  /** Sends `signal` (default SIGTERM) to the tunnel if it still runs; `exited` tells when it has ended. */
  kill(signal: NodeJS.Signals = "SIGTERM"): void {
    this.#program.kill(signal);
  }

  #mustServe(call: string): void {
    if (this.mode !== "serve") throw new TunnelError(`${call} needs serve mode`, undefined, undefined, "needs-serve-mode");
  }

  // Writes one command line; resolves once the tunnel's input pipe took it.
  #send(command: object): Promise<void> {
    if (this.#ended) return Promise.reject(new ProgramExitedError("vellane-tunnel", this.#ended));
    return new Promise((resolve, reject) => {
      this.#program.child.stdin.write(JSON.stringify(command) + "\n", (error) => {
        // A pipe that takes no more is a tunnel that has ended, or is ending.
        if (error) this.#program.exited.then((exit) => reject(new ProgramExitedError("vellane-tunnel", exit)));
        else resolve();
      });
    });
  }

  #take(event: TunnelEvent): void {
    const key = event.build !== undefined && event.machine !== undefined ? keyOf(event.build, event.machine) : undefined;
    switch (event.event) {
      case "pong":
        return this.#pings.shift()?.resolve();
      case "shell-opened":
        return this.#opened(key!, event);
      case "shell-output":
        return this.#shells.get(key!)?.control.deliver(event.data ?? "");
      case "shell-closed":
        return this.#shells.get(key!)?.control.finish("ended");
      case "error":
        return this.#failed(key, event);
      default:
        return;
    }
  }

  #opened(key: string, event: TunnelEvent): void {
    this.#shells.get(key)?.control.finish("replaced");
    const waiting = this.#opening.get(key);
    const pending = waiting?.shift();
    const made = createRemoteShell(event.build!, event.machine!, this.#channel, this.#shellOutputBuffer, pending?.output ?? "text");
    this.#shells.set(key, made);
    if (waiting && !waiting.length) this.#opening.delete(key);
    if (pending && !pending.abandoned) pending.resolve(made.shell);
    // Nobody asked for it any more. A later open of the key, still to be
    // answered, replaces it in the tunnel; a close (which names the key)
    // would end that one instead.
    else if (this.#opening.has(key)) made.control.finish("replaced");
    else made.shell.close().catch(() => {});
  }

  readonly #channel = {
    send: (command: object) => this.#send(command),
    forget: (shell: RemoteShell) => {
      const key = keyOf(shell.build, shell.machine);
      if (this.#shells.get(key)?.shell === shell) this.#shells.delete(key);
    },
  };

  #failed(key: string | undefined, event: TunnelEvent): void {
    const error = new TunnelError(event.message ?? "", event.build, event.machine);
    if (key !== undefined) {
      const waiting = this.#opening.get(key);
      if (waiting?.length) {
        waiting.shift()!.reject(error);
        if (!waiting.length) this.#opening.delete(key);
        return;
      }
      const open = this.#shells.get(key);
      if (open) return open.control.reportError(error);
    }
    if (this.listenerCount("tunnelError")) this.emit("tunnelError", error);
  }

  #onExit(exit: ProgramExit): void {
    this.#ended = exit;
    const gone = new ProgramExitedError("vellane-tunnel", exit);
    for (const ping of this.#pings.splice(0)) ping.reject(gone);
    for (const waiting of this.#opening.values()) for (const pending of waiting) pending.reject(gone);
    this.#opening.clear();
    for (const { control } of [...this.#shells.values()]) control.finish("tunnel-ended");
    this.emit("exit", exit);
  }
}

// The ready event as the tunnel writes it: its addresses and key are texts,
// and a node (not local mode) has a tailnet address.
function readyOf(event: TunnelEvent, asNode: boolean): TunnelReady {
  const { listenAddr, tailnetAddr, sshHostKey } = event;
  if (typeof listenAddr !== "string" || typeof sshHostKey !== "string" || (asNode && typeof tailnetAddr !== "string")) {
    throw new TunnelError(`the tunnel's ready event lacks its addresses or host key: ${JSON.stringify(event)}`);
  }
  return asNode ? { listenAddr, tailnetAddr: tailnetAddr!, sshHostKey } : { listenAddr, sshHostKey };
}
