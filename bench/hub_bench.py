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
import statistics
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
KEYS = int(os.environ.get("KEYS", 1000))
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


def raw_hub(state, name, binding, extra_env):
    """A serve-mode tunnel A whose events the caller reads straight from its
    pipe; gives the process, its output descriptor and a command sender."""
    env = dict(os.environ, VELLANE_SSH_TOKEN=TOKEN, SHELL="/bin/sh", **(extra_env or {}))
    a = subprocess.Popen([TUNNEL, "serve", "--state-dir", os.path.join(state, name), *binding],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def send(**command):
        os.write(a.stdin.fileno(), json.dumps(command).encode() + b"\n")

    return a, a.stdout.fileno(), send


def hub_throughput(state, b, binding=("--listen-local", "127.0.0.1:0"), extra_env=None):
    """Reads A's events straight from its pipe in large blocks, as a host
    would, so that the reader does not limit the figure."""
    a, out, send = raw_hub(state, "a2", binding, extra_env)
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


def hub_latency(state, b, binding=("--listen-local", "127.0.0.1:0"), extra_env=None):
    """Reads A's events straight from its pipe, as for the throughput: a
    reader thread on the host's side would add its own hand-off to every
    keystroke."""
    a, out, send = raw_hub(state, "a3", binding, extra_env)
    pending = b""

    def next_event():
        nonlocal pending
        while b"\n" not in pending:
            pending += os.read(out, 1 << 16)
        line, pending = pending.split(b"\n", 1)
        return json.loads(line)

    assert next_event()["event"] == "ready"
    send(cmd="shell-open", build="k", machine="b", peerAddr=b.listen_addr, peerHostKey=b.host_key)
    assert next_event()["event"] == "shell-opened"
    send(cmd="shell-input", build="k", machine="b", data=base64.b64encode(b"exec cat\n").decode())
    time.sleep(1)
    os.set_blocking(out, False)
    try:
        while True:
            pending += os.read(out, 1 << 16)
    except BlockingIOError:
        pending = b""
    os.set_blocking(out, True)
    samples = []
    for i in range(KEYS):
        key = "abcdefghij"[i % 10].encode()
        start = time.perf_counter()
        send(cmd="shell-input", build="k", machine="b", data=base64.b64encode(key).decode())
        echoed = b""
        while key not in echoed:
            event = next_event()
            if event["event"] == "shell-output":
                echoed += binascii.a2b_base64(event["data"])
        samples.append(time.perf_counter() - start)
    a.kill()
    a.wait()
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
    repeat = int(os.environ.get("REPEAT", 3))
    with tempfile.TemporaryDirectory() as state:
        b = Tunnel(TUNNEL, os.path.join(state, "b"), mode="mirror")
        try:
            b.ready()
            ours, theirs, hub, ssh = [], [], [], []
            for i in range(repeat):  # alternated, so that drifts of the machine fall on both
                for measure in ((lambda: ours.append(hub_throughput(state, b))),
                                (lambda: theirs.append(openssh_throughput(b.port))))[::1 if i % 2 == 0 else -1]:
                    measure()
                for measure in ((lambda: hub.append(hub_latency(state, b))),
                                (lambda: ssh.append(openssh_latency(b.port))))[::1 if i % 2 == 0 else -1]:
                    measure()
            m = statistics.median
            print(f"throughput of {SIZE / 1e6:.0f} MB ({repeat} runs each, median (lowest-highest)): hub "
                  f"{m(ours) / 1e6:.1f} MB/s ({min(ours) / 1e6:.1f}-{max(ours) / 1e6:.1f}), OpenSSH client "
                  f"{m(theirs) / 1e6:.1f} MB/s ({min(theirs) / 1e6:.1f}-{max(theirs) / 1e6:.1f}), "
                  f"ratio {m(ours) / m(theirs):.2f}")
            hub50, ssh50 = [pct(s, 50) for s in hub], [pct(s, 50) for s in ssh]
            print(f"keystroke round trip over {KEYS}: hub p50 {m(hub50):.3f} ms ({min(hub50):.3f}-{max(hub50):.3f}) "
                  f"p99 {m([pct(s, 99) for s in hub]):.3f} ms; OpenSSH p50 {m(ssh50):.3f} ms "
                  f"({min(ssh50):.3f}-{max(ssh50):.3f}) p99 {m([pct(s, 99) for s in ssh]):.3f} ms; "
                  f"p50 ratio {m(hub50) / m(ssh50):.2f} (goal <= 1.2)")
        finally:
            b.stop()


if __name__ == "__main__":
    main()
