export { Monitor, MonitorOptions } from "./monitor";
export * from "./monitor-protocol";
export { SnapshotStream, SnapshotStreamOptions } from "./snapshot-stream";
export { Tunnel, TunnelOptions, TunnelReady, OpenShellOptions } from "./tunnel";
export { RemoteShell, ShellEnd } from "./remote-shell";
export { Speech, SpeechOptions, RunOptions } from "./speech";
export { ProgramExit, ProgramName, platformPackage, programPath } from "./program";
export * from "./errors";
