import type { ProgramExit } from "./program";
import type { MonitorErrorCode } from "./monitor-protocol";

/** What went wrong, as a stable text to match on (messages may change). */
export type VellaneErrorCode =
  /** No program file was found ({@link ProgramNotFoundError}). */
  | "program-not-found"
  /** The program's file may not be run: not executable, or on a file system that forbids it ({@link ProgramNotExecutableError}). */
  | "program-not-executable"
  /** The program could not be started for another reason ({@link ProgramStartError}). */
  | "program-start-failed"
  /** The program ended before it could answer ({@link ProgramExitedError}). */
  | "program-exited"
  /** The caller's AbortSignal fired ({@link AbortedError}). */
  | "aborted"
  /** The call's `timeoutMs` passed ({@link TimedOutError}). */
  | "timed-out"
  /** The monitor speaks another protocol version ({@link ProtocolVersionError}). */
  | "protocol-version"
  /**
   * The monitor's own codes ({@link MonitorCommandError}); `invalid-command`
   * is also the tunnel's, for a command it refused ({@link TunnelError}).
   */
  | MonitorErrorCode
  /** The peer's host key is not the one pinned ({@link TunnelError}). */
  | "host-key-mismatch"
  /** The peer refused the shared token. */
  | "token-refused"
  /** The peer's address could not be reached. */
  | "peer-unreachable"
  /** The peer refused connections from this address for a while (after many failed handshakes from it). */
  | "peer-refused-address"
  /** The SSH handshake failed for another reason. */
  | "handshake-failed"
  /** The call needs a tunnel in serve mode. */
  | "needs-serve-mode"
  /** The remote shell is closed. */
  | "shell-closed"
  /** Any other error the tunnel reported. */
  | "tunnel-error"
  /** The speech program's failures, by exit status ({@link SpeechError}). */
  | "speech-failed"
  | "unsupported-locale"
  | "speech-unavailable"
  | "speech-usage"
  | "speech-error";

/** The one base of every error this client rejects or throws with. */
export class VellaneError extends Error {
  constructor(
    readonly code: VellaneErrorCode,
    message: string,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = "VellaneError";
  }
}

/** A program is in none of the places the client looks in, or its file given is not there. */
export class ProgramNotFoundError extends VellaneError {
  constructor(
    readonly program: string,
    readonly lookedIn: string[],
    cause?: unknown,
  ) {
    super("program-not-found", `${program} was not found; looked in: ${lookedIn.join("; ")}`, { cause });
    this.name = "ProgramNotFoundError";
  }
}

/** A program's file is there but may not be run (no execute permission, a `noexec` mount); `cause` is the system's error. */
export class ProgramNotExecutableError extends VellaneError {
  constructor(
    readonly program: string,
    readonly file: string,
    cause: unknown,
  ) {
    super("program-not-executable", `${program} at ${file} may not be run: ${(cause as Error).message}`, { cause });
    this.name = "ProgramNotExecutableError";
  }
}

/** A program could not be started for another reason; `cause` is the system's error. */
export class ProgramStartError extends VellaneError {
  constructor(
    readonly program: string,
    readonly file: string,
    cause: unknown,
  ) {
    super("program-start-failed", `${program} at ${file} could not be started: ${(cause as Error).message}`, { cause });
    this.name = "ProgramStartError";
  }
}

/** A request could not be answered because the program ended first. */
export class ProgramExitedError extends VellaneError {
  constructor(
    readonly program: string,
    readonly exit: ProgramExit,
  ) {
    const how = exit.signal ? `signal ${exit.signal}` : `status ${exit.code}`;
    super("program-exited", `${program} ended (${how})${exit.stderrLine ? `: ${exit.stderrLine}` : ""}`);
    this.name = "ProgramExitedError";
  }
}

/**
 * The caller's AbortSignal fired; `cause` is the signal's reason. Named
 * `AbortError` as Node's own aborted calls are.
 */
export class AbortedError extends VellaneError {
  constructor(what: string, reason: unknown) {
    super("aborted", `${what} was aborted`, { cause: reason });
    this.name = "AbortError";
  }
}

/** The call's `timeoutMs` passed before it was answered. Named `TimeoutError` as `AbortSignal.timeout`'s is. */
export class TimedOutError extends VellaneError {
  constructor(
    what: string,
    readonly timeoutMs: number,
  ) {
    super("timed-out", `${what} timed out after ${timeoutMs} ms`);
    this.name = "TimeoutError";
  }
}

/** The monitor speaks another protocol version than this client. */
export class ProtocolVersionError extends VellaneError {
  constructor(readonly received: number) {
    super("protocol-version", `the monitor speaks protocol version ${received}; this client speaks 3`);
    this.name = "ProtocolVersionError";
  }
}

/** The monitor refused a command with an `error` event; `code` is the event's. */
export class MonitorCommandError extends VellaneError {
  declare readonly code: MonitorErrorCode;

  constructor(
    code: MonitorErrorCode,
    message: string,
    readonly recoverable: boolean,
  ) {
    super(code, message);
    this.name = "MonitorCommandError";
  }
}

// The tunnel's messages are its own protocol's texts; the codes are read from their openings.
function tunnelErrorCode(message: string): VellaneErrorCode {
  if (message.startsWith("dial ")) return "peer-unreachable";
  if (message.startsWith("shell-input failed: ")) return "shell-closed";
  if (/^(shell-open requires |invalid NDJSON command|invalid peerHostKey)/.test(message)) return "invalid-command";
  if (!message.startsWith("ssh handshake failed: ")) return "tunnel-error";
  if (message.includes("SSH host key mismatch")) return "host-key-mismatch";
  if (message.includes("the password was refused")) return "token-refused";
  if (message.includes("the peer refused the connection")) return "peer-refused-address";
  return "handshake-failed";
}

/**
 * The tunnel reported an `error` event: for the tunnel itself, or for one
 * remote shell (`build` and `machine`). `code` tells the hub's failures
 * apart: `host-key-mismatch`, `token-refused`, `peer-unreachable`,
 * `peer-refused-address`, `handshake-failed`, and `invalid-command` for a
 * command the tunnel refused.
 */
export class TunnelError extends VellaneError {
  constructor(
    message: string,
    readonly build?: string,
    readonly machine?: string,
    code: VellaneErrorCode = tunnelErrorCode(message),
  ) {
    super(code, message);
    this.name = "TunnelError";
  }
}

const speechCodes: Record<number, VellaneErrorCode> = { 1: "speech-failed", 2: "unsupported-locale", 3: "speech-unavailable", 64: "speech-usage" };

/** The speech program failed; `exitCode` is its exit status. */
export class SpeechError extends VellaneError {
  constructor(
    message: string,
    readonly exitCode: number | null,
  ) {
    super((exitCode !== null && speechCodes[exitCode]) || "speech-error", message);
    this.name = "SpeechError";
  }
}

/** Exit status 1: the audio file, the recogniser or the assets failed. */
export class SpeechFailedError extends SpeechError {
  constructor(message: string) {
    super(message, 1);
    this.name = "SpeechFailedError";
  }
}

/** Exit status 2: no supported locale matches the one asked for. */
export class UnsupportedLocaleError extends SpeechError {
  constructor(message: string) {
    super(message, 2);
    this.name = "UnsupportedLocaleError";
  }
}

/** Exit status 3: speech transcription is not available on this system. */
export class SpeechUnavailableError extends SpeechError {
  constructor(message: string) {
    super(message, 3);
    this.name = "SpeechUnavailableError";
  }
}

/** Exit status 64: the program did not understand the command line. */
export class SpeechUsageError extends SpeechError {
  constructor(message: string) {
    super(message, 64);
    this.name = "SpeechUsageError";
  }
}
