import { EventEmitter } from "node:events";

import { CallOptions, bounded, refuseIfCancelled } from "./bounded";
import { MonitorCommandError, ProgramExitedError, ProtocolVersionError } from "./errors";
import { awaitGreeting } from "./greeting";
import {
  ExternalProcess,
  Hello,
  HistoryChunk,
  MONITOR_PROTOCOL_VERSION,
  MemoryPressureEvent,
  MonitorCommand,
  MonitorCommandType,
  MonitorConfiguration,
  MonitorErrorEvent,
  MonitorEvent,
  ProcessIdentity,
  ProcessSummary,
  ProcessTableEvent,
  Snapshot,
  notConfiguredMessages,
} from "./monitor-protocol";
import { Program, ProgramExit, programPath } from "./program";
import { HistorySource, SnapshotStream, SnapshotStreamControl, SnapshotStreamOptions, createSnapshotStream } from "./snapshot-stream";

export interface MonitorOptions extends CallOptions {
  /** The program; default: found by {@link programPath}. */
  path?: string;
  /** The program's environment; default this process's. */
  env?: NodeJS.ProcessEnv;
}

// A command sent and not yet settled. The monitor handles commands one at
// a time in the order they were written, so these form a queue: an answer
// settles its command and every setter before it (they were taken without
// error), an error settles the oldest command that can give it.
interface Outstanding {
  type: MonitorCommandType;
  requestId?: string;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  chunks?: Snapshot[];
  onChunk?: (snapshots: Snapshot[], done: boolean) => void;
}

const answered = new Set<MonitorCommandType>(["sampleNow", "processTable", "readHistory", "memoryPressure"]);

// The sequence numbers of on-demand samples kept for the snapshot streams,
// which skip them when they catch up from the history; a bounded window.
const kOnDemandSequencesKept = 4096;

export type MonitorEvents = {
  /** A periodic snapshot. */
  snapshot: [Snapshot];
  /** An `error` event that answers no command of this client. */
  monitorError: [MonitorCommandError];
  /** The monitor has ended. */
  exit: [ProgramExit];
};

/**
 * `qm_resource_monitor` as a child process: one method per command, the
 * answers as promises, periodic snapshots as events and async iterators.
 *
 * Events: {@link MonitorEvents}. `await using` shuts it down.
 */
export class Monitor extends EventEmitter<MonitorEvents> implements AsyncDisposable {
  /** The monitor's `hello`. */
  readonly hello: Hello;
  readonly #program: Program;
  readonly #outstanding: Outstanding[] = [];
  readonly #streams = new Set<SnapshotStreamControl>();
  readonly #onDemandSequences: number[] = [];
  #nextRequest = 1;
  #fenceScheduled = false;
  #ended: ProgramExit | undefined;

  private constructor(program: Program, hello: Hello) {
    super();
    this.#program = program;
    this.hello = hello;
  }

  /**
   * Starts the monitor and waits for its `hello`; rejects with
   * {@link ProtocolVersionError} when it speaks another version, or with
   * {@link ProgramExitedError} when it ends first. When the `signal` fires
   * or `timeoutMs` passes first, the program is killed and the start
   * rejects with an AbortedError or TimedOutError.
   */
  static async start(options: MonitorOptions = {}): Promise<Monitor> {
    refuseIfCancelled("starting qm_resource_monitor", options);
    const program = await Program.start("qm_resource_monitor", options.path ?? programPath("qm_resource_monitor"), [], options.env);
    const opened = await awaitGreeting<Hello, MonitorEvent>(program, "qm_resource_monitor", (event) => (event.type === "hello" ? event : undefined), options);
    if (opened.greeting.version !== MONITOR_PROTOCOL_VERSION) {
      program.kill();
      await program.exited;
      throw new ProtocolVersionError(opened.greeting.version);
    }
    const started = new Monitor(program, opened.greeting);
    opened.handOver((event) => started.#take(event));
    program.exited.then((exit) => started.#onExit(exit));
    return started;
  }

  /** The monitor's process id. */
  get pid(): number {
    return this.#program.pid;
  }

  /** Settles with how the monitor ended. */
  get exited(): Promise<ProgramExit> {
    return this.#program.exited;
  }

  /** Replaces the configuration and primes the sampler. Resolves once taken. */
  configure(configuration: MonitorConfiguration): Promise<void> {
    const command: MonitorCommand = {
      version: MONITOR_PROTOCOL_VERSION,
      type: "configure",
      rootPid: configuration.rootPid,
      sampleIntervalMs: configuration.sampleIntervalMs,
    };
    if (configuration.externalProcesses) command.externalProcesses = configuration.externalProcesses;
    return this.#setter(command);
  }

  /** Replaces the watched external processes; rejects before {@link configure}. */
  setExternalProcesses(processes: ExternalProcess[]): Promise<void> {
    return this.#setter({ version: MONITOR_PROTOCOL_VERSION, type: "setExternalProcesses", processes });
  }

  /** Changes the sample interval (0 stops periodic samples); rejects before {@link configure}. */
  setSampleInterval(sampleIntervalMs: number): Promise<void> {
    return this.#setter({ version: MONITOR_PROTOCOL_VERSION, type: "setSampleInterval", sampleIntervalMs });
  }

  /** Turns the writing of periodic snapshots on or off. */
  setStreaming(enabled: boolean): Promise<void> {
    return this.#setter({ version: MONITOR_PROTOCOL_VERSION, type: "setStreaming", enabled });
  }

  /** Takes a sample at once; rejects before {@link configure}. */
  sampleNow(options?: CallOptions): Promise<Snapshot> {
    return this.#request({ version: MONITOR_PROTOCOL_VERSION, type: "sampleNow", requestId: this.#newRequestId() }, options);
  }

  /**
   * Lists the system's processes: basic rows sorted by pid, or with
   * `identities` the identity rows (process group and start time).
   */
  processTable(options?: CallOptions & { identities?: false }): Promise<ProcessSummary[]>;
  processTable(options: CallOptions & { identities: true }): Promise<ProcessIdentity[]>;
  processTable(options: CallOptions & { identities?: boolean } = {}): Promise<ProcessSummary[] | ProcessIdentity[]> {
    const command: MonitorCommand = {
      identities: options.identities ?? false,
      version: MONITOR_PROTOCOL_VERSION,
      type: "processTable",
      requestId: this.#newRequestId(),
    };
    return this.#request(command, options);
  }

  /**
   * The stored samples of the last `windowMs` (at most an hour), oldest
   * first, gathered from all chunks of the answer; rejects before
   * {@link configure}. Every request takes a `signal` and a `timeoutMs`:
   * the call then rejects with an AbortedError or TimedOutError, and the
   * monitor's late answer is dropped.
   */
  readHistory(windowMs: number, options?: CallOptions): Promise<Snapshot[]> {
    return this.#request({ version: MONITOR_PROTOCOL_VERSION, type: "readHistory", requestId: this.#newRequestId(), windowMs }, options);
  }

  /** The kernel's memory-pressure level, or null when it cannot be read. */
  memoryPressure(options?: CallOptions): Promise<number | null> {
    return this.#request({ version: MONITOR_PROTOCOL_VERSION, type: "memoryPressure", requestId: this.#newRequestId() }, options);
  }

  /**
   * The periodic snapshots from now on, in order, as an async iterator
   * (streaming must be on: {@link setStreaming}). A consumer that falls
   * behind costs a bounded buffer: what it has not taken is fetched again
   * from the monitor's history when it catches up. That history holds an
   * hour of samples but no more than 20,000 process entries in all (20 s
   * of a tree of 1,000 processes): samples that left it before the
   * consumer caught up are counted in the stream's `missed`. An on-demand
   * sample ({@link sampleNow}) takes the next sequence number too and is
   * not in this stream, so its sequences rise but may skip a number (a skip
   * is not counted as missed). Ends when the monitor ends.
   */
  snapshots(options: SnapshotStreamOptions = {}): SnapshotStream {
    const { stream, control } = createSnapshotStream(this.#history, options, () => this.#streams.delete(control));
    this.#streams.add(control);
    if (this.#ended) control.end();
    return stream;
  }

  /**
   * Reads the history of the last `windowMs` handing each chunk to
   * `onChunk` as it arrives, so that no more than one chunk is held.
   */
  historyChunks(windowMs: number, onChunk: (snapshots: Snapshot[], done: boolean) => void, options?: CallOptions): Promise<void> {
    return this.#request({ version: MONITOR_PROTOCOL_VERSION, type: "readHistory", requestId: this.#newRequestId(), windowMs }, options, onChunk);
  }

  readonly #history: HistorySource = {
    historyChunks: (windowMs, onChunk) => this.historyChunks(windowMs, onChunk),
    // Whether `sequence` was a sample taken for sampleNow (recent ones only).
    wasOnDemand: (sequence) => this.#onDemandSequences.includes(sequence),
  };

  /**
   * Asks the monitor to stop and waits for it to end (killed if it takes
   * longer than `graceMs`).
   */
  async shutdown(graceMs = 5000): Promise<ProgramExit> {
    if (!this.#ended) {
      // Nothing is written after the shutdown: this tick's setters are fenced now.
      this.#fenceSetters();
      this.#write({ version: MONITOR_PROTOCOL_VERSION, type: "shutdown" });
      this.#program.child.stdin.end();
    }
    return this.#program.endWithin(graceMs);
  }

  /** Shuts the monitor down, for `await using`. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.shutdown();
  }

  /** Sends `signal` (default SIGTERM) to the monitor if it still runs; `exited` tells when it has ended. */
  kill(signal: NodeJS.Signals = "SIGTERM"): void {
    this.#program.kill(signal);
  }

  #newRequestId(): string {
    return `r${this.#nextRequest++}`;
  }

  #write(command: MonitorCommand): void {
    this.#program.child.stdin.write(JSON.stringify(command) + "\n");
  }

  #send<T>(command: MonitorCommand, onChunk?: Outstanding["onChunk"]): Promise<T> {
    if (this.#ended) return Promise.reject(new ProgramExitedError("qm_resource_monitor", this.#ended));
    return new Promise<T>((resolve, reject) => {
      const requestId = "requestId" in command ? command.requestId : undefined;
      this.#outstanding.push({ type: command.type, requestId, resolve: resolve as (v: unknown) => void, reject, onChunk });
      this.#write(command);
    });
  }

  // An answered request the caller can give up on. It keeps its place in
  // the queue (the monitor answers in order); its late answer goes nowhere.
  #request<T>(command: MonitorCommand, options: CallOptions = {}, onChunk?: Outstanding["onChunk"]): Promise<T> {
    try {
      refuseIfCancelled(command.type, options);
    } catch (error) {
      return Promise.reject(error);
    }
    const answer = this.#send<T>(command, onChunk);
    return bounded(command.type, options, answer, () => {
      const entry = this.#outstanding.find((o) => o.requestId === (command as { requestId?: string }).requestId);
      if (entry) entry.onChunk = () => {};
    });
  }

  // A setter is never answered when it succeeds; an answered request
  // written after it tells that it was taken. When the host sends none,
  // one memoryPressure request (cheap) follows the setters of this tick.
  #setter(command: MonitorCommand): Promise<void> {
    const taken = this.#send<void>(command);
    if (!this.#fenceScheduled && !this.#ended) {
      this.#fenceScheduled = true;
      queueMicrotask(() => {
        this.#fenceScheduled = false;
        if (!this.#program.child.stdin.writableEnded) this.#fenceSetters();
      });
    }
    return taken;
  }

  #fenceSetters(): void {
    const last = this.#outstanding[this.#outstanding.length - 1];
    if (last && !answered.has(last.type)) this.#send({ version: MONITOR_PROTOCOL_VERSION, type: "memoryPressure", requestId: this.#newRequestId() }).catch(() => {});
  }

  #take(event: MonitorEvent): void {
    switch (event.type) {
      case "snapshot":
        if (event.requestId === undefined) return this.#periodic(event);
        this.#onDemandSequences.push(event.sequence);
        if (this.#onDemandSequences.length > kOnDemandSequencesKept) this.#onDemandSequences.shift();
        return this.#answer(event.requestId, event);
      case "historyChunk":
        return this.#chunk(event);
      case "processTable":
        return this.#answer(event.requestId, (event as ProcessTableEvent).processes);
      case "memoryPressure":
        return this.#answer(event.requestId, (event as MemoryPressureEvent).level);
      case "error":
        return this.#refused(event);
      default:
        return;
    }
  }

  #periodic(snapshot: Snapshot): void {
    for (const stream of this.#streams) stream.offer(snapshot);
    this.emit("snapshot", snapshot);
  }

  // Settles the setters written before the command answered now.
  #settleUpTo(index: number): void {
    const before = this.#outstanding.splice(0, index);
    for (const entry of before) {
      if (!answered.has(entry.type)) entry.resolve(undefined);
      else entry.reject(new Error(`no answer to ${entry.type} before a later command's`));
    }
  }

  #answer(requestId: string, value: unknown): void {
    const index = this.#outstanding.findIndex((o) => o.requestId === requestId);
    if (index < 0) return;
    this.#settleUpTo(index);
    this.#outstanding.shift()!.resolve(value);
  }

  #chunk(chunk: HistoryChunk): void {
    const index = this.#outstanding.findIndex((o) => o.requestId === chunk.requestId);
    if (index < 0) return;
    const entry = this.#outstanding[index];
    if (entry.onChunk) entry.onChunk(chunk.snapshots, chunk.done);
    else entry.chunks = (entry.chunks ?? []).concat(chunk.snapshots);
    if (chunk.done) this.#answer(chunk.requestId, entry.chunks);
  }

  #refused(error: MonitorErrorEvent): void {
    const refusal = new MonitorCommandError(error.code, error.message, error.recoverable);
    let index = -1;
    if (error.code === "not-configured") {
      const type = notConfiguredMessages.get(error.message);
      index = this.#outstanding.findIndex((o) => o.type === type);
    } else if (error.code === "protocol-mismatch" || error.message.startsWith("invalid command: ")) {
      index = this.#outstanding.length ? 0 : -1;
    }
    if (index < 0) {
      // Not an answer to a command: the monitor could not read its input or
      // the system's processes.
      this.emit("monitorError", refusal);
      return;
    }
    this.#settleUpTo(index);
    this.#outstanding.shift()!.reject(refusal);
  }

  #onExit(exit: ProgramExit): void {
    this.#ended = exit;
    const failure = new ProgramExitedError("qm_resource_monitor", exit);
    for (const entry of this.#outstanding.splice(0)) entry.reject(failure);
    for (const stream of this.#streams) stream.end();
    this.emit("exit", exit);
  }
}
