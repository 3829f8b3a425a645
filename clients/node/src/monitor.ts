import { EventEmitter } from "node:events";

import { MonitorCommandError, ProgramExitedError, ProtocolVersionError } from "./errors";
import { Greeted, readGreeting } from "./greeting";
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
import { HistorySource, SnapshotStream, SnapshotStreamOptions } from "./snapshot-stream";

export interface MonitorOptions {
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

/**
 * `qm_resource_monitor` as a child process: one method per command, the
 * answers as promises, periodic snapshots as events and async iterators.
 *
 * Events: `snapshot` (a periodic {@link Snapshot}), `monitorError` (an
 * `error` event that answers no command of this client), `exit`
 * ({@link ProgramExit}).
 */
export class Monitor extends EventEmitter implements HistorySource {
  /** The monitor's `hello`. */
  readonly hello: Hello;
  private readonly program: Program;
  private readonly outstanding: Outstanding[] = [];
  private readonly streams = new Set<SnapshotStream>();
  private readonly onDemandSequences: number[] = [];
  private nextRequest = 1;
  private fenceScheduled = false;
  private ended: ProgramExit | undefined;

  private constructor(program: Program, hello: Hello) {
    super();
    this.program = program;
    this.hello = hello;
  }

  /**
   * Starts the monitor and waits for its `hello`; rejects with
   * {@link ProtocolVersionError} when it speaks another version, or with
   * {@link ProgramExitedError} when it ends first.
   */
  static async start(options: MonitorOptions = {}): Promise<Monitor> {
    const program = await Program.start(options.path ?? programPath("qm_resource_monitor"), [], options.env);
    let opened: Greeted<Hello, MonitorEvent>;
    try {
      opened = await readGreeting<Hello, MonitorEvent>(program, "qm_resource_monitor", (event) =>
        event.type === "hello" ? event : undefined,
      );
    } catch (error) {
      program.kill();
      throw error;
    }
    if (opened.greeting.version !== MONITOR_PROTOCOL_VERSION) {
      program.kill();
      await program.exited;
      throw new ProtocolVersionError(opened.greeting.version);
    }
    const started = new Monitor(program, opened.greeting);
    opened.handOver((event) => started.take(event));
    program.exited.then((exit) => started.onExit(exit));
    return started;
  }

  /** The monitor's process id. */
  get pid(): number {
    return this.program.pid;
  }

  /** Settles with how the monitor ended. */
  get exited(): Promise<ProgramExit> {
    return this.program.exited;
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
    return this.setter(command);
  }

  /** Replaces the watched external processes; rejects before {@link configure}. */
  setExternalProcesses(processes: ExternalProcess[]): Promise<void> {
    return this.setter({ version: MONITOR_PROTOCOL_VERSION, type: "setExternalProcesses", processes });
  }

  /** Changes the sample interval (0 stops periodic samples); rejects before {@link configure}. */
  setSampleInterval(sampleIntervalMs: number): Promise<void> {
    return this.setter({ version: MONITOR_PROTOCOL_VERSION, type: "setSampleInterval", sampleIntervalMs });
  }

  /** Turns the writing of periodic snapshots on or off. */
  setStreaming(enabled: boolean): Promise<void> {
    return this.setter({ version: MONITOR_PROTOCOL_VERSION, type: "setStreaming", enabled });
  }

  /** Takes a sample at once; rejects before {@link configure}. */
  sampleNow(): Promise<Snapshot> {
    return this.send({ version: MONITOR_PROTOCOL_VERSION, type: "sampleNow", requestId: this.newRequestId() });
  }

  /**
   * Lists the system's processes: basic rows sorted by pid, or with
   * `identities` the identity rows (process group and start time).
   */
  processTable(options?: { identities?: false }): Promise<ProcessSummary[]>;
  processTable(options: { identities: true }): Promise<ProcessIdentity[]>;
  processTable(options: { identities?: boolean } = {}): Promise<ProcessSummary[] | ProcessIdentity[]> {
    return this.send({
      identities: options.identities ?? false,
      version: MONITOR_PROTOCOL_VERSION,
      type: "processTable",
      requestId: this.newRequestId(),
    });
  }

  /**
   * The stored samples of the last `windowMs` (at most an hour), oldest
   * first, gathered from all chunks of the answer; rejects before
   * {@link configure}.
   */
  readHistory(windowMs: number): Promise<Snapshot[]> {
    return this.send({ version: MONITOR_PROTOCOL_VERSION, type: "readHistory", requestId: this.newRequestId(), windowMs });
  }

  /** The kernel's memory-pressure level, or null when it cannot be read. */
  memoryPressure(): Promise<number | null> {
    return this.send({ version: MONITOR_PROTOCOL_VERSION, type: "memoryPressure", requestId: this.newRequestId() });
  }

  /**
   * The periodic snapshots from now on, in order, as an async iterator
   * (streaming must be on: {@link setStreaming}). A consumer that falls
   * behind costs a bounded buffer: what it has not taken is fetched again
   * from the monitor's history when it catches up. That history holds an
   * hour of samples but no more than 20,000 process entries in all (20 s
   * of a tree of 1,000 processes): samples that left it before the
   * consumer caught up are counted in the stream's `missed`. Ends when the
   * monitor ends.
   */
  snapshots(options: SnapshotStreamOptions = {}): SnapshotStream {
    const stream = new SnapshotStream(this, options, (s) => this.streams.delete(s));
    this.streams.add(stream);
    if (this.ended) stream.end();
    return stream;
  }

  /**
   * Reads the history of the last `windowMs` handing each chunk to
   * `onChunk` as it arrives, so that no more than one chunk is held.
   */
  historyChunks(windowMs: number, onChunk: (snapshots: Snapshot[], done: boolean) => void): Promise<void> {
    return this.send({ version: MONITOR_PROTOCOL_VERSION, type: "readHistory", requestId: this.newRequestId(), windowMs }, onChunk);
  }

  /** Whether `sequence` was a sample taken for {@link sampleNow} (recent ones only). */
  wasOnDemand(sequence: number): boolean {
    return this.onDemandSequences.includes(sequence);
  }

  /**
   * Asks the monitor to stop and waits for it to end (killed if it takes
   * longer than `graceMs`).
   */
  async shutdown(graceMs = 5000): Promise<ProgramExit> {
    if (!this.ended) {
      // Nothing is written after the shutdown: this tick's setters are fenced now.
      this.fenceSetters();
      this.write({ version: MONITOR_PROTOCOL_VERSION, type: "shutdown" });
      this.program.child.stdin.end();
    }
    return this.program.endWithin(graceMs);
  }

  private newRequestId(): string {
    return `r${this.nextRequest++}`;
  }

  private write(command: MonitorCommand): void {
    this.program.child.stdin.write(JSON.stringify(command) + "\n");
  }

  private send<T>(command: MonitorCommand, onChunk?: Outstanding["onChunk"]): Promise<T> {
    if (this.ended) return Promise.reject(new ProgramExitedError("qm_resource_monitor", this.ended));
    return new Promise<T>((resolve, reject) => {
      const requestId = "requestId" in command ? command.requestId : undefined;
      this.outstanding.push({ type: command.type, requestId, resolve: resolve as (v: unknown) => void, reject, onChunk });
      this.write(command);
    });
  }

  // A setter is never answered when it succeeds; an answered request
  // written after it tells that it was taken. When the host sends none,
  // one memoryPressure request (cheap) follows the setters of this tick.
  private setter(command: MonitorCommand): Promise<void> {
    const taken = this.send<void>(command);
    if (!this.fenceScheduled && !this.ended) {
      this.fenceScheduled = true;
      queueMicrotask(() => {
        this.fenceScheduled = false;
        if (!this.program.child.stdin.writableEnded) this.fenceSetters();
      });
    }
    return taken;
  }

  private fenceSetters(): void {
    const last = this.outstanding[this.outstanding.length - 1];
    if (last && !answered.has(last.type)) this.send({ version: MONITOR_PROTOCOL_VERSION, type: "memoryPressure", requestId: this.newRequestId() }).catch(() => {});
  }

  private take(event: MonitorEvent): void {
    switch (event.type) {
      case "snapshot":
        if (event.requestId === undefined) return this.periodic(event);
        this.onDemandSequences.push(event.sequence);
        if (this.onDemandSequences.length > kOnDemandSequencesKept) this.onDemandSequences.shift();
        return this.answer(event.requestId, event);
      case "historyChunk":
        return this.chunk(event);
      case "processTable":
        return this.answer(event.requestId, (event as ProcessTableEvent).processes);
      case "memoryPressure":
        return this.answer(event.requestId, (event as MemoryPressureEvent).level);
      case "error":
        return this.refused(event);
      default:
        return;
    }
  }

  private periodic(snapshot: Snapshot): void {
    for (const stream of this.streams) stream.offer(snapshot);
    this.emit("snapshot", snapshot);
  }

  // Settles the setters written before the command answered now.
  private settleUpTo(index: number): void {
    const before = this.outstanding.splice(0, index);
    for (const entry of before) {
      if (!answered.has(entry.type)) entry.resolve(undefined);
      else entry.reject(new Error(`no answer to ${entry.type} before a later command's`));
    }
  }

  private answer(requestId: string, value: unknown): void {
    const index = this.outstanding.findIndex((o) => o.requestId === requestId);
    if (index < 0) return;
    this.settleUpTo(index);
    this.outstanding.shift()!.resolve(value);
  }

  private chunk(chunk: HistoryChunk): void {
    const index = this.outstanding.findIndex((o) => o.requestId === chunk.requestId);
    if (index < 0) return;
    const entry = this.outstanding[index];
    if (entry.onChunk) entry.onChunk(chunk.snapshots, chunk.done);
    else entry.chunks = (entry.chunks ?? []).concat(chunk.snapshots);
    if (chunk.done) this.answer(chunk.requestId, entry.chunks);
  }

  private refused(error: MonitorErrorEvent): void {
    const refusal = new MonitorCommandError(error.code, error.message, error.recoverable);
    let index = -1;
    if (error.code === "not-configured") {
      const type = notConfiguredMessages.get(error.message);
      index = this.outstanding.findIndex((o) => o.type === type);
    } else if (error.code === "protocol-mismatch" || error.message.startsWith("invalid command: ")) {
      index = this.outstanding.length ? 0 : -1;
    }
    if (index < 0) {
      // Not an answer to a command: the monitor could not read its input or
      // the system's processes.
      this.emit("monitorError", refusal);
      return;
    }
    this.settleUpTo(index);
    this.outstanding.shift()!.reject(refusal);
  }

  private onExit(exit: ProgramExit): void {
    this.ended = exit;
    const failure = new ProgramExitedError("qm_resource_monitor", exit);
    for (const entry of this.outstanding.splice(0)) entry.reject(failure);
    for (const stream of this.streams) stream.end();
    this.emit("exit", exit);
  }
}
