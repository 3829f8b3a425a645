export { Monitor, MonitorEvents, MonitorOptions } from "./monitor";
export * from "./monitor-protocol";
export { SnapshotStream, SnapshotStreamOptions } from "./snapshot-stream";
export { Tunnel, TunnelEvents, TunnelOptions, TunnelReady, NodeReady, LocalReady, OpenShellOptions } from "./tunnel";
export { RemoteShell, RemoteShellEvents, ShellEnd, ShellOutput } from "./remote-shell";
export { CallOptions } from "./bounded";
export { Speech, SpeechOptions, RunOptions } from "./speech";
export { ProgramExit, ProgramName, platformPackage, programPath, universalMacPackage } from "./program";
export * from "./errors";
