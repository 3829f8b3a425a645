#!/usr/bin/env python3
"""SSH terminal server benchmark: the tunnel's server side by side with the
stock sshd (started here on a loopback port with its own host key and
configuration), both with password authentication and /bin/sh as the shell,
reached by the same clients. The two servers alternate, every measure is
repeated (--repeat) and reported as median and spread; logins and shell
start-ups stay outside the timed parts.

  login during floods       a static flood of silent connections, and a
                            sustained one from 127.0.0.2 (connections dropped
                            after 2 s) with the logins from 127.0.0.1
  download                  the shell writes 100 MB, read by `ssh -tt` through
                            a terminal, by `ssh -tt` into a pipe, and by
                            paramiko (the shell on a PTY in every case)
  upload with a late reader 100 MB into a shell that starts reading after 3 s
  concurrent sessions       1, 4 and 16 sessions downloading 20 MB each
  keystrokes                keystroke to echo round trip, p50 and p99
  ciphers                   `ssh -tt` into a pipe with chacha20-poly1305 and
                            with aes128-gcm: throughput and the server's CPU
                            per MB (the tunnel's process; sshd's processes of
                            the connection, not the shell's)

    python3 bench/ssh_server_bench.py [BIN_DIR] [--repeat 3] [--flood 10000] [--ciphers-only]

sshd checks passwords against the system's users: as root the benchmark adds
a user of its own for the run (removed at the end); otherwise sshd falls back
to a key, which changes only the login.
"""
import argparse
import concurrent.futures
import os
import pty
import resource
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paramiko

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from terminal_session import keystroke_round_trips, pct, read_until  # noqa: E402
from tunnel_driver import TOKEN, Tunnel, resident_mb, sustained_flood  # noqa: E402

SIZE = 100_000_000
KEYS = 1000
BENCH_USER = "vellanebench"


class Server:
    """How a client reaches one server: ssh arguments, user and password."""

    def __init__(self, name, port, user, password, args=(), cpu=None):
        self.name, self.port, self.user, self.password, self.args = name, port, user, password, list(args)
        self.cpu = cpu  # CPU seconds the server's SSH processes have used so far

    def argv(self, *extra):
        auth = ["-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"] if self.password else []
        return ((["sshpass", "-e"] if self.password else []) +
                ["ssh", "-tt", "-p", str(self.port), "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", *auth, *self.args, *extra,
                 f"{self.user}@127.0.0.1"])

    @property
    def env(self):
        return dict(os.environ, SSHPASS=self.password or "")


def start_sshd(folder):
    """sshd on a free loopback port with its own host key; password
    authentication for a user of the benchmark's own when run as root."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/host"], check=True)
    password, user, args = None, "root", []
    if os.geteuid() == 0:
        password = secrets.token_hex(16)
        subprocess.run(["useradd", "--no-create-home", "--home-dir", folder, "--shell", "/bin/sh", BENCH_USER], check=True)
        subprocess.run(["chpasswd"], input=f"{BENCH_USER}:{password}", text=True, check=True)
        user = BENCH_USER
    else:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/client"], check=True)
        shutil.copy(f"{folder}/client.pub", f"{folder}/authorized_keys")
        args = ["-i", f"{folder}/client", "-o", "PasswordAuthentication=no"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(f"{folder}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder}/host\nPidFile {folder}/sshd.pid\n"
                f"AuthorizedKeysFile {folder}/authorized_keys\nStrictModes no\nUsePAM no\n"
                f"PasswordAuthentication {'yes' if password else 'no'}\nPermitRootLogin yes\n"
                "KbdInteractiveAuthentication no\nLogLevel ERROR\nMaxStartups 100:30:200\n")
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{folder}/sshd_config"])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, Server("sshd", port, user, password, args)


def login(server):
    """A shell through a terminal, as a person would have it, ready to type into."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(server.argv(), stdin=slave, stdout=slave, stderr=slave, env=server.env, close_fds=True)
    os.close(slave)
    os.write(master, b"stty -echo; echo READY-$((1+1))\n")
    read_until(master, b"READY-2", timeout=60)
    return proc, master


def close(proc, fd):
    proc.kill()
    proc.wait()
    os.close(fd)


def download_terminal(server, size=SIZE, session=None):
    proc, fd = session or login(server)
    start = time.perf_counter()
    os.write(fd, f"head -c {size} /dev/zero | tr '\\0' x; echo END-$((1+1))\n".encode())
    total = read_until(fd, b"END-2")
    elapsed = time.perf_counter() - start
    close(proc, fd)
    return total / elapsed


def download_pipe(server, size=SIZE, cipher=None):
    """`ssh -tt` reading into a pipe rather than a terminal: both servers run the shell on a PTY.
    With a cipher: the rate and the server's CPU seconds per MB."""
    extra = ["-c", cipher] if cipher else []
    proc = subprocess.Popen(server.argv(*extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=server.env)
    proc.stdin.write(b"stty -echo -onlcr; echo READY-$((1+1))\n")
    proc.stdin.flush()
    tail = b""
    while b"READY-2" not in tail:
        tail = (tail + os.read(proc.stdout.fileno(), 1 << 16))[-64:]
    cpu_before = server.cpu() if cipher else 0
    start = time.perf_counter()
    proc.stdin.write(f"head -c {size} /dev/zero | tr '\\0' x; echo END-$((1+1))\n".encode())
    proc.stdin.flush()
    total, tail = 0, b""
    while b"END-2" not in tail:
        chunk = os.read(proc.stdout.fileno(), 1 << 16)
        total += len(chunk)
        tail = (tail + chunk)[-64:]
    elapsed = time.perf_counter() - start
    cpu = server.cpu() - cpu_before if cipher else 0
    proc.kill()
    proc.wait()
    return (total / elapsed, cpu / (total / 1e6)) if cipher else total / elapsed


def cpu_seconds(pid):
    """User and system time of one process (all its threads), not its children's."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sshd_cpu(listener):
    """CPU seconds of the sshd processes below the listener (each connection's
    monitor and its unprivileged child), not of the shells they start."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            names[int(entry)] = text[text.index("(") + 1:text.rindex(")")]
            parents[int(entry)] = int(text.rsplit(")", 1)[1].split()[1])

    def below(pid):
        while pid in parents and pid != listener:
            pid = parents[pid]
        return pid == listener

    total = 0.0
    for pid, name in names.items():
        if pid != listener and name.startswith("sshd") and below(pid):
            try:
                total += cpu_seconds(pid)
            except OSError:
                pass
    return total


def cipher_download(label, cipher, ours, stock, repeat):
    """Throughput into a pipe and the server's CPU per MB with one cipher."""
    rates, costs = ([], []), ([], [])
    for i in range(repeat):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            rate, cost = download_pipe((ours, stock)[k], cipher=cipher)
            rates[k].append(rate / 1e6)
            costs[k].append(cost * 1e3)
    print(f"{label}: tunnel {spread(rates[0], 'MB/s')}, {spread(costs[0], 'CPU ms/MB')}; "
          f"sshd {spread(rates[1], 'MB/s')}, {spread(costs[1], 'CPU ms/MB')}; "
          f"throughput {statistics.median(rates[0]) / statistics.median(rates[1]):.2f} x, "
          f"CPU per MB {statistics.median(costs[0]) / statistics.median(costs[1]):.2f} x (goal >= 1.05 x at <= 1 x)")


def download_paramiko(server, size=SIZE):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    if server.password:
        client.connect("127.0.0.1", server.port, server.user, server.password, look_for_keys=False, allow_agent=False)
    else:
        client.connect("127.0.0.1", server.port, server.user, key_filename=server.args[1], look_for_keys=False,
                       allow_agent=False)
    chan = client.get_transport().open_session()
    chan.get_pty(width=80, height=24)
    chan.invoke_shell()
    chan.send(b"stty -echo; echo READY-$((1+1))\n")
    tail = b""
    while b"READY-2" not in tail:
        tail = (tail + chan.recv(1 << 16))[-64:]
    start = time.perf_counter()
    chan.send(f"head -c {size} /dev/zero | tr '\\0' x; echo END-$((1+1))\n".encode())
    total, tail = 0, b""
    while b"END-2" not in tail:
        chunk = chan.recv(1 << 16)
        total += len(chunk)
        tail = (tail + chunk)[-64:]
    elapsed = time.perf_counter() - start
    client.close()
    return total / elapsed


def upload_late_reader(server, size=SIZE):
    proc, fd = login(server)
    os.write(fd, f"stty raw; echo GO-$((1+1)); sleep 3; head -c {size} >/dev/null; stty sane; echo DONE-$((1+1))\n".encode())
    read_until(fd, b"GO-2")
    block = b"y" * (1 << 16)

    def write():
        left = size
        while left > 0:
            left -= os.write(fd, block[:min(left, len(block))])

    start = time.perf_counter()
    writer = threading.Thread(target=write)
    writer.start()
    read_until(fd, b"DONE-2")
    elapsed = time.perf_counter() - start
    writer.join()
    close(proc, fd)
    return size / elapsed


def concurrent_download(server, sessions, size=20_000_000):
    """Sessions logged in first; only the downloads are timed."""
    with concurrent.futures.ThreadPoolExecutor(sessions) as pool:
        logged_in = list(pool.map(lambda _: login(server), range(sessions)))
        start = time.perf_counter()
        list(pool.map(lambda session: download_terminal(server, size, session), logged_in))
    return sessions * size / (time.perf_counter() - start)


def keystrokes(server):
    proc, fd = login(server)
    os.write(fd, b"stty echo\n")  # the echo is what is timed
    samples = keystroke_round_trips(fd, KEYS)
    close(proc, fd)
    return samples


def login_time(server):
    start = time.perf_counter()
    proc, fd = login(server)
    elapsed = time.perf_counter() - start
    close(proc, fd)
    return elapsed


def static_flood(tunnel, server, count):
    sockets = []
    try:
        for _ in range(count):
            try:
                sockets.append(socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                                        source_address=("127.0.0.2", 0)))
            except OSError:
                break
        times = [login_time(server) for _ in range(5)]
        pid = tunnel.proc.pid
        print(f"static flood of {len(sockets)} silent connections from 127.0.0.2: login from 127.0.0.1 "
              f"{spread(times, 's')}; tunnel resident {resident_mb(pid):.0f} MB, "
              f"{len(os.listdir(f'/proc/{pid}/task'))} threads, {len(os.listdir(f'/proc/{pid}/fd'))} descriptors")
    finally:
        for s in sockets:
            s.close()


def logins_during_sustained_flood(tunnel, server, seconds=10, held=2.0):
    stop = threading.Event()
    counts = []

    threads = [threading.Thread(target=lambda: counts.append(sustained_flood(server.port, stop, held))) for _ in range(4)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    times, failed, fds = [], 0, 0
    try:
        time.sleep(1)
        while time.perf_counter() - start < seconds:
            try:
                times.append(login_time(server))
            except (TimeoutError, OSError):
                failed += 1
            fds = max(fds, len(os.listdir(f"/proc/{tunnel.proc.pid}/fd")))
    finally:
        stop.set()
        for t in threads:
            t.join()
    rate = sum(counts) / (time.perf_counter() - start)
    print(f"sustained flood from 127.0.0.2, {rate:.0f} connections/s, each dropped after {held:.0f} s: "
          f"{len(times)} of {len(times) + failed} logins from 127.0.0.1 got through, {spread(times, 's')}; "
          f"at most {fds} descriptors held")


def spread(values, unit):
    return f"{statistics.median(values):.3f} {unit} ({min(values):.3f}-{max(values):.3f})"


def alternate(label, measure, ours, stock, repeat, unit, scale=1.0, higher_is_better=True):
    a, b = [], []
    for i in range(repeat):
        for server, into in ((ours, a), (stock, b)) if i % 2 == 0 else ((stock, b), (ours, a)):
            into.append(measure(server) / scale)
    ratio = statistics.median(a) / statistics.median(b)
    goal = "goal >= 1" if higher_is_better else "goal <= 1.2"
    print(f"{label}: tunnel {spread(a, unit)}, sshd {spread(b, unit)}, ratio {ratio:.2f} ({goal})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin"))
    parser.add_argument("--flood", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ciphers-only", action="store_true", help="only the two ciphers' throughput and CPU per MB")
    args = parser.parse_args()
    binary = os.path.join(args.bin_dir, "vellane-tunnel")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        tunnel = Tunnel(binary, os.path.join(folder, "state"), mode="mirror",
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))
        sshd, stock = start_sshd(folder)
        try:
            tunnel.ready()
            ours = Server("vellane-tunnel", tunnel.port, "anyone", TOKEN, cpu=lambda: cpu_seconds(tunnel.proc.pid))
            stock.cpu = lambda: sshd_cpu(sshd.pid)
            print(f"sshd with {'password' if stock.password else 'key'} authentication; both run /bin/sh; "
                  f"{args.repeat} runs each, alternated; median (lowest-highest)")
            r = args.repeat
            for cipher in ("chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"):
                cipher_download(f"download into a pipe, {cipher}", cipher, ours, stock, r)
            if args.ciphers_only:
                return
            static_flood(tunnel, ours, args.flood)
            logins_during_sustained_flood(tunnel, ours)
            alternate("download, ssh -tt through a terminal", download_terminal, ours, stock, r, "MB/s", 1e6)
            alternate("download, ssh -tt into a pipe", download_pipe, ours, stock, r, "MB/s", 1e6)
            alternate("download, paramiko", download_paramiko, ours, stock, r, "MB/s", 1e6)
            alternate("upload with a late reader", upload_late_reader, ours, stock, r, "MB/s", 1e6)
            for n in (1, 4, 16):
                alternate(f"{n} concurrent sessions", lambda s, n=n: concurrent_download(s, n), ours, stock, r, "MB/s", 1e6)
            a, b = [], []
            for i in range(r):
                for server, into in ((ours, a), (stock, b)) if i % 2 == 0 else ((stock, b), (ours, a)):
                    samples = keystrokes(server)
                    into.append((pct(samples, 50), pct(samples, 99)))
            p50a, p50b = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
            print(f"keystrokes: tunnel p50 {spread([x[0] for x in a], 'ms')} p99 {spread([x[1] for x in a], 'ms')}; "
                  f"sshd p50 {spread([x[0] for x in b], 'ms')} p99 {spread([x[1] for x in b], 'ms')}; "
                  f"p50 ratio {p50a / p50b:.2f} (goal <= 1.2)")
        finally:
            tunnel.stop()
            sshd.terminate()
            sshd.wait()
            if stock.password:
                subprocess.run(["userdel", BENCH_USER], check=False)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    main()
