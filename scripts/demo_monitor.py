#!/usr/bin/env python3
"""Drives qm_resource_monitor the way the host application does and prints
the conversation: configure a real process tree, stream samples, ask for a
sample, both process tables, the history and the memory-pressure level."""
import json
import os
import signal
import subprocess
import sys
import time

binary = sys.argv[1]
tree = subprocess.Popen(["/bin/sh", "-c", "sleep 30 & sleep 30 & (while :; do :; done) & wait"], start_new_session=True)
time.sleep(0.3)
monitor = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def send(command):
    line = json.dumps(command, separators=(",", ":"))
    print(f"host    > {line}")
    monitor.stdin.write(line.encode() + b"\n")
    monitor.stdin.flush()


def receive(summary=None):
    event = json.loads(monitor.stdout.readline())
    text = json.dumps(event, separators=(",", ":"))
    if summary:
        text = summary(event)
    print(f"monitor < {text}")
    return event


def snapshot_summary(e):
    rows = ", ".join(f"{p['pid']} {p['name']} {p['status']} cpu {p['cpuPercent']:.1f}%" for p in e["processes"])
    extra = f' requestId={e["requestId"]}' if "requestId" in e else ""
    return f'snapshot #{e["sequence"]}{extra}: {e["retainedProcessCount"]} of {e["scannedProcessCount"]} processes [{rows}]'


try:
    receive()
    send({"type": "setStreaming", "version": 3, "enabled": True})
    send({"type": "configure", "version": 3, "rootPid": tree.pid, "sampleIntervalMs": 500})
    for _ in range(2):
        receive(snapshot_summary)
    send({"type": "sampleNow", "version": 3, "requestId": "demo-1"})
    event = receive(snapshot_summary)
    while "requestId" not in event:
        event = receive(snapshot_summary)
    send({"type": "setStreaming", "version": 3, "enabled": False})
    send({"type": "processTable", "version": 3, "requestId": "table"})
    receive(lambda e: f'processTable: {len(e["processes"])} basic rows, first {json.dumps(e["processes"][0])}')
    send({"type": "processTable", "version": 3, "requestId": "ids", "identities": True})
    receive(lambda e: f'processTable: {len(e["processes"])} identity rows, first {json.dumps(e["processes"][0])}')
    send({"type": "readHistory", "version": 3, "requestId": "history", "windowMs": 60000})
    receive(lambda e: f'historyChunk done={e["done"]}: sequences {[s["sequence"] for s in e["snapshots"]]}')
    send({"type": "memoryPressure", "version": 3, "requestId": "mem"})
    receive()
    send({"type": "sampleNow", "version": 2, "requestId": "old"})
    receive()
    send({"type": "shutdown", "version": 3})
    print(f"(monitor exit status {monitor.wait(timeout=10)})")
finally:
    os.killpg(tree.pid, signal.SIGKILL)
    tree.wait()
