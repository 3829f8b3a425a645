#!/usr/bin/env python3
"""SSH terminal server benchmark: the tunnel's server side by side with the
stock sshd (started here on a loopback port with its own host key and
configuration), both reached by the same OpenSSH client through a terminal:
  (1) a real login during a flood of silent connections: its time, and the
      tunnel's resident memory and threads meanwhile;
  (2) download: the shell writes 100 MB;
  (3) upload with a late reader: 100 MB into a shell that starts reading 3 s
      after the first byte;
  (4) 1, 4 and 16 concurrent sessions downloading 20 MB each;
  (5) keystroke to echo round trip, p50 and p99 over 1000 keystrokes.

    python3 bench/ssh_server_bench.py [BIN_DIR] [--flood 10000]
"""
import argparse
import concurrent.futures
import os
import pty
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from terminal_session import keystroke_round_trips, pct, read_until  # noqa: E402
from tunnel_driver import TOKEN, Tunnel, resident_mb  # noqa: E402

SIZE = 100_000_000
KEYS = 1000


class Server:
    """How the client reaches one server: extra ssh arguments and the environment."""

    def __init__(self, name, port, args, env):
        self.name, self.port, self.args, self.env = name, port, args, env

    def argv(self, *extra):
        return ["ssh", "-tt", "-p", str(self.port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", *self.args, *extra, "root@127.0.0.1"]


def tunnel_server(port):
    return Server("vellane-tunnel", port, ["-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"],
                  dict(os.environ, SSHPASS=TOKEN))


def start_sshd(folder):
    """sshd on a free loopback port, with its own host key and a key of ours."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/host"], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/client"], check=True)
    shutil.copy(f"{folder}/client.pub", f"{folder}/authorized_keys")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(f"{folder}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder}/host\nPidFile {folder}/sshd.pid\n"
                f"AuthorizedKeysFile {folder}/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                "PermitRootLogin yes\nKbdInteractiveAuthentication no\nLogLevel ERROR\nMaxStartups 100:30:200\n")
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{folder}/sshd_config"])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, Server("sshd", port, ["-i", f"{folder}/client", "-o", "PasswordAuthentication=no"], dict(os.environ))


def login(server):
    """A shell through a terminal, as a person would have it."""
    master, slave = pty.openpty()
    argv = server.argv()
    if server.name == "vellane-tunnel":
        argv = ["sshpass", "-e"] + argv
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=server.env, close_fds=True)
    os.close(slave)
    return proc, master


def close(proc, fd):
    proc.kill()
    proc.wait()
    os.close(fd)


def download(server, size=SIZE):
    proc, fd = login(server)
    os.write(fd, b"stty -echo; echo READY-$((1+1))\n")
    read_until(fd, b"READY-2")
    start = time.perf_counter()
    os.write(fd, f"head -c {size} /dev/zero | tr '\\0' x; echo END-$((1+1))\n".encode())
    total = read_until(fd, b"END-2")
    elapsed = time.perf_counter() - start
    close(proc, fd)
    return total / elapsed


def upload_late_reader(server, size=SIZE):
    proc, fd = login(server)
    os.write(fd, f"stty raw -echo; echo READY-$((1+1)); sleep 3; head -c {size} >/dev/null; "
                 f"stty sane; echo DONE-$((1+1))\n".encode())
    read_until(fd, b"READY-2")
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
    return elapsed


def concurrent_download(server, sessions, size=20_000_000):
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(sessions) as pool:
        list(pool.map(lambda _: download(server, size), range(sessions)))
    return sessions * size / (time.perf_counter() - start)


def keystrokes(server):
    proc, fd = login(server)
    samples = keystroke_round_trips(fd, KEYS)
    close(proc, fd)
    return samples


def flood(tunnel, server, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sockets = []
    try:
        for _ in range(count):
            try:
                sockets.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
            except OSError:
                break
        times = []
        for _ in range(5):
            start = time.perf_counter()
            proc, fd = login(server)
            os.write(fd, b"echo IN-$((1+1)); exit\n")
            read_until(fd, b"IN-2", timeout=60)
            times.append(time.perf_counter() - start)
            proc.wait()
            os.close(fd)
        pid = tunnel.proc.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        print(f"flood of {len(sockets)} silent connections: login median {statistics.median(times):.3f} s "
              f"(max {max(times):.3f} s, goal < 1 s); tunnel resident {resident_mb(pid):.0f} MB, {threads} threads")
    finally:
        for s in sockets:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin"))
    parser.add_argument("--flood", type=int, default=10000)
    args = parser.parse_args()
    binary = os.path.join(args.bin_dir, "vellane-tunnel")
    with tempfile.TemporaryDirectory() as folder:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        tunnel = Tunnel(binary, os.path.join(folder, "state"), mode="mirror",
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))
        sshd, stock = start_sshd(folder)
        try:
            tunnel.ready()
            ours = tunnel_server(tunnel.port)
            flood(tunnel, ours, args.flood)
            for label, measure, unit in [("download", download, "MB/s"), ("upload with a late reader", upload_late_reader, "s")]:
                a, b = measure(ours), measure(stock)
                if unit == "MB/s":
                    print(f"{label}: tunnel {a / 1e6:.1f} MB/s, sshd {b / 1e6:.1f} MB/s, ratio {a / b:.2f} (goal >= 1)")
                else:
                    print(f"{label}: tunnel {a:.2f} s, sshd {b:.2f} s, throughput ratio {b / a:.2f} (goal >= 1)")
            for n in (1, 4, 16):
                a, b = concurrent_download(ours, n), concurrent_download(stock, n)
                print(f"{n} concurrent sessions: tunnel {a / 1e6:.1f} MB/s, sshd {b / 1e6:.1f} MB/s, ratio {a / b:.2f}")
            a, b = keystrokes(ours), keystrokes(stock)
            print(f"keystrokes: tunnel p50 {pct(a, 50):.3f} ms p99 {pct(a, 99):.3f} ms; sshd p50 {pct(b, 50):.3f} ms "
                  f"p99 {pct(b, 99):.3f} ms; p50 ratio {pct(a, 50) / pct(b, 50):.2f} (goal <= 1.2)")
        finally:
            tunnel.stop()
            sshd.terminate()
            sshd.wait()


if __name__ == "__main__":
    main()
