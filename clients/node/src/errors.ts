import type { ProgramExit } from "./program";
import type { MonitorErrorCode } from "./monitor-protocol";

/** A program is in none of the places the client looks in. */
export class ProgramNotFoundError extends Error {
  constructor(
    readonly program: string,
    readonly lookedIn: string[],
  ) {
    super(`${program} was not found; looked in: ${lookedIn.join("; ")}`);
    this.name = "ProgramNotFoundError";
  }
}

/** A request could not be answered because the program ended first. */
export class ProgramExitedError extends Error {
  constructor(
    readonly program: string,
    readonly exit: ProgramExit,
  ) {
    const how = exit.signal ? `signal ${exit.signal}` : `status ${exit.code}`;
    super(`${program} ended (${how})${exit.stderrLine ? `: ${exit.stderrLine}` : ""}`);
    this.name = "ProgramExitedError";
  }
}

/** The monitor speaks another protocol version than this client. */
export class ProtocolVersionError extends Error {
  constructor(readonly received: number) {
    super(`the monitor speaks protocol version ${received}; this client speaks 3`);
    this.name = "ProtocolVersionError";
  }
}

/** The monitor refused a command with an `error` event. */
export class MonitorCommandError extends Error {
  constructor(
    readonly code: MonitorErrorCode,
    message: string,
    readonly recoverable: boolean,
  ) {
    super(message);
    this.name = "MonitorCommandError";
  }
}

/** The tunnel reported an `error` event: for the tunnel itself, or for one remote shell. */
export class TunnelError extends Error {
  constructor(
    message: string,
    readonly build?: string,
    readonly machine?: string,
  ) {
    super(message);
    this.name = "TunnelError";
  }
}

/** The speech program failed; `exitCode` is its exit status. */
export class SpeechError extends Error {
  constructor(
    message: string,
    readonly exitCode: number | null,
  ) {
    super(message);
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
