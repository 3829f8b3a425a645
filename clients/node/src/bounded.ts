// An AbortSignal and a timeout on a call that waits for a program.
import { AbortedError, TimedOutError, VellaneError } from "./errors";

/** How long a call may wait, and how the caller can give up on it. */
export interface CallOptions {
  /** When it fires, the call rejects with an {@link AbortedError} (`code` "aborted"). */
  signal?: AbortSignal;
  /**
   * Milliseconds (more than 0) after which the call rejects with a
   * {@link TimedOutError} (`code` "timed-out"); 0 or less is a RangeError,
   * since the answer could never be awaited.
   */
  timeoutMs?: number;
}

/** Throws the {@link AbortedError} of a signal that has already fired, and a RangeError for a bad timeout. */
export function refuseIfCancelled(what: string, options: CallOptions = {}): void {
  const { signal, timeoutMs } = options;
  if (timeoutMs !== undefined && !(typeof timeoutMs === "number" && timeoutMs > 0 && Number.isFinite(timeoutMs))) {
    throw new RangeError(`timeoutMs must be a finite number above 0, not ${String(timeoutMs)}`);
  }
  if (signal?.aborted) throw new AbortedError(what, signal.reason);
}

/**
 * Settles as `work` does, unless the caller's signal fires or its timeout
 * passes first: then `onCancel` is told why (to end or forget what was
 * started) and the call rejects with that error.
 */
export function bounded<T>(what: string, options: CallOptions = {}, work: Promise<T>, onCancel: (why: VellaneError) => void = () => {}): Promise<T> {
  const { signal, timeoutMs } = options;
  if (!signal && timeoutMs === undefined) return work;
  return new Promise<T>((resolve, reject) => {
    let timer: NodeJS.Timeout | undefined;
    const cleanUp = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", aborted);
    };
    const cancel = (why: VellaneError) => {
      cleanUp();
      onCancel(why);
      reject(why);
    };
    const aborted = () => cancel(new AbortedError(what, signal!.reason));
    work.then(
      (value) => {
        cleanUp();
        resolve(value);
      },
      (error: unknown) => {
        cleanUp();
        reject(error);
      },
    );
    if (signal?.aborted) return aborted();
    signal?.addEventListener("abort", aborted, { once: true });
    if (timeoutMs !== undefined) timer = setTimeout(() => cancel(new TimedOutError(what, timeoutMs)), timeoutMs);
  });
}
