import * as assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, describe, test } from "node:test";

import { Monitor, MonitorCommandError, ProgramExitedError, Snapshot, programPath } from "../src";
import { alive, childrenOf, scratchDir, sleep, sleepingTree, waitFor } from "./helpers";

describe("Monitor against qm_resource_monitor", () => {
  const started: Monitor[] = [];
  const start = async () => {
    const monitor = await Monitor.start();
    started.push(monitor);
    return monitor;
  };
  after(async () => {
    await Promise.all(started.map((m) => m.shutdown(1000)));
  });

  test("greets, answers every request and lists the tree it follows", async () => {
    const tree = sleepingTree(5);
    await waitFor(() => childrenOf(tree.pid!).length === 5, 5000, "the tree");
    const monitor = await start();
    assert.equal(monitor.hello.version, 3);
    assert.equal(monitor.hello.sidecarPid, monitor.pid);
    assert.ok(Object.values(monitor.hello.capabilities).every((c) => c === true));

    await monitor.configure({ rootPid: tree.pid!, sampleIntervalMs: 0 });
    const snapshot = await monitor.sampleNow();
    const pids = new Set(snapshot.processes.map((p) => p.pid));
    for (const pid of [tree.pid!, ...childrenOf(tree.pid!)]) assert.ok(pids.has(pid), `pid ${pid} in the snapshot`);
    assert.ok(snapshot.requestId);
    assert.ok(snapshot.scannedProcessCount >= snapshot.retainedProcessCount);

    const [basic, identities, level, history] = await Promise.all([
      monitor.processTable(),
      monitor.processTable({ identities: true }),
      monitor.memoryPressure(),
      monitor.readHistory(60_000),
    ]);
    assert.ok(basic.some((row) => row.pid === process.pid));
    assert.deepEqual(
      basic.map((row) => row.pid),
      [...basic.map((row) => row.pid)].sort((a, b) => a - b),
    );
    const own = identities.find((row) => row.pid === process.pid);
    assert.ok(own && own.startTimeMicros > 0 && own.pgid > 0);
    assert.ok(level === null || (Number.isInteger(level) && level > 0));
    const stored = history.find((s) => s.sequence === snapshot.sequence);
    assert.ok(stored, "the on-demand sample is in the history");
    assert.equal(stored.requestId, undefined);
    tree.killTree();
  });

  test("setters resolve once taken and reject with the error that answers them", async () => {
    const monitor = await start();
    // Sent together, before any configure: each refusal must reach its own
    // command, though the monitor's errors carry no request id.
    const results = await Promise.allSettled([
      monitor.setSampleInterval(1000),
      monitor.setStreaming(true),
      monitor.setExternalProcesses([{ pid: 1 }]),
      monitor.processTable(),
      monitor.sampleNow(),
      monitor.readHistory(1000),
      monitor.memoryPressure(),
    ]);
    const refusal = (i: number) => {
      const result = results[i];
      assert.equal(result.status, "rejected", `command ${i}`);
      const error = (result as PromiseRejectedResult).reason;
      assert.ok(error instanceof MonitorCommandError);
      assert.equal(error.code, "not-configured");
      return error.message;
    };
    assert.equal(refusal(0), "configure must be sent before changing the sample interval");
    assert.equal(results[1].status, "fulfilled");
    assert.equal(refusal(2), "configure must be sent before external processes");
    assert.equal(results[3].status, "fulfilled");
    assert.equal(refusal(4), "configure must be sent before sampling");
    assert.equal(refusal(5), "configure must be sent before reading history");
    assert.equal(results[6].status, "fulfilled");

    // A setter alone is confirmed too (the client fences it).
    await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 0, externalProcesses: [{ pid: 1, startTimeMs: null }] });
    await monitor.setSampleInterval(0);
    await monitor.setExternalProcesses([]);
  });

  test("streams periodic snapshots to an iterator and to listeners", async () => {
    const monitor = await start();
    const heard: number[] = [];
    monitor.on("snapshot", (s: Snapshot) => heard.push(s.sequence));
    await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 250 });
    await monitor.setStreaming(true);
    const seen: number[] = [];
    for await (const snapshot of monitor.snapshots()) {
      assert.equal(snapshot.requestId, undefined);
      seen.push(snapshot.sequence);
      if (seen.length === 4) break;
    }
    assert.deepEqual(seen, [seen[0], seen[0] + 1, seen[0] + 2, seen[0] + 3]);
    assert.ok(seen.every((s) => heard.includes(s)));
  });

  test("a consumer that stops reading for a hundred samples loses nothing and holds a bounded buffer", async () => {
    // 100 processes at 2 Hz: the hundred samples are a few MB, and all of
    // them stay within the monitor's history (20,000 process entries).
    const tree = sleepingTree(100);
    await waitFor(() => childrenOf(tree.pid!).length === 100, 5000, "the tree");
    const monitor = await start();
    await monitor.configure({ rootPid: tree.pid!, sampleIntervalMs: 500 });
    await monitor.setStreaming(true);
    const stream = monitor.snapshots({ buffered: 16 });
    const first = (await stream.next()).value as Snapshot;

    // The monitor's latest periodic sample, as its events tell.
    let latest = first.sequence;
    monitor.on("snapshot", (snapshot: Snapshot) => (latest = snapshot.sequence));
    global.gc?.();
    const heapBefore = process.memoryUsage().heapUsed;
    let mostHeld = 0;
    const onDemand: number[] = [];
    // A hundred periodic samples pass unread, however long a busy machine takes for them.
    for (let second = 0; latest < first.sequence + 100; ++second) {
      assert.ok(second < 600, `${latest - first.sequence} samples in ${second} s`);
      await sleep(1000);
      mostHeld = Math.max(mostHeld, stream.buffered);
      // On-demand samples share the sequence; the stream skips them.
      if (second % 20 === 0) onDemand.push((await monitor.sampleNow()).sequence);
    }
    global.gc?.();
    const heapGrowth = process.memoryUsage().heapUsed - heapBefore;

    const end = (await monitor.sampleNow()).sequence;
    onDemand.push(end);
    let expected = first.sequence + 1;
    let count = 0;
    while (expected < end) {
      const snapshot = (await stream.next()).value as Snapshot;
      while (onDemand.includes(expected)) ++expected;
      assert.equal(snapshot.sequence, expected, "every periodic sample, in order");
      assert.equal(snapshot.processes.length, 101);
      ++expected;
      ++count;
      while (onDemand.includes(expected)) ++expected;
    }
    assert.ok(count >= 100 - onDemand.length, `${count} samples`);
    assert.equal(stream.missed, 0);
    assert.ok(mostHeld <= 16, `held ${mostHeld}`);
    // The hundred snapshots held whole take about 2 MB of heap, 16 of them
    // about 0.2 MB.
    assert.ok(heapGrowth < 1_000_000, `heap grew by ${heapGrowth} bytes`);
    await stream.return();
    tree.killTree();
  });

  test("a monitor that dies mid-request rejects what is pending and ends the streams", async () => {
    const monitor = await start();
    await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 250 });
    await monitor.setStreaming(true);
    const stream = monitor.snapshots();
    process.kill(monitor.pid, "SIGSTOP");
    const pending = monitor.sampleNow();
    process.kill(monitor.pid, "SIGKILL");
    await assert.rejects(pending, (error: unknown) => error instanceof ProgramExitedError && error.exit.signal === "SIGKILL");
    await assert.rejects(monitor.memoryPressure(), ProgramExitedError);
    for (;;) if ((await stream.next()).done) break;
    assert.equal((await monitor.exited).signal, "SIGKILL");
  });

  test("a monitor whose output pipe goes away ends with its exit status and error line", async () => {
    // The reader of the monitor's output takes the hello and goes away: the
    // monitor's next write fails.
    const wrapper = path.join(scratchDir("pipe"), "monitor");
    fs.writeFileSync(wrapper, `#!/bin/bash\nset -o pipefail\n'${programPath("qm_resource_monitor")}' | head -n 1\n`, { mode: 0o755 });
    const monitor = await Monitor.start({ path: wrapper });
    await assert.rejects(monitor.configure({ rootPid: process.pid, sampleIntervalMs: 0 }), (error: unknown) => {
      assert.ok(error instanceof ProgramExitedError);
      assert.equal(error.code, "program-exited");
      assert.equal(error.exit.code, 1);
      assert.match(error.exit.stderrLine, /^Error: /);
      return true;
    });
  });

  test("a request given up by signal or timeout leaves the later ones their own answers", async () => {
    const monitor = await start();
    await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 0 });
    await assert.rejects(monitor.readHistory(1000, { signal: AbortSignal.abort("no") }), { name: "AbortError", code: "aborted", cause: "no" });
    for (const timeoutMs of [-1, 0, Infinity]) await assert.rejects(monitor.sampleNow({ timeoutMs }), RangeError);
    // A stalled monitor: the requests time out or are aborted, and their answers come once it goes on.
    process.kill(monitor.pid, "SIGSTOP");
    const aborting = new AbortController();
    const history = monitor.readHistory(60_000, { timeoutMs: 300 });
    const table = assert.rejects(monitor.processTable({ signal: aborting.signal }), { code: "aborted" });
    aborting.abort();
    await table;
    await assert.rejects(history, { name: "TimeoutError", code: "timed-out", timeoutMs: 300 });
    const sample = monitor.sampleNow({ timeoutMs: 10_000 });
    process.kill(monitor.pid, "SIGCONT");
    assert.equal((await sample).requestId !== undefined, true);
    assert.ok((await monitor.processTable()).some((row) => row.pid === process.pid));
  });

  test("kill ends the monitor at once, and await using shuts it down", async () => {
    const killed = await start();
    process.kill(killed.pid, "SIGSTOP"); // the answer must not come first
    const pending = killed.memoryPressure();
    killed.kill("SIGKILL");
    await assert.rejects(pending, { code: "program-exited" });
    assert.equal((await killed.exited).signal, "SIGKILL");

    let pid = 0;
    {
      await using monitor = await Monitor.start();
      pid = monitor.pid;
      await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 0 });
    }
    assert.ok(!alive(pid));
  });

  test("shutdown ends the monitor with status 0", async () => {
    const monitor = await start();
    const exit = await monitor.shutdown();
    assert.equal(exit.code, 0);
    assert.ok(!alive(monitor.pid));
  });

  test("setters made in the same tick as shutdown are taken before it", async () => {
    const monitor = await start();
    const set = [monitor.configure({ rootPid: process.pid, sampleIntervalMs: 1000 }), monitor.setStreaming(true)];
    const exit = monitor.shutdown();
    await Promise.all(set);
    assert.equal((await exit).code, 0);
  });
});
