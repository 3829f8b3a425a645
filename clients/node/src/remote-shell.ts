import { EventEmitter } from "node:events";
import { Duplex, Readable, Writable } from "node:stream";

import { TunnelError } from "./errors";

/** Why a remote shell's output ended. */
export type ShellEnd =
  /** The remote shell ended (`shell-closed`). */
  | "ended"
  /** This client closed it. */
  | "closed"
  /** A newer {@link Tunnel.openShell} for the same build and machine took its place. */
  | "replaced"
  /** The tunnel ended. */
  | "tunnel-ended"
  /**
   * This client closed it: more of its output waited unread than the
   * tunnel's `shellOutputBuffer` allows. What had come until then is still
   * in `output`, which ends after it.
   */
  | "overflow";

/** How a remote shell's output is read: decoded as UTF-8 text (the default), or as the bytes the shell wrote. */
export type ShellOutput = "text" | "bytes";

/** What a remote shell needs of its tunnel. */
export interface ShellChannel {
  /** Writes one command line; resolves once the tunnel's input pipe took it. */
  send(command: object): Promise<void>;
  /** The shell has ended: the tunnel no longer routes its events to it. */
  forget(shell: RemoteShell): void;
}

/** What the tunnel does to a shell it made: its events and its end. */
export interface ShellControl {
  deliver(base64: string): void;
  reportError(error: TunnelError): void;
  finish(reason: ShellEnd): void;
}

/** Makes a remote shell and the tunnel's hold on it (the shell's constructor is not public). */
export let createRemoteShell: (
  build: string,
  machine: string,
  channel: ShellChannel,
  outputBuffer: number,
  output: ShellOutput,
) => { shell: RemoteShell; control: ShellControl };

export type RemoteShellEvents = {
  /** An `error` event the tunnel reported for this shell after it opened. */
  tunnelError: [TunnelError];
};

// Keystrokes are sent in pieces well under the tunnel's 1 MiB line limit.
const kInputPiece = 48 * 1024;

/**
 * A terminal dimension as the tunnel takes it: a fraction is cut to its
 * whole part (as node-pty does); anything but a number from 1 to 65535 is
 * refused with a RangeError, since the tunnel would refuse the command
 * without naming the shell it was for.
 */
export function terminalSize(name: string, value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 1 || value >= 65536) {
    throw new RangeError(`${name} must be a number from 1 to 65535, not ${String(value)}`);
  }
  return Math.trunc(value);
}

/**
 * A shell on another machine, opened through the tunnel's hub.
 *
 * `output` is its terminal output as text, decoded as UTF-8 across event
 * boundaries (or, opened with `output: "bytes"`, as the bytes the shell
 * wrote). {@link duplex} gives the shell as one stream to pipe a socket or a
 * terminal through. All shells of a tunnel share its one output pipe, which the
 * client reads at all times, so a shell whose output is not read holds up
 * no other: its output waits in memory, and once more than `outputBuffer`
 * waits, the shell is closed (reason `overflow`).
 *
 * Events: {@link RemoteShellEvents}. `await using` closes it.
 */
export class RemoteShell extends EventEmitter<RemoteShellEvents> implements AsyncDisposable {
  /** The remote terminal's output, as text (or as bytes: `output: "bytes"`). */
  readonly output: Readable;
  /** Settles when the shell's output has ended, with the reason. */
  readonly closed: Promise<ShellEnd>;
  readonly #channel: ShellChannel;
  readonly #outputBuffer: number;
  #endWith!: (reason: ShellEnd) => void;
  #open = true;
  // Each write starts once the one before has been taken, so that writes
  // not awaited one after another arrive in the order they were made.
  #writes: Promise<void> = Promise.resolve();

  static {
    createRemoteShell = (build, machine, channel, outputBuffer, output) => {
      const shell = new RemoteShell(build, machine, channel, outputBuffer, output);
      const control: ShellControl = {
        deliver: (base64) => shell.#deliver(base64),
        reportError: (error) => {
          if (shell.listenerCount("tunnelError")) shell.emit("tunnelError", error);
        },
        finish: (reason) => shell.#finish(reason),
      };
      return { shell, control };
    };
  }

  private constructor(
    readonly build: string,
    readonly machine: string,
    channel: ShellChannel,
    outputBuffer: number,
    output: ShellOutput,
  ) {
    super();
    this.#channel = channel;
    this.#outputBuffer = outputBuffer;
    this.output = new Readable({ highWaterMark: outputBuffer, read: () => {} });
    if (output === "text") this.output.setEncoding("utf8");
    this.closed = new Promise((resolve) => {
      this.#endWith = resolve;
    });
  }

  /**
   * Types `data` into the shell. Resolves once the tunnel has taken it: a
   * paste of megabytes waits while the remote shell takes its input, none
   * of it lost. Writes keep the order they were made in, awaited or not.
   */
  write(data: string | Uint8Array): Promise<void> {
    try {
      this.#mustBeOpen();
    } catch (error) {
      return Promise.reject(error);
    }
    const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    const written = this.#writes.then(() => this.#send(bytes));
    this.#writes = written.catch(() => {});
    return written;
  }

  async #send(bytes: Buffer): Promise<void> {
    for (let at = 0; at < bytes.length && this.#open; at += kInputPiece) {
      const piece = bytes.subarray(at, at + kInputPiece);
      await this.#channel.send({ cmd: "shell-input", build: this.build, machine: this.machine, data: piece.toString("base64") });
    }
  }

  /**
   * Changes the remote terminal's size (the tunnel keeps it within 40..400
   * by 10..200); fractions are cut, sizes below 1 refused (RangeError).
   */
  async resize(cols: number, rows: number): Promise<void> {
    this.#mustBeOpen();
    const size = { cols: terminalSize("cols", cols), rows: terminalSize("rows", rows) };
    await this.#channel.send({ cmd: "shell-resize", build: this.build, machine: this.machine, ...size });
  }

  /**
   * The shell as one stream, to pipe a socket or a terminal through: reading
   * gives its `output` (which must not also be read directly; bytes when the
   * shell was opened with `output: "bytes"`), writing types into it in order
   * and waits, as {@link write} does, while the tunnel takes the input.
   * Ending the writing side leaves the shell open (a terminal has no end of
   * input but what is typed); the reading side ends with the shell.
   */
  duplex(): Duplex {
    const input = new Writable({
      write: (chunk: Buffer, _encoding, done) => {
        this.write(chunk).then(() => done(), done);
      },
    });
    return Duplex.from({ readable: this.output, writable: input });
  }

  /** Closes the shell; its output ends with reason `closed`. */
  async close(): Promise<void> {
    if (!this.#open) return;
    this.#finish("closed");
    await this.#channel.send({ cmd: "shell-close", build: this.build, machine: this.machine });
  }

  /** Closes the shell, for `await using`; a tunnel that has ended is no error here. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close().catch(() => {});
  }

  /** Whether the shell is still open. */
  get isOpen(): boolean {
    return this.#open;
  }

  #mustBeOpen(): void {
    if (!this.#open) throw new TunnelError("the remote shell is closed", this.build, this.machine, "shell-closed");
  }

  #deliver(base64: string): void {
    if (!this.#open) return;
    this.output.push(Buffer.from(base64, "base64"));
    if (this.output.readableLength > this.#outputBuffer) {
      this.#finish("overflow");
      this.#channel.send({ cmd: "shell-close", build: this.build, machine: this.machine }).catch(() => {});
    }
  }

  #finish(reason: ShellEnd): void {
    if (!this.#open) return;
    this.#open = false;
    this.output.push(null);
    this.#channel.forget(this);
    this.#endWith(reason);
  }
}
