#!/usr/bin/env python3
"""Sampling benchmark: what it costs to follow a 50-process host tree once a
second, as the system around it grows, side by side in one run with ps, top,
psutil and Rust's sysinfo crate doing the same, and with the floor (the
files a sample reads, read the same way in a bare loop).

For each system size it reports the CPU used per second of wall time (% of
one core) by each reader over the same window, the monitor also with an
open-file soft limit of 256 (as macOS starts applications) and with a hard
limit of 256, and the collection time of one sample against the floor.

    python3 bench/sampling_bench.py [--bin BIN_DIR] [--sizes 600,5000]
                                    [--seconds 30] [--old-monitor PATH]
"""
import argparse
import json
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
NOFILE_HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
PS_ARGS = ["ps", "-e", "-o", "pid,ppid,lstart,etimes,time,rss,vsz,stat,comm,args"]


def spawn_group(script):
    return subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True)


def spawn_sleepers(count):
    """A group of `count` sleeping processes; returns once they all run."""
    proc = spawn_group("".join("sleep 3600 & " for _ in range(count)) + "wait")
    deadline = time.time() + 120
    while time.time() < deadline and len(psutil.Process(proc.pid).children()) < count:
        time.sleep(0.2)
    return proc


def kill_group(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Monitor:
    """The monitor sampling the tree once a second with streaming on."""

    def __init__(self, binary, root, nofile=None):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=limit)
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
        self.proc.stdin.write(b'{"type":"setStreaming","version":3,"enabled":true}\n')
        self.proc.stdin.write(b'{"type":"configure","version":3,"rootPid":%d,"sampleIntervalMs":1000}\n' % root)
        self.proc.stdin.flush()

    def start(self):
        self.before = cpu_seconds(self.proc.pid)

    def used(self):
        return cpu_seconds(self.proc.pid) - self.before

    def stop(self):
        self.proc.stdin.write(b'{"type":"shutdown","version":3}\n')
        self.proc.stdin.flush()
        self.proc.wait(timeout=10)


class EverySecond:
    """Runs a command once a second and sums the CPU its runs used."""

    def __init__(self, args):
        self.args, self.total, self.running = args, 0.0, True
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while self.running:
            tick = time.monotonic()
            child = subprocess.Popen(self.args, stdout=subprocess.DEVNULL)
            _, _, usage = os.wait4(child.pid, 0)
            self.total += usage.ru_utime + usage.ru_stime
            time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))

    def start(self):
        self.thread.start()

    def used(self):
        return self.total

    def stop(self):
        self.running = False
        self.thread.join()


class Child:
    """A long-running reader whose CPU is read from /proc."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)

    def start(self):
        time.sleep(1.5)  # past the interpreter's or program's start-up
        self.before = cpu_seconds(self.proc.pid)

    def used(self):
        return cpu_seconds(self.proc.pid) - self.before

    def stop(self):
        self.proc.kill()
        self.proc.wait()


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


def collection_times(bin_dir, root):
    out = subprocess.run([os.path.join(bin_dir, "bench_sampling"), str(root), "50"], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def measure(args, root, seconds, sysinfo):
    readers = {
        "qm_resource_monitor": Monitor(args.monitor, root),
        "qm_resource_monitor (soft limit 256)": Monitor(args.monitor, root, nofile=(256, NOFILE_HARD)),
        "qm_resource_monitor (hard limit 256)": Monitor(args.monitor, root, nofile=(256, 256)),
        "ps every second": EverySecond(PS_ARGS),
        "top -d 1": Child(["top", "-b", "-d", "1", "-w", "512"]),
        "psutil": Child([sys.executable, "-c", PSUTIL_LOOP, str(root)]),
        "sysinfo (Rust)": Child([sysinfo, str(root), str(seconds + 10)]),
    }
    if args.old_monitor:
        readers["old qm_resource_monitor"] = Monitor(args.old_monitor, root)
    time.sleep(3)  # every monitor primed and sampling
    for reader in readers.values():
        reader.start()
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    used = {name: reader.used() for name, reader in readers.items()}
    for reader in readers.values():
        reader.stop()
    return {name: 100 * cpu / wall for name, cpu in used.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    parser.add_argument("--sizes", default="600,5000")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--old-monitor", help="an earlier build of the monitor, measured alongside")
    args = parser.parse_args()
    args.monitor = os.path.join(args.bin, "qm_resource_monitor")
    sysinfo = sysinfo_binary()

    base = process_count()
    host = spawn_group("".join("sleep 3600 & " for _ in range(49)) + "wait")
    crowd = None
    try:
        while len(psutil.Process(host.pid).children()) < 49:
            time.sleep(0.1)
        for size in (int(s) for s in args.sizes.split(",")):
            if crowd:
                kill_group(crowd)
            crowd = spawn_sleepers(max(0, size - base - 50))
            times = collection_times(args.bin, host.pid)
            print(f"{process_count()} processes, host tree of {times['retained']}:")
            print(f"  one sample: take_snapshot {times['take_snapshot_us']:.0f} us, floor {times['floor_us']:.0f} us "
                  f"({times['take_snapshot_us'] / times['floor_us']:.2f}x)")
            for name, percent in measure(args, host.pid, args.seconds, sysinfo).items():
                print(f"  {name:34s} {percent:6.2f} % of a core")
            print(f"  floor at one sample a second       {times['floor_us'] / 1e4:6.2f} % of a core")
    finally:
        if crowd:
            kill_group(crowd)
        kill_group(host)


if __name__ == "__main__":
    main()
