// Live dictation: audio written to `vellane-apple-speech listen` as it is
// captured, its results read as they come.
import { EventEmitter } from "node:events";
import { Writable } from "node:stream";

import { CallOptions, bounded } from "./bounded";
import { AbortedError, SpeechError } from "./errors";
import { readJsonLines } from "./lines";
import { Program } from "./program";
import { speechError } from "./speech-exit";

export interface ListenOptions extends CallOptions {
  /** Samples a second of the audio written; default 16000 (others are resampled). */
  rate?: number;
  /** Signed 16-bit or 32-bit float little-endian samples, one channel; default "s16le". */
  format?: "s16le" | "f32le";
}

/** The words of the speech not yet settled; each replaces the one before ("" when none are). */
export interface PartialResult {
  type: "partial";
  text: string;
}

/** Text that will not change, and where it lies in the audio written. */
export interface FinalResult {
  type: "final";
  text: string;
  startMs: number;
  endMs: number;
}

/** The whole transcript once the audio has ended: the final texts joined. */
export interface DoneResult {
  type: "done";
  text: string;
}

export type ListenResult = PartialResult | FinalResult | DoneResult;

/** Makes a listening over its started program (the constructor is not public). */
export let createListening: (program: Program, what: string, options: CallOptions) => Listening;

export type ListeningEvents = {
  partial: [PartialResult];
  final: [FinalResult];
  done: [DoneResult];
};

/**
 * One listening: {@link write} (or pipe into {@link input}) the audio, then
 * {@link end} it; results come as events, from the async iterator (every
 * result from the first, ending after the done one) and as the {@link done}
 * promise of the whole text. Failures reject `done` and the iterator with
 * the speech errors of the program's exit status (an unsupported locale, a
 * locale not prepared, audio that is not whole samples), or with the
 * AbortedError or TimedOutError of the call's `signal` and `timeoutMs`.
 * `await using` stops it if it still runs.
 */
export class Listening extends EventEmitter<ListeningEvents> implements AsyncIterable<ListenResult>, AsyncDisposable {
  /** The program's standard input, for `pipeline()`; its back-pressure is the program's. */
  readonly input: Writable;
  /** The whole transcript, once the audio has ended and the program with it. */
  readonly done: Promise<string>;
  readonly #program: Program;
  readonly #what: string;
  readonly #results: ListenResult[] = [];
  readonly #waiting = new Set<() => void>();
  #failure: Error | undefined;
  #stopped: AbortedError | undefined;
  #finished = false;

  static {
    createListening = (program, what, options) => new Listening(program, what, options);
  }

  private constructor(program: Program, what: string, options: CallOptions) {
    super();
    this.#program = program;
    this.#what = what;
    this.input = program.child.stdin;
    let text: string | undefined;
    readJsonLines(
      program.child.stdout,
      (value) => {
        const result = value as ListenResult;
        if (result.type === "done") text = result.text;
        this.#results.push(result);
        this.emit(result.type, result as never);
        this.#wake();
      },
      () => {},
      () => {},
    );
    const ended = program.exited.then((exit) => {
      if (this.#stopped) throw this.#stopped;
      if (exit.code === 0 && text !== undefined) return text;
      if (exit.code === 0) throw new SpeechError(`${what} ended without its whole text`, 0);
      throw speechError(exit);
    });
    this.done = bounded(what, options, ended, () => this.#program.kill("SIGTERM"));
    this.done.then(
      () => this.#finish(undefined),
      (error: Error) => this.#finish(error),
    );
  }

  /** Writes raw samples; false when the program's input is full (wait for the input's "drain"). */
  write(pcm: Uint8Array, callback?: (error?: Error | null) => void): boolean {
    return this.input.write(pcm, callback);
  }

  /** The audio has ended: what is left is transcribed, and {@link done} follows. */
  end(): void {
    this.input.end();
  }

  /** Ends the listening at once: the program is stopped, and {@link done} rejects with an AbortedError. */
  stop(): void {
    if (this.#finished || this.#stopped) return;
    this.#stopped = new AbortedError(this.#what, "stopped");
    this.#program.kill("SIGTERM");
  }

  async *[Symbol.asyncIterator](): AsyncIterator<ListenResult> {
    for (let next = 0; ; ) {
      if (next < this.#results.length) {
        yield this.#results[next++];
        continue;
      }
      if (this.#finished) {
        if (this.#failure) throw this.#failure;
        return;
      }
      await new Promise<void>((resolve) => this.#waiting.add(resolve));
    }
  }

  async [Symbol.asyncDispose](): Promise<void> {
    this.stop();
    await this.done.catch(() => {});
  }

  #finish(error: Error | undefined): void {
    this.#failure = error;
    this.#finished = true;
    this.#wake();
  }

  #wake(): void {
    for (const resolve of this.#waiting) resolve();
    this.#waiting.clear();
  }
}
