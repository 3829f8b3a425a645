// The monitor's protocol (version 3): the commands it reads and the events
// it writes, field for field and in the monitor's own names.

/** The protocol version this client speaks. */
export const MONITOR_PROTOCOL_VERSION = 3;

/** A process outside the host's tree that is watched too. */
export interface ExternalProcess {
  pid: number;
  /** Start time in ms since the Unix epoch; tells a reused pid apart. */
  startTimeMs?: number | null;
}

/** The `configure` command's fields (the version is added by the client). */
export interface MonitorConfiguration {
  /** The host application's root process: the top of the watched tree. */
  rootPid: number;
  /** Time between periodic samples in ms; 0 for none, else 250..60000 after bounding. */
  sampleIntervalMs: number;
  externalProcesses?: ExternalProcess[];
}

export type MonitorCommand =
  | { version: number; type: "configure"; rootPid: number; sampleIntervalMs: number; externalProcesses?: ExternalProcess[] }
  | { version: number; type: "setExternalProcesses"; processes: ExternalProcess[] }
  | { version: number; type: "setSampleInterval"; sampleIntervalMs: number }
  | { version: number; type: "setStreaming"; enabled: boolean }
  | { version: number; type: "sampleNow"; requestId: string }
  | { identities: boolean; version: number; type: "processTable"; requestId: string }
  | { version: number; type: "readHistory"; requestId: string; windowMs: number }
  | { version: number; type: "memoryPressure"; requestId: string }
  | { version: number; type: "shutdown" };

export type MonitorCommandType = MonitorCommand["type"];

/** The first line the monitor writes. */
export interface Hello {
  version: number;
  type: "hello";
  sidecarVersion: string;
  sidecarPid: number;
  platform: string;
  arch: string;
  capabilities: {
    cumulativeCpuTime: boolean;
    currentCpuPercent: boolean;
    residentMemory: boolean;
    virtualMemory: boolean;
    ioBytes: boolean;
    processStartTime: boolean;
    processTree: boolean;
    processIdentities: boolean;
  };
}

/** `process-table-unavailable` comes once, after `hello`, when the system's
 * processes cannot be read at all (Linux without /proc mounted). */
export type MonitorErrorCode = "invalid-command" | "protocol-mismatch" | "not-configured" | "process-table-unavailable";

/** An `error` event. It never carries a `requestId`. */
export interface MonitorErrorEvent {
  version: number;
  type: "error";
  code: MonitorErrorCode;
  message: string;
  recoverable: boolean;
}

/** One process of the watched tree in a snapshot. */
export interface ProcessEntry {
  pid: number;
  /** 0 when none. */
  ppid: number;
  /** ms since the Unix epoch. */
  startTimeMs: number;
  runTimeMs: number;
  name: string;
  /** The classification of the command line. */
  command: string;
  /** Present only for an Electron renderer or GPU process. */
  electronRole?: "renderer" | "gpu";
  /** The process's state word. */
  status: string;
  /** Percent of one CPU; null when not finite. */
  cpuPercent: number | null;
  cpuTimeMs: number;
  residentBytes: number;
  virtualBytes: number;
  ioReadBytes: number;
  ioWriteBytes: number;
  ioSemantics: "storage" | "all-io";
}

/** A watched external process found alive. */
export interface ExternalProcessEntry {
  pid: number;
  startTimeMs: number | null;
}

/** A sample: a `snapshot` event, or one snapshot of a `historyChunk`. */
export interface Snapshot {
  version: number;
  type: "snapshot";
  /** Counts samples from 1, periodic and on-demand alike. */
  sequence: number;
  sampledAtUnixMs: number;
  collectionDurationMicros: number;
  /** The system's process count at the last full listing. */
  scannedProcessCount: number;
  retainedProcessCount: number;
  inaccessibleProcessCount: number;
  /** Present only on the answer to `sampleNow`. */
  requestId?: string;
  externalProcesses: ExternalProcessEntry[];
  processes: ProcessEntry[];
}

export interface HistoryChunk {
  version: number;
  type: "historyChunk";
  requestId: string;
  done: boolean;
  snapshots: Snapshot[];
}

/** A row of the basic process listing. */
export interface ProcessSummary {
  pid: number;
  ppid: number;
  name: string;
}

/** A row of the identity listing. */
export interface ProcessIdentity {
  pid: number;
  ppid: number;
  pgid: number;
  /** µs since the Unix epoch. */
  startTimeMicros: number;
  name: string;
}

export interface ProcessTableEvent {
  version: number;
  type: "processTable";
  requestId: string;
  processes: ProcessSummary[] | ProcessIdentity[];
}

export interface MemoryPressureEvent {
  version: number;
  type: "memoryPressure";
  requestId: string;
  /** The kernel's level as read, or null when unreadable or not above 0. */
  level: number | null;
}

export type MonitorEvent = Hello | MonitorErrorEvent | Snapshot | HistoryChunk | ProcessTableEvent | MemoryPressureEvent;

/**
 * The command a `not-configured` error answers, told by its message (the
 * monitor's errors carry no request id, but each such message names its
 * command).
 */
export const notConfiguredMessages: ReadonlyMap<string, MonitorCommandType> = new Map([
  ["configure must be sent before external processes", "setExternalProcesses"],
  ["configure must be sent before changing the sample interval", "setSampleInterval"],
  ["configure must be sent before sampling", "sampleNow"],
  ["configure must be sent before reading history", "readHistory"],
]);
