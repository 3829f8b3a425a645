#!/usr/bin/env python3
"""Sampling benchmark: the collection time of one sample, side by side with
the floor (the same /proc reads in a bare loop), ps and psutil reading the
same fields; and the monitor's CPU use while sampling once a second on a
system of about 1000 processes.

    python3 bench/sampling_bench.py [BUILD_BIN_DIR]
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import time

import psutil

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin")
MONITOR_BIN = os.path.join(os.path.dirname(__file__), "..", "build", "default", "bin", "qm_resource_monitor")
PS_ARGS = ["ps", "-e", "-o", "pid,ppid,lstart,etimes,time,rss,vsz,stat,comm,args"]
ITERATIONS = 50


def spawn_tree(children):
    script = "".join("sleep 600 & " for _ in range(children)) + "wait"
    proc = subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True)
    deadline = time.time() + 30
    while time.time() < deadline and len(psutil.Process(proc.pid).children()) < children:
        time.sleep(0.05)
    return proc


def kill_tree(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def median_ms(fn, n=ITERATIONS):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


FIELDS = ["pid", "ppid", "create_time", "cpu_times", "memory_info", "status", "name", "cmdline", "io_counters", "cpu_percent"]


def psutil_tree(root):
    procs = [psutil.Process(root)]
    procs += procs[0].children(recursive=True)
    for p in procs:
        with p.oneshot():
            p.as_dict(FIELDS)


def psutil_all():
    for p in psutil.process_iter(FIELDS):
        pass


def sample_once(root):
    out = subprocess.run([os.path.join(BIN, "bench_sampling"), str(root), str(ITERATIONS)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def report(label, root, psutil_fn):
    r = sample_once(root)
    ps = median_ms(lambda: subprocess.run(PS_ARGS, stdout=subprocess.DEVNULL, check=True), 20)
    pu = median_ms(psutil_fn, 20)
    sample = r["take_snapshot_us"] / 1000
    floor = r["floor_us"] / 1000
    print(f"{label}: scanned {r['scanned']}, retained {r['retained']}")
    print(f"  take_snapshot {sample:8.3f} ms")
    print(f"  floor         {floor:8.3f} ms   take_snapshot/floor = {sample / floor:.2f} (goal <= 2)")
    print(f"  ps            {ps:8.3f} ms   ps/take_snapshot    = {ps / sample:.2f} (goal > 1)")
    print(f"  psutil        {pu:8.3f} ms   psutil/take_snapshot = {pu / sample:.2f} (goal >= 3)")


def monitor_cpu(root, seconds=30):
    proc = subprocess.Popen([MONITOR_BIN], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    proc.stdin.write(b'{"type":"setStreaming","version":3,"enabled":true}\n')
    proc.stdin.write(b'{"type":"configure","version":3,"rootPid":%d,"sampleIntervalMs":1000}\n' % root)
    proc.stdin.flush()
    time.sleep(2)
    before = psutil.Process(proc.pid).cpu_times()
    start = time.time()
    time.sleep(seconds)
    after = psutil.Process(proc.pid).cpu_times()
    wall = time.time() - start
    proc.stdin.write(b'{"type":"shutdown","version":3}\n')
    proc.stdin.flush()
    proc.wait(timeout=10)
    used = (after.user + after.system) - (before.user + before.system)
    return 100 * used / wall


def main():
    host = spawn_tree(49)
    try:
        report("host-sized tree (50 processes)", host.pid, lambda: psutil_tree(host.pid))
        report(f"whole system (root pid 1)", 1, psutil_all)
        crowd = spawn_tree(1000)
        try:
            report("whole system with 1000 more sleeping processes", 1, psutil_all)
            report("host-sized tree among 1000 more sleeping processes", host.pid, lambda: psutil_tree(host.pid))
            print("monitor CPU while sampling once a second among 1000 more processes (goal < 1% of one core):")
            print(f"  the host-sized tree: {monitor_cpu(host.pid):.2f}%")
            print(f"  the whole system:    {monitor_cpu(1):.2f}%")
        finally:
            kill_tree(crowd)
    finally:
        kill_tree(host)


if __name__ == "__main__":
    main()
