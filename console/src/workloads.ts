// Agent-like workloads the console starts as its own children, so that the
// monitor panel has a tree like the host's to show: an agent that keeps a
// core partly busy, one with several threads and memory, one that keeps
// forking short-lived helpers, and one that mostly waits.
import { ChildProcess, spawn } from "node:child_process";

export interface Workload {
  label: string;
  pid: number;
}

// Each ends by itself when the console has gone, however it went.
const whileParentLives = "const parent = process.ppid; setInterval(() => process.ppid !== parent && process.exit(), 500);";

const scripts: Array<{ label: string; command: string; args: string[] }> = [
  {
    label: "busy agent",
    command: process.execPath,
    args: ["-e", `${whileParentLives} setInterval(() => { const t = Date.now(); while (Date.now() - t < 30); }, 100);`],
  },
  {
    label: "threaded agent",
    command: process.execPath,
    args: [
      "-e",
      `${whileParentLives} const { Worker } = require("node:worker_threads");
       globalThis.held = Buffer.alloc(64 << 20, 1);
       for (let i = 0; i < 6; ++i) new Worker("setInterval(() => { let x = 0; for (let i = 0; i < 2e5; ++i) x += i; }, 200);", { eval: true });`,
    ],
  },
  {
    label: "forking agent",
    command: "/bin/sh",
    args: ["-c", 'while kill -0 "$PPID" 2>/dev/null; do sleep 2 & sleep 3 & sleep 1; wait; done'],
  },
  {
    label: "idle agent",
    command: process.execPath,
    args: ["-e", whileParentLives],
  },
];

// `count` sleeping processes under one shell, to see a large tree: when the
// console has gone the shell ends its whole process group.
const crowd = (count: number) => ({
  label: `crowd of ${count}`,
  command: "/bin/sh",
  args: ["-c", `i=0; while [ $i -lt ${count} ]; do sleep 86400 & i=$((i+1)); done; while kill -0 "$PPID" 2>/dev/null; do sleep 1; done; kill 0`],
});

/** Starts the workloads (and a crowd of `crowdSize` sleeping processes); `stop` ends them and their children. */
export function startWorkloads(crowdSize = 0): { workloads: Workload[]; stop: () => void } {
  const chosen = crowdSize > 0 ? [...scripts, crowd(crowdSize)] : scripts;
  const children: ChildProcess[] = chosen.map((s) => spawn(s.command, s.args, { stdio: "ignore", detached: true }));
  const workloads = children.map((child, i) => ({ label: chosen[i].label, pid: child.pid! }));
  const stop = () => {
    for (const child of children) {
      try {
        process.kill(-child.pid!, "SIGKILL"); // its own process group: the forks too
      } catch {
        // already gone
      }
    }
  };
  process.once("exit", stop);
  return { workloads, stop };
}
