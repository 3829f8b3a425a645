"""Host-side helpers for vellane-tunnel: start it, talk NDJSON, reach its SSH
server with the stock OpenSSH client."""
import contextlib
import json
import os
import socket
import subprocess
import time

from line_process import LineProcess

TOKEN = "test-token-0123456789"


class Tunnel(LineProcess):
    def __init__(self, binary, state_dir, mode="serve", token=TOKEN, extra_env=None, args=None, local=True,
                 **popen_args):
        env = dict(os.environ)
        env["VELLANE_SSH_TOKEN"] = token
        # Shells start as plain sh: no start-up files of the machine's user run in them.
        env["SHELL"] = "/bin/sh"
        env.update(extra_env or {})
        argv = [binary, mode, "--state-dir", str(state_dir)] + (["--listen-local", "127.0.0.1:0"] if local else [])
        argv += args or []
        super().__init__(argv, env=env, **popen_args)

    def raw_event(self, timeout=20):
        return self.raw_line(timeout)

    def ready(self):
        event = self.event()
        assert event["event"] == "ready", event
        self.listen_addr = event["listenAddr"]
        self.port = int(self.listen_addr.rsplit(":", 1)[1])
        self.host_key = event["sshHostKey"]
        return event

    def send(self, **command):
        self.send_raw(json.dumps(command).encode() + b"\n")


def ssh_argv(port, *extra, user="anyone"):
    return [
        "sshpass", "-e", "ssh", "-p", str(port),
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
        "-o", "NumberOfPasswordPrompts=1", *extra, f"{user}@127.0.0.1",
    ]


def ssh_shell(port, script, password=TOKEN, timeout=30, extra=()):
    """Runs `script` in an interactive shell over `ssh -tt`; returns (status, output)."""
    env = dict(os.environ, SSHPASS=password)
    result = subprocess.run(ssh_argv(port, "-tt", *extra), input=script.encode(), capture_output=True, env=env, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace").replace("\r", "")


def footprint(pid):
    """(descriptors, threads, child pids) of a process, from /proc."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return fds, threads, children


def settled(pid, expected, timeout=20):
    """Waits until the footprint is back to `expected` (cleanup runs on other threads)."""
    deadline = time.time() + timeout
    while True:
        now = footprint(pid)
        if now == expected or time.time() > deadline:
            return now
        time.sleep(0.2)


def at_rest(pid, steady=1.0, timeout=20):
    """The footprint once it has stayed the same for `steady` seconds: what
    an earlier session leaves behind ends on threads of its own, later on a
    loaded machine."""
    deadline = time.time() + timeout
    last, since = footprint(pid), time.time()
    while time.time() - since < steady and time.time() < deadline:
        time.sleep(0.1)
        now = footprint(pid)
        if now != last:
            last, since = now, time.time()
    return last


# A sanitizer's quarantine holds freed memory: resident sizes say nothing then.
MEMORY_MEASURABLE = not os.environ.get("VELLANE_SANITIZE")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


@contextlib.contextmanager
def busy_cores():
    """Busy loops on every core at normal priority, as a machine with coding
    agents at work has them."""
    loops = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"], start_new_session=True)
             for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


# Floods come from a source of their own: the tunnel holds a source that
# floods it to a share of its handshakes and makes it wait, and real
# clients log in from 127.0.0.1.
FLOOD_SOURCE = ("127.0.0.2", 0)


def sustained_flood(port, stop, held=2.0, progress=None):
    """Opens silent connections from the flood source as fast as it can and
    drops each after `held` seconds; counts them in `progress` (a
    one-element list several floods may share) as it goes."""
    opened = []
    count = 0
    while not stop.is_set():
        try:
            opened.append((time.time(), socket.create_connection(("127.0.0.1", port), timeout=1,
                                                                  source_address=FLOOD_SOURCE)))
            count += 1
            if progress is not None:
                progress[0] += 1  # a rough figure: the floods' threads may race
        except OSError:
            time.sleep(0.001)
        while opened and time.time() - opened[0][0] > held:
            opened.pop(0)[1].close()
    for _, s in opened:
        s.close()
    return count
