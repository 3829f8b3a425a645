// What a run of vellane-apple-speech that failed rejects with.
import { SpeechError, SpeechFailedError, SpeechUnavailableError, SpeechUsageError, UnsupportedLocaleError } from "./errors";
import { ProgramExit } from "./program";

/** The error of a run that failed, by its exit status. */
export function speechError(exit: ProgramExit): SpeechError {
  const message = exit.stderrLine || `vellane-apple-speech ended (${exit.signal ?? `status ${exit.code}`})`;
  switch (exit.code) {
    case 1:
      return new SpeechFailedError(message);
    case 2:
      return new UnsupportedLocaleError(message);
    case 3:
      return new SpeechUnavailableError(message);
    case 64:
      return new SpeechUsageError(message);
    default:
      return new SpeechError(message, exit.code);
  }
}
