import type { Snapshot } from "./monitor-protocol";

export interface SnapshotStreamOptions {
  /** Snapshots held for a consumer that falls behind; default 64. */
  buffered?: number;
}

/** What a snapshot stream needs of its monitor. */
export interface HistorySource {
  /** Reads the history of the last `windowMs`, chunk by chunk, as the monitor writes it. */
  historyChunks(windowMs: number, onChunk: (snapshots: Snapshot[], done: boolean) => void): Promise<void>;
  /** Whether `sequence` answered an on-demand request rather than the timer. */
  wasOnDemand(sequence: number): boolean;
}

/** What the monitor does to a stream it made. */
export interface SnapshotStreamControl {
  /** A periodic snapshot. */
  offer(snapshot: Snapshot): void;
  /** The monitor has ended. */
  end(): void;
}

/** Makes a snapshot stream and the monitor's hold on it (the stream's constructor is not public). */
export let createSnapshotStream: (
  source: HistorySource,
  options: SnapshotStreamOptions,
  onReturn: () => void,
) => { stream: SnapshotStream; control: SnapshotStreamControl };

const kHistoryMs = 3_600_000;
// Read back from a little before the last snapshot held: the monitor reads
// its clock when it handles the request, which may be a while later.
const kCatchUpSlackMs = 60_000;

/**
 * The periodic snapshots as an async iterator. Holds at most `buffered` of
 * them; when the consumer falls further behind, the newer ones are let go
 * and read back from the monitor's history (an hour of samples, but at
 * most 20,000 process entries in all) once the consumer has taken what is
 * held, so the consumer sees the samples in order while memory stays flat.
 * Snapshots that left the history before the consumer came back are
 * counted in {@link missed}.
 */
export class SnapshotStream implements AsyncIterableIterator<Snapshot>, AsyncDisposable {
  /** Samples that were gone from the monitor's history when the stream caught up. */
  missed = 0;
  private readonly limit: number;
  private readonly queue: Snapshot[] = [];
  private last: Snapshot | undefined; // the newest snapshot queued
  private behind = false; // snapshots after `last` were let go
  private ended = false;
  private waiting: ((result: IteratorResult<Snapshot>) => void) | undefined;

  static {
    createSnapshotStream = (source, options, onReturn) => {
      const stream = new SnapshotStream(source, options, onReturn);
      return { stream, control: { offer: (snapshot) => stream.#offer(snapshot), end: () => stream.#end() } };
    };
  }

  private constructor(
    private readonly source: HistorySource,
    options: SnapshotStreamOptions,
    private readonly onReturn: () => void,
  ) {
    this.limit = Math.max(1, options.buffered ?? 64);
  }

  /** Snapshots held now (at most the `buffered` option). */
  get buffered(): number {
    return this.queue.length;
  }

  #offer(snapshot: Snapshot): void {
    if (this.ended || this.behind) return;
    if (this.waiting) {
      const wake = this.waiting;
      this.waiting = undefined;
      this.last = snapshot;
      return wake({ value: snapshot, done: false });
    }
    if (this.queue.length >= this.limit) {
      this.behind = true;
      return;
    }
    this.hold(snapshot);
  }

  #end(): void {
    this.ended = true;
    if (this.waiting) {
      const wake = this.waiting;
      this.waiting = undefined;
      wake({ value: undefined, done: true });
    }
  }

  async next(): Promise<IteratorResult<Snapshot>> {
    if (!this.queue.length && this.behind && !this.ended) await this.catchUp();
    const held = this.queue.shift();
    if (held) return { value: held, done: false };
    if (this.ended) return { value: undefined, done: true };
    return new Promise((resolve) => {
      this.waiting = resolve;
    });
  }

  async return(): Promise<IteratorResult<Snapshot>> {
    this.queue.length = 0;
    this.#end();
    this.onReturn();
    return { value: undefined, done: true };
  }

  /** Ends the stream, for `await using`. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.return();
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<Snapshot> {
    return this;
  }

  private hold(snapshot: Snapshot): void {
    this.queue.push(snapshot);
    this.last = snapshot;
  }

  // Reads back what was let go, up to the buffer's size. The live snapshots
  // that arrive meanwhile are still let go: the monitor handles commands in
  // order, so every snapshot written before the last chunk is in the
  // history; the stream takes live ones again from the moment that chunk
  // has been read, if everything fitted.
  private async catchUp(): Promise<void> {
    const since = this.last!;
    const windowMs = Math.min(kHistoryMs, Date.now() - since.sampledAtUnixMs + kCatchUpSlackMs);
    let everything = true;
    try {
      await this.source.historyChunks(windowMs, (snapshots, done) => {
        for (const snapshot of snapshots) {
          if (snapshot.sequence <= this.last!.sequence || this.source.wasOnDemand(snapshot.sequence)) continue;
          if (this.queue.length >= this.limit) {
            everything = false;
            break;
          }
          for (let s = this.last!.sequence + 1; s < snapshot.sequence; ++s) {
            if (!this.source.wasOnDemand(s)) this.missed++;
          }
          this.hold(snapshot);
        }
        if (done && everything) this.behind = false;
      });
    } catch {
      this.#end();
    }
  }
}
