
import { CallOptions, bounded, refuseIfCancelled } from "./bounded";
import { SpeechError } from "./errors";
import { ListenOptions, Listening, createListening } from "./listening";
import { Program, programPath } from "./program";
import { speechError } from "./speech-exit";

export interface SpeechOptions {
  /** The program; default: found by {@link programPath}. */
  path?: string;
  /** The program's environment; default this process's. */
  env?: NodeJS.ProcessEnv;
}

/** When the `signal` fires or `timeoutMs` passes, the program is ended and the call rejects with an AbortedError or TimedOutError. */
export type RunOptions = CallOptions;

// The program's answer is one small JSON object; a transcript of hours is
// a few hundred kilobytes.
const kMostOutput = 64 << 20;

/**
 * `vellane-apple-speech`: one process per request. Failures reject with the
 * {@link SpeechError} of the program's exit status: 1
 * {@link SpeechFailedError}, 2 {@link UnsupportedLocaleError}, 3
 * {@link SpeechUnavailableError}, 64 {@link SpeechUsageError}.
 */
export class Speech {
  private readonly file?: string;
  private readonly env?: NodeJS.ProcessEnv;

  constructor(options: SpeechOptions = {}) {
    this.file = options.path;
    this.env = options.env;
  }

  /** The locales that can be transcribed, as BCP 47 tags. */
  async available(options: RunOptions = {}): Promise<string[]> {
    const value = await this.run(["available"], options);
    return value === "" ? [] : value.split(",");
  }

  /**
   * Makes sure the assets of `locale` are installed, installing them if
   * need be. Resolves with the tag of the supported locale that matched.
   */
  prepare(locale: string, options: RunOptions = {}): Promise<string> {
    return this.run(["prepare", locale], options);
  }

  /** The transcript of the audio file at `file` in `locale`. */
  transcribe(locale: string, file: string, options: RunOptions = {}): Promise<string> {
    return this.run(["transcribe", locale, file], options);
  }

  /**
   * Transcribes audio as it is captured: write raw samples to the returned
   * {@link Listening} (16 kHz 16-bit mono by default, see
   * {@link ListenOptions}), read its results as they come, and end it for
   * the whole text. `signal` and `timeoutMs` bound the whole listening.
   */
  async listen(locale: string, options: ListenOptions = {}): Promise<Listening> {
    const what = "vellane-apple-speech listen";
    refuseIfCancelled(what, options);
    const args = ["listen", locale];
    if (options.rate !== undefined) {
      if (!Number.isInteger(options.rate) || options.rate < 1) throw new RangeError(`rate must be a whole number above 0, not ${String(options.rate)}`);
      args.push("--rate", String(options.rate));
    }
    if (options.format !== undefined) args.push("--format", options.format);
    return createListening(await this.start(args), what, options);
  }

  private start(args: string[]): Promise<Program> {
    return Program.start("vellane-apple-speech", this.file ?? programPath("vellane-apple-speech"), args, this.env);
  }

  private async run(args: string[], options: RunOptions): Promise<string> {
    const what = `vellane-apple-speech ${args[0]}`;
    refuseIfCancelled(what, options);
    const program = await this.start(args);
    program.child.stdin.end();
    const output: Buffer[] = [];
    let outputBytes = 0;
    program.child.stdout.on("data", (chunk: Buffer) => {
      outputBytes += chunk.length;
      if (outputBytes <= kMostOutput) output.push(chunk);
      else program.kill("SIGKILL");
    });
    const exit = await bounded(what, options, program.exited, () => {
      program.kill("SIGTERM");
      setTimeout(() => program.kill("SIGKILL"), 2000).unref();
    });
    if (exit.code === 0) {
      const answer: unknown = JSON.parse(Buffer.concat(output).toString("utf8"));
      if (typeof answer === "object" && answer !== null && typeof (answer as { value?: unknown }).value === "string") {
        return (answer as { value: string }).value;
      }
      throw new SpeechError(`unexpected answer from vellane-apple-speech`, 0);
    }
    throw speechError(exit);
  }
}
