#!/usr/bin/env python3
"""Remote shell hub benchmark, side by side with the stock OpenSSH client
reaching the same tunnel B over the same loopback:
  (1) throughput: the remote shell writes 100 MB; decoded bytes per second;
  (2) latency: keystroke to echo round trip, p50 and p99 over 1000 keystrokes.

    python3 bench/hub_bench.py [BIN_DIR]
"""
import base64
import binascii
import json
import os
import pty
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from terminal_session import keystroke_round_trips, pct, read_until  # noqa: E402
from tunnel_driver import TOKEN, Tunnel, ssh_argv  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "default", "bin")
TUNNEL = os.path.join(BIN, "vellane-tunnel")
SIZE = 100_000_000
KEYS = 1000
PRODUCE = f"stty -echo; head -c {SIZE} /dev/zero | tr '\\0' x; echo; echo END-$((1+1))\n"


def hub_shell(a, b):
    a.send(cmd="shell-open", build="bench", machine="b", peerAddr=b.listen_addr, peerHostKey=b.host_key, cols=200, rows=50)
    assert a.event()["event"] == "shell-opened"


def hub_type(a, text):
    a.send(cmd="shell-input", build="bench", machine="b", data=base64.b64encode(text.encode()).decode())


def hub_read_until(a, marker):
    total, tail = 0, b""
    while True:
        event = a.event(timeout=120)
        if event["event"] != "shell-output":
            continue
        chunk = base64.b64decode(event["data"])
        total += len(chunk)
        tail = (tail + chunk)[-64:]
        if marker in tail:
            return total


def hub_throughput(state, b, binding=("--listen-local", "127.0.0.1:0"), extra_env=None):
    """Reads A's events straight from its pipe in large blocks, as a host
    would, so that the reader does not limit the figure."""
    env = dict(os.environ, VELLANE_SSH_TOKEN=TOKEN, SHELL="/bin/sh", **(extra_env or {}))
    a = subprocess.Popen([TUNNEL, "serve", "--state-dir", os.path.join(state, "a2"), *binding],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    out = a.stdout.fileno()
    pending = b""

    def lines():
        nonlocal pending
        while True:
            block = os.read(out, 1 << 20)
            if not block:
                return
            pending += block
            *complete, pending = pending.split(b"\n")
            yield from complete

    def send(**command):
        a.stdin.write(json.dumps(command).encode() + b"\n")
        a.stdin.flush()

    def until(marker, events):
        total, tail = 0, b""
        for line in events:
            event = json.loads(line)
            if event["event"] in ("error", "shell-closed"):
                raise AssertionError(event)
            if event["event"] == "shell-output":
                chunk = binascii.a2b_base64(event["data"])
                total += len(chunk)
                tail = (tail + chunk)[-64:]
                if marker in tail:
                    return total
        raise AssertionError("output ended")

    events = lines()
    assert json.loads(next(events))["event"] == "ready"
    send(cmd="shell-open", build="t", machine="b", peerAddr=b.listen_addr, peerHostKey=b.host_key, cols=200, rows=50)
    opened = json.loads(next(events))
    assert opened["event"] == "shell-opened", opened  # input before this would be dropped
    send(cmd="shell-input", build="t", machine="b", data=base64.b64encode(b"echo READY-$((1+1))\n").decode())
    until(b"READY-2", events)
    start = time.perf_counter()
    send(cmd="shell-input", build="t", machine="b", data=base64.b64encode(PRODUCE.encode()).decode())
    total = until(b"END-2", events)
    elapsed = time.perf_counter() - start
    a.kill()
    a.wait()
    return total / elapsed


def hub_latency(a, b):
    hub_shell(a, b)
    hub_type(a, "exec cat\n")
    a.drain(quiet=0.5)
    samples = []
    for i in range(KEYS):
        key = "abcdefghij"[i % 10]
        start = time.perf_counter()
        hub_type(a, key)
        hub_read_until(a, key.encode())
        samples.append(time.perf_counter() - start)
    return samples


def openssh(port):
    master, slave = pty.openpty()
    proc = subprocess.Popen(ssh_argv(port, "-tt"), stdin=slave, stdout=slave, stderr=slave,
                            env=dict(os.environ, SSHPASS=TOKEN), close_fds=True)
    os.close(slave)
    return proc, master


def openssh_throughput(port):
    proc, fd = openssh(port)
    os.write(fd, b"stty -echo; echo READY-$((1+1))\n")
    read_until(fd, b"READY-2")
    start = time.perf_counter()
    os.write(fd, PRODUCE.encode())
    total = read_until(fd, b"END-2")
    elapsed = time.perf_counter() - start
    proc.kill()
    proc.wait()
    os.close(fd)
    return total / elapsed


def openssh_latency(port):
    proc, fd = openssh(port)
    samples = keystroke_round_trips(fd, KEYS)
    proc.kill()
    proc.wait()
    os.close(fd)
    return samples


def main():
    with tempfile.TemporaryDirectory() as state:
        b = Tunnel(TUNNEL, os.path.join(state, "b"), mode="mirror")
        a = Tunnel(TUNNEL, os.path.join(state, "a"))
        try:
            b.ready()
            a.ready()
            ours, theirs = hub_throughput(state, b), openssh_throughput(b.port)
            print(f"throughput of {SIZE / 1e6:.0f} MB: hub {ours / 1e6:.1f} MB/s, OpenSSH client {theirs / 1e6:.1f} MB/s, "
                  f"ratio {ours / theirs:.2f} (goal >= 0.5)")
            hub, ssh = hub_latency(a, b), openssh_latency(b.port)
            print(f"keystroke round trip over {KEYS}: hub p50 {pct(hub, 50):.3f} ms p99 {pct(hub, 99):.3f} ms; "
                  f"OpenSSH p50 {pct(ssh, 50):.3f} ms p99 {pct(ssh, 99):.3f} ms; p50 ratio {pct(hub, 50) / pct(ssh, 50):.2f} "
                  f"(goal <= 1.5)")
        finally:
            a.stop()
            b.stop()


if __name__ == "__main__":
    main()
