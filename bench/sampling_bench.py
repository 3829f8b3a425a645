#!/usr/bin/env python3
"""Sampling benchmark: what it costs to follow a host's process tree once a
second, side by side in one run with ps, top, psutil and Rust's sysinfo
crate given the same work:

  qm_resource_monitor   follows the tree below the root by itself
  ps -p PIDS            the tree's pids, once a second, the same fields
  top -b -p PIDS        the tree's pids (top takes at most 20)
  top -b -d 1           the whole system, as a user runs it
  psutil                Process(root).children(recursive=True), the same fields
  sysinfo (Rust)        the tree's pids, the same readings

Trees: 50 single-threaded processes, 50 processes of 20 threads each, and
500 single-threaded processes; each among about 600 and 5000 processes (the
system is counted again at every size). CPU time is read to the nanosecond
(/proc/PID/schedstat; ps's runs from their rusage). Each figure is the
median of --repeat windows, with the spread; the monitor is also run with a
hard open-file limit of 256, where its budget of kept files runs out.

    python3 bench/sampling_bench.py [--bin BIN_DIR] [--sizes 600,5000]
                                    [--seconds 20] [--repeat 3]
                                    [--interval-ms 1000] [--readers NAME,...]

The other readers start processes every second (ps is one), and the
monitor reads less while nothing on the system starts a process or a
thread: --readers qm_resource_monitor measures it alone. At the end the
monitor's cost on the threaded tree is given against the single-threaded
one of the same size.
"""
import argparse
import os
import resource
import signal
import statistics
import subprocess
import sys
import threading
import time

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = "pid,ppid,lstart,etimes,time,rss,vsz,stat,comm,args"

THREADED = """
import threading, time
for _ in range(19):
    threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
time.sleep(3600)
"""


def spawn_group(script):
    return subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True)


def tree(kind):
    """A host tree: (root process, expected size including the root)."""
    if kind == "50 processes":
        return spawn_group("".join("sleep 3600 & " for _ in range(49)) + "wait"), 50
    if kind == "50 processes of 20 threads":
        return spawn_group("".join(f"{sys.executable} -c '{THREADED}' & " for _ in range(49)) + "wait"), 50
    return spawn_group("i=0; while [ $i -lt 499 ]; do sleep 3600 & i=$((i+1)); done; wait"), 500


def wait_for_tree(root, size):
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            if len(psutil.Process(root.pid).children(recursive=True)) + 1 >= size:
                return [root.pid] + [p.pid for p in psutil.Process(root.pid).children(recursive=True)]
        except psutil.Error:
            pass
        time.sleep(0.2)
    raise RuntimeError("the tree did not start")


def kill_group(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


class LongRunning:
    """A reader that runs for the whole window; its CPU from schedstat."""

    def __init__(self, args, stdin=None, setup=None, preexec_fn=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else None, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
        if stdin:
            self.proc.stdin.write(stdin)
            self.proc.stdin.flush()

    def start(self):
        self.before = cpu_ns(self.proc.pid)

    def used(self):
        return (cpu_ns(self.proc.pid) - self.before) / 1e9

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def monitor(binary, root, interval_ms, nofile=None):
    commands = (b'{"type":"setStreaming","version":3,"enabled":true}\n'
                b'{"type":"configure","version":3,"rootPid":%d,"sampleIntervalMs":%d}\n' % (root, interval_ms))
    return LongRunning([binary], stdin=commands,
                       preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None)


class EverySecond:
    """Runs a command once a second and sums the CPU its runs used."""

    def __init__(self, args):
        self.args, self.total, self.running = args, 0.0, True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while self.running:
            tick = time.monotonic()
            child = subprocess.Popen(self.args, stdout=subprocess.DEVNULL)
            _, _, usage = os.wait4(child.pid, 0)
            self.total += usage.ru_utime + usage.ru_stime
            time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))

    def start(self):
        self.before = self.total

    def used(self):
        return self.total - self.before

    def stop(self):
        self.running = False
        self.thread.join()


PSUTIL_LOOP = """
import sys, time, psutil
root = int(sys.argv[1])
fields = ["pid", "ppid", "create_time", "cpu_times", "memory_info", "status", "name", "cmdline", "io_counters", "cpu_percent"]
while True:
    tick = time.monotonic()
    procs = [psutil.Process(root)]
    procs += procs[0].children(recursive=True)
    for p in procs:
        try:
            with p.oneshot():
                p.as_dict(fields)
        except psutil.Error:
            pass
    time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
"""


def sysinfo_binary():
    folder = os.path.join(HERE, "sysinfo_tree")
    subprocess.run(["cargo", "build", "--release", "--locked", "--quiet"], cwd=folder, check=True)
    return os.path.join(folder, "target", "release", "sysinfo_tree")


def readers(args, root, pids, sysinfo):
    listed = ",".join(map(str, pids))
    makers = {
        "qm_resource_monitor": lambda: monitor(args.monitor, root, args.interval_ms),
        "qm_resource_monitor (hard limit 256)": lambda: monitor(args.monitor, root, args.interval_ms, (256, 256)),
        "ps -p every second": lambda: EverySecond(["ps", "-p", listed, "-o", FIELDS]),
        f"top -b -p (first {min(20, len(pids))} pids)": lambda: LongRunning(
            ["top", "-b", "-d", "1", "-w", "512", "-p", ",".join(map(str, pids[:20]))]),
        "top -b -d 1 (the whole system)": lambda: LongRunning(["top", "-b", "-d", "1", "-w", "512"]),
        "psutil": lambda: LongRunning([sys.executable, "-c", PSUTIL_LOOP, str(root)]),
        "sysinfo (Rust)": lambda: LongRunning([sysinfo(), str(10 ** 6), *map(str, pids)]),
    }
    wanted = args.readers.split(",") if args.readers else list(makers)
    return {name: make() for name, make in makers.items() if any(name.startswith(w) for w in wanted)}


def measure(args, root, pids, sysinfo):
    """{reader: [% of a core per window]}"""
    running = readers(args, root, pids, sysinfo)
    results = {name: [] for name in running}
    try:
        time.sleep(3)  # past start-up; every monitor primed and sampling
        for _ in range(args.repeat):
            for reader in running.values():
                reader.start()
            start = time.monotonic()
            time.sleep(args.seconds)
            wall = time.monotonic() - start
            for name, reader in running.items():
                results[name].append(100 * reader.used() / wall)
    finally:
        for reader in running.values():
            reader.stop()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    parser.add_argument("--sizes", default="600,5000")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--trees", default="50 processes,50 processes of 20 threads,500 processes")
    parser.add_argument("--interval-ms", type=int, default=1000, help="the monitor's sample interval")
    parser.add_argument("--readers", default="", help="only the readers whose names begin so (comma-separated)")
    args = parser.parse_args()
    args.monitor = os.path.join(args.bin, "qm_resource_monitor")
    sysinfo = sysinfo_binary
    ours_by = {}  # (tree, size) -> the monitor's median

    for kind in args.trees.split(","):
        host, size = tree(kind)
        crowd = None
        try:
            pids = wait_for_tree(host, size)
            for target in (int(s) for s in args.sizes.split(",")):
                if crowd:
                    kill_group(crowd)
                    crowd = None
                missing = target - process_count()
                if missing > 0:
                    crowd = spawn_group("".join("sleep 3600 & " for _ in range(missing)) + "wait")
                    while process_count() < target - 5:
                        time.sleep(0.2)
                print(f"{kind} among {process_count()} processes ({args.repeat} windows of {args.seconds} s, "
                      "median (lowest-highest) % of a core):")
                results = measure(args, host.pid, pids, sysinfo)
                ours = statistics.median(results["qm_resource_monitor"])
                ours_by[kind, target] = ours
                for name, values in results.items():
                    m = statistics.median(values)
                    times = "" if name.startswith("qm_") or ours == 0 else f"  {m / ours:6.1f} x the monitor"
                    print(f"  {name:40s} {m:7.3f} ({min(values):.3f}-{max(values):.3f}){times}")
        finally:
            if crowd:
                kill_group(crowd)
            kill_group(host)
    for (kind, target), ours in ours_by.items():
        single = ours_by.get(("50 processes", target))
        if kind == "50 processes of 20 threads" and single:
            print(f"monitor at {args.interval_ms} ms among {target}: 50 processes of 20 threads cost "
                  f"{ours / single:.2f} x 50 single-threaded ones (goal <= 1.5)")
        if kind == "500 processes":
            print(f"monitor at {args.interval_ms} ms among {target}: 500 processes cost {ours:.3f} % of a core "
                  "(goal <= 0.5 at 1000 ms)")


if __name__ == "__main__":
    main()
