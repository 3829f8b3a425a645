// A host's code compiled against the client's published declarations. Each
// `@ts-expect-error` marks a mistake that must not compile: if it did, the
// directive would be unused and the compiler would fail.
import { FinalResult, Listening, Monitor, RemoteShell, Snapshot, Speech, Tunnel, TunnelError, VellaneError } from "@vellane/client";

export async function host(): Promise<void> {
  await using monitor = await Monitor.start({ timeoutMs: 5000 });
  monitor.on("snapshot", (snapshot: Snapshot) => void snapshot.sequence);
  monitor.on("exit", (exit) => void exit.code);
  // @ts-expect-error a misspelt event
  monitor.on("snapshots", () => {});
  // @ts-expect-error a listener of the wrong type
  monitor.on("snapshot", (snapshot: string) => void snapshot);
  // @ts-expect-error internals are not public
  monitor.take;
  // @ts-expect-error internals are not public
  monitor.send;

  await using local = await Tunnel.start({ mode: "serve", token: "t".repeat(16), stateDir: "s", listenLocal: "127.0.0.1:0" });
  const noTailnet: undefined = local.ready.tailnetAddr;
  await using node = await Tunnel.start({ mode: "mirror", token: "t".repeat(16), stateDir: "s" });
  const tailnet: string = node.ready.tailnetAddr;
  void [noTailnet, tailnet];
  local.on("tunnelError", (error: TunnelError) => void error.code);
  // @ts-expect-error a misspelt event
  local.on("tunelError", () => {});
  // @ts-expect-error internals are not public
  local.sendLine({ cmd: "ping" });

  await using shell: RemoteShell = await local.openShell({
    build: "b",
    machine: "m",
    peerAddr: node.ready.listenAddr,
    peerHostKey: node.ready.sshHostKey,
    signal: AbortSignal.timeout(5000),
  });
  // @ts-expect-error internals are not public
  shell.finish("closed");
  // @ts-expect-error internals are not public
  shell.deliver("");
  // @ts-expect-error the shell is made by its tunnel only
  new RemoteShell("b", "m", {}, 0);

  await using listening = await new Speech().listen("en-US", { rate: 48000, format: "f32le", timeoutMs: 60_000 });
  listening.on("final", (result: FinalResult) => void [result.startMs, result.endMs]);
  // @ts-expect-error partial results have no place in the audio
  listening.on("partial", (result) => void result.startMs);
  // @ts-expect-error a misspelt event
  listening.on("finals", () => {});
  for await (const result of listening) if (result.type === "final") void result.endMs;
  const whole: string = await listening.done;
  void whole;
  // @ts-expect-error a format the program does not read
  await new Speech().listen("en-US", { format: "s24le" });
  // @ts-expect-error the listening is made by its speech client only
  new Listening();

  try {
    await local.ping({ timeoutMs: 1000 });
  } catch (error) {
    if (error instanceof VellaneError && error.code === "timed-out") return;
    // @ts-expect-error codes are a closed set
    if (error instanceof VellaneError && error.code === "timeout") return;
  }
}
