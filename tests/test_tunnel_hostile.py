"""The tunnel against peers that flood, stall, stop reading or misbehave:
each test drives the real program over real sockets and then looks at its
descriptors, threads, children and memory."""
import base64
import hashlib
import json
import logging
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

import paramiko
import pytest

from test_tunnel_hub import open_shell, pair, type_into  # noqa: F401 (pair is a fixture)
from tunnel_driver import (FLOOD_SOURCE, MEMORY_MEASURABLE, TOKEN, Tunnel, at_rest, busy_cores, footprint, resident_mb,
                           settled, ssh_shell, sustained_flood)


def limit_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


@pytest.fixture(autouse=True, scope="module")
def many_files():
    """The tests open thousands of sockets of their own."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture
def mirror(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror")
    t.ready()
    ssh_shell(t.port, "exit\n")  # warm-up: libssh's lazily made state
    yield t
    t.stop()


def transport(port, password=TOKEN, sock=None):
    t = paramiko.Transport(sock or ("127.0.0.1", port))
    t.start_client(timeout=10)
    t.auth_password("anyone", password)
    return t


def shell_channel(t):
    chan = t.open_session()
    chan.get_pty(width=80, height=24)
    chan.invoke_shell()
    return chan


def read_until(chan, pattern, timeout=20):
    data, deadline = b"", time.time() + timeout
    chan.settimeout(1)
    while not re.search(pattern, data):
        assert time.time() < deadline, data[-200:]
        try:
            chunk = chan.recv(65536)
        except socket.timeout:
            continue
        assert chunk, data[-200:]
        data += chunk
    return data


def flood(port, count):
    return [socket.create_connection(("127.0.0.1", port), source_address=FLOOD_SOURCE) for _ in range(count)]


def wait_for_close(sock, timeout):
    """Reads until the peer closes the connection."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass


def shell_pid_of(text):
    return int(re.search(rb"pid-(\d+)", text).group(1))


def command(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:  # gone, or reaped between the open and the read (ESRCH)
        return False


def gone(pid, timeout=10):
    deadline = time.time() + timeout
    while os.path.exists(f"/proc/{pid}"):
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_a_silent_flood_beyond_the_descriptor_limit(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror", preexec_fn=limit_files(1024))
    try:
        t.ready()
        ssh_shell(t.port, "exit\n")
        pid = t.proc.pid
        before = at_rest(pid)
        memory = resident_mb(pid)
        sockets = flood(t.port, 1500)
        try:
            # A real login gets through, and waiting connections hold no thread.
            status, out = ssh_shell(t.port, "echo during-$((2+2))\nexit\n")
            assert status == 0 and "during-4" in out
            fds, threads, _ = footprint(pid)
            assert threads <= before[1] + 1 and fds < 1024
            assert resident_mb(pid) < memory + 60 or not MEMORY_MEASURABLE
            assert t.proc.poll() is None
        finally:
            for s in sockets:
                s.close()
        assert settled(pid, before) == before
    finally:
        t.stop()


def test_running_out_of_threads_ends_only_the_connections_concerned(mirror):
    # Room for a few more thread stacks, no more.
    pid = mirror.proc.pid
    with open(f"/proc/{pid}/status") as f:
        size = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
    resource.prlimit(pid, resource.RLIMIT_AS, (size + (96 << 20), size + (96 << 20)))
    transports, refused = [], 0
    try:
        for _ in range(60):
            try:
                t = transport(mirror.port)
                transports.append(t)
                t.open_session(timeout=5)
            except (paramiko.SSHException, EOFError, OSError):
                refused += 1
        assert refused > 0 and mirror.proc.poll() is None
    finally:
        for t in transports:
            t.close()
    time.sleep(1)
    status, out = ssh_shell(mirror.port, "echo after-$((1+1))\nexit\n")
    assert status == 0 and "after-2" in out
    mirror.proc.send_signal(signal.SIGTERM)
    assert mirror.proc.wait(timeout=5) == 0


def test_slow_handshakes_are_cut_at_their_deadline(mirror):
    drips = flood(mirror.port, 20)
    stop = threading.Event()

    def drip():
        for byte in b"SSH-2.0-slow-client-drips-one-byte-at-a-time\r\n":
            if stop.is_set():
                return
            for s in drips:
                try:
                    s.send(bytes([byte]))
                except OSError:
                    pass
            time.sleep(0.5)

    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        start = time.time()
        status, _ = ssh_shell(mirror.port, "exit 0\n")
        assert status == 0
        for s in drips:
            wait_for_close(s, 25)
        assert 10 < time.time() - start < 25
    finally:
        stop.set()
        dripper.join()
        for s in drips:
            s.close()


def test_password_attempts_are_limited(mirror, caplog):
    caplog.set_level(logging.DEBUG, logger="paramiko")
    t = paramiko.Transport(("127.0.0.1", mirror.port))
    t.start_client(timeout=10)
    attempts = 0
    try:
        while t.is_active() and attempts < 20:
            attempts += 1
            # Refused: an authentication failure, or the disconnect that may
            # overtake it on the client's side.
            with pytest.raises((paramiko.AuthenticationException, paramiko.SSHException, EOFError, OSError)):
                t.auth_password("anyone", "wrong-token-0123456789")
            time.sleep(0.05)
        deadline = time.time() + 5
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
        # The sixth refusal ends the connection, with SSH's disconnect
        # message rather than a reset; a seventh try may still leave before
        # the disconnect arrives.
        assert 6 <= attempts <= 7 and not t.is_active()
        assert "Disconnect (code 11): Too many authentication failures" in caplog.text
        assert "reset" not in caplog.text.lower().replace("resetting", "")
    finally:
        t.close()


def test_a_client_that_stops_reading_stalls_only_its_own_channel(mirror):
    t = transport(mirror.port)
    try:
        flooded = shell_channel(t)
        flooded.send(b"echo pid-$$; exec yes\n")
        shell = shell_pid_of(read_until(flooded, rb"pid-\d+"))
        time.sleep(1)  # the window of the flooded channel fills; it is never read again
        # Another channel on the same connection, and another connection, go on.
        other = shell_channel(t)
        other.send(b"echo second-$((1+1))\n")
        read_until(other, rb"second-2", timeout=10)
        status, out = ssh_shell(mirror.port, "echo third-$((1+2))\nexit\n")
        assert status == 0 and "third-3" in out
        mirror.proc.send_signal(signal.SIGTERM)
        assert mirror.proc.wait(timeout=5) == 0
        assert gone(shell)
    finally:
        t.close()


class StallingSocket:
    """A socket whose reader stops reading for good once stall() is called:
    the peer's sends then fill the kernel's buffers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.stalled = threading.Event()

    def stall(self):
        self.stalled.set()

    def recv(self, n):
        if self.stalled.is_set():
            threading.Event().wait()
        return self.sock.recv(n)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def test_sigterm_ends_the_tunnel_whatever_the_peers_do(pair):
    a, b = pair
    transports = []
    try:
        # A shell whose client stops reading at the TCP level, mid-output.
        stalling = StallingSocket(a.port)
        t = transport(a.port, sock=stalling)
        transports.append(t)
        chan = shell_channel(t)
        chan.send(b"echo pid-$$; exec yes\n")
        stalled_shell = shell_pid_of(read_until(chan, rb"pid-\d+"))
        stalling.stall()
        # A remote shell of A's hub whose shell no longer reads its input.
        open_shell(a, b)
        assert a.event()["event"] == "shell-opened"
        type_into(a, "stty raw -echo; echo pid-$$; exec sleep 600\n")
        # Silent and half-finished connections.
        silent = flood(a.port, 200)
        half = socket.create_connection(("127.0.0.1", a.port))
        half.send(b"SSH-2.0-half\r\n")
        half.shutdown(socket.SHUT_WR)
        time.sleep(1)
        a.proc.send_signal(signal.SIGTERM)
        assert a.proc.wait(timeout=5) == 0
        assert gone(stalled_shell)
        for s in silent + [half]:
            s.close()
    finally:
        for t in transports:
            t.close()


def test_end_of_input_ends_serve_mode_under_a_flood(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state")
    t.ready()
    sockets = flood(t.port, 300)
    try:
        t.close_input()
        assert t.proc.wait(timeout=5) == 0
    finally:
        for s in sockets:
            s.close()
        t.stop()


def test_an_upload_is_paced_by_the_shell_and_holds_no_memory(mirror):
    size = 64 << 20
    t = transport(mirror.port)
    try:
        chan = shell_channel(t)
        chan.send(f"stty raw -echo; sleep 2; head -c {size} >/dev/null; stty sane; echo done-$((1+1))\n".encode())
        time.sleep(0.5)
        before = resident_mb(mirror.proc.pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], resident_mb(mirror.proc.pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        block = b"x" * (1 << 20)
        start = time.time()
        try:
            for _ in range(size // len(block)):
                chan.sendall(block)
            read_until(chan, rb"done-2", timeout=120)
        finally:
            sampling.set()
            sampler.join()
        assert time.time() - start < 90
        assert peak[0] - before < 24 or not MEMORY_MEASURABLE, (before, peak[0])
    finally:
        t.close()


def orphan_attempt(port):
    """EOF, then CLOSE, then "shell" on the same channel, then away."""
    t = transport(port)
    chan = t.open_session()
    chan.shutdown_write()
    remote = chan.remote_chanid
    chan.close()
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    m.add_int(remote)
    m.add_string("shell")
    m.add_boolean(False)
    t._send_user_message(m)
    time.sleep(0.05)
    t.close()


def test_a_closed_channel_starts_no_shell(mirror):
    pid = mirror.proc.pid
    before = at_rest(pid)
    for _ in range(20):
        orphan_attempt(mirror.port)
    assert settled(pid, before) == before


def test_a_peer_that_does_not_read_its_input_loses_its_shell_not_the_hub(pair):
    a, b = pair
    b_before = at_rest(b.proc.pid)
    open_shell(a, b, build="stuck")
    open_shell(a, b, build="fine")
    opened = set()
    while opened != {"fine", "stuck"}:
        event = a.event()
        if event["event"] == "shell-opened":
            opened.add(event["build"])
    type_into(a, "stty raw -echo; exec sleep 600\n", build="stuck")
    time.sleep(0.5)
    memory = resident_mb(a.proc.pid)
    chunk = base64.b64encode(b"y" * 65536).decode()
    for _ in range(64):  # 4 MiB that the remote shell never reads
        a.send(cmd="shell-input", build="stuck", machine="m1", data=chunk)
    a.send(cmd="ping")
    events = []
    started = time.time()
    while not {"shell-closed", "pong"} <= {e["event"] for e in events}:
        events.append(a.event(timeout=30))
    # Closed after taking nothing for the stall deadline, not at once.
    assert 14 <= time.time() - started < 30
    kinds = [(e["event"], e.get("build")) for e in events if e["event"] != "shell-output"]
    error = next(e for e in events if e["event"] == "error")
    assert error["build"] == "stuck" and error["message"].startswith("shell-input failed")
    assert kinds.index(("error", "stuck")) < kinds.index(("shell-closed", "stuck"))
    assert resident_mb(a.proc.pid) < memory + 16 or not MEMORY_MEASURABLE
    # The other shell never noticed.
    type_into(a, "echo fine-$((3+4))\n", build="fine")
    text = b""
    while b"fine-7" not in text:
        event = a.event()
        if event["event"] == "shell-output" and event["build"] == "fine":
            text += base64.b64decode(event["data"])
    a.send(cmd="shell-close", build="fine", machine="m1")
    # B ends the stuck shell once A's connection has gone.
    assert settled(b.proc.pid, b_before) == b_before
    a.proc.send_signal(signal.SIGTERM)
    assert a.proc.wait(timeout=5) == 0


def paste(a, data, build="b1", line=48 * 1024):
    """Writes `data` as shell-input lines of `line` bytes, as fast as the pipe takes them."""
    for at in range(0, len(data), line):
        a.send(cmd="shell-input", build=build, machine="m1", data=base64.b64encode(data[at:at + line]).decode())


def test_a_paste_of_megabytes_arrives_whole(pair):
    a, b = pair
    open_shell(a, b)
    assert a.event()["event"] == "shell-opened"
    size = 8 * 1024 * 1024
    type_into(a, f"stty raw -echo; head -c {size} | sha256sum; echo done-$((2*3))\n")
    a.drain(quiet=0.5)
    data = os.urandom(size)
    writer = threading.Thread(target=paste, args=(a, data))
    writer.start()
    text = b""
    while b"done-6" not in text:
        event = a.event(timeout=60)
        assert event["event"] == "shell-output", event  # never an error, never a close
        text += base64.b64decode(event["data"])
    writer.join()
    assert hashlib.sha256(data).hexdigest().encode() in text


def test_a_close_or_the_end_of_input_cuts_a_wait_for_a_stuck_shell_short(pair):
    a, b = pair
    for build in ("s1", "s2"):
        open_shell(a, b, build=build)
        event = a.event()
        while event["event"] == "shell-output":
            event = a.event()
        assert event["event"] == "shell-opened"
        type_into(a, "stty raw -echo; exec sleep 600\n", build=build)
    a.drain(quiet=0.5)

    def paste_until_blocked(build):
        # Input for a shell that reads nothing, a little at a time, until the
        # tunnel stops taking commands (a ping goes unanswered); its queue of
        # lines then still has room for what the host sends next.
        for _ in range(400):
            paste(a, b"z" * (4 * 48 * 1024), build)
            a.send(cmd="ping")
            try:
                event = a.event(timeout=1)
            except AssertionError:
                return
            assert event == {"event": "pong"}, event
        raise AssertionError("the tunnel never pushed back")

    paste_until_blocked("s1")
    a.send(cmd="shell-close", build="s1", machine="m1")
    started = time.time()
    assert a.event(timeout=10) == {"event": "pong"} and time.time() - started < 5
    paste_until_blocked("s2")
    started = time.time()
    a.close_input()
    assert a.wait(timeout=10) == 0 and time.time() - started < 5


def test_a_replaced_remote_shell_is_closed(pair):
    a, b = pair
    for _ in range(2):
        open_shell(a, b)
        event = a.event()
        while event["event"] == "shell-output":
            event = a.event()
        assert event["event"] == "shell-opened"
    # One shell is left on B: the first one's connection was closed.
    deadline = time.time() + 10
    while len(footprint(b.proc.pid)[2]) != 1:
        assert time.time() < deadline, footprint(b.proc.pid)
        time.sleep(0.1)
    time.sleep(0.5)
    assert len(footprint(b.proc.pid)[2]) == 1


def test_keystrokes_are_never_held_back(pair):
    a, b = pair
    for round_ in range(3):
        build = f"k{round_}"
        open_shell(a, b, build=build)
        assert a.event()["event"] == "shell-opened"
        type_into(a, "exec cat\n", build=build)
        a.drain(quiet=0.5)
        for i in range(400):
            key = "abcdefghij"[i % 10]
            type_into(a, key, build=build)
            echoed = b""
            while key.encode() not in echoed:
                event = a.event(timeout=5)
                assert event["event"] == "shell-output", event
                echoed += base64.b64decode(event["data"])
        a.send(cmd="shell-close", build=build, machine="m1")


def test_terminal_sizes_are_clamped(mirror):
    t = transport(mirror.port)
    try:
        chan = t.open_session()
        chan.get_pty(width=20, height=300)
        chan.invoke_shell()
        chan.send(b"stty size | tr ' ' x\n")
        assert b"200x40" in read_until(chan, rb"\d+x\d+")
        chan.resize_pty(width=1000, height=1)
        time.sleep(0.2)
        chan.send(b"stty size | tr ' ' y\n")
        assert b"10y400" in read_until(chan, rb"\d+y\d+")
    finally:
        t.close()


def kill_host_and_see_the_tunnel_end(host, tunnel):
    """Kills the host outright: the tunnel must end within 5 s."""
    host.kill()
    host.wait()
    killed = time.time()
    while alive(tunnel) and time.time() - killed < 5:
        time.sleep(0.02)
    assert not alive(tunnel), "the tunnel outlived its host by 5 s"


@pytest.mark.parametrize("mode", ["serve", "mirror"])
def test_a_tunnel_ends_with_its_crashed_host(tunnel_bin, tmp_path, mode):
    out = tmp_path / "events"
    # The host: a shell that starts the tunnel with its own standard input
    # and then dies by SIGKILL, as a crashing application would.
    host = subprocess.Popen(["sh", "-c", 'exec 3<&0; "$0" "$1" --state-dir "$2" --listen-local 127.0.0.1:0 <&3 >"$3" & echo $!; wait',
                             tunnel_bin, mode, str(tmp_path / "state"), str(out)],
                            env=dict(os.environ, VELLANE_SSH_TOKEN=TOKEN, SHELL="/bin/sh"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    tunnel = int(host.stdout.readline())
    deadline = time.time() + 20
    while b"ready" not in (out.read_bytes() if out.exists() else b""):
        assert time.time() < deadline
        time.sleep(0.05)
    port = int(json.loads(out.read_bytes().splitlines()[0])["listenAddr"].rsplit(":", 1)[1])
    socket.create_connection(("127.0.0.1", port)).close()
    kill_host_and_see_the_tunnel_end(host, tunnel)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port))


@pytest.mark.parametrize("mode", ["serve", "mirror"])
def test_a_tunnel_started_from_a_thread_that_ends_follows_its_host(tunnel_bin, tmp_path, mode):
    # The host process, not the thread that started the tunnel, is what it
    # follows: a host in Java, .NET, Python or Go starts it from a worker
    # thread that may end long before the host does.
    host = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "thread_host.py"), tunnel_bin, mode,
                             "--state-dir", str(tmp_path / "state"), "--listen-local", "127.0.0.1:0"],
                            env=dict(os.environ, VELLANE_SSH_TOKEN=TOKEN, SHELL="/bin/sh"), stdout=subprocess.PIPE)
    tunnel = int(host.stdout.readline())
    time.sleep(3)
    assert alive(tunnel), "the tunnel ended with the thread that started it"
    kill_host_and_see_the_tunnel_end(host, tunnel)


HANG_UP_SCRIPT = ("trap 'echo trapped > {marker}' EXIT; sleep 7771 & echo bg-$!; "
                  "nohup sleep 7772 >/dev/null 2>&1 & echo nohup-$!; disown; echo ready-$((5*5))\n")


@pytest.mark.parametrize("ending", ["peer-disconnect", "hub-close", "tunnel-shutdown"])
def test_a_session_ends_with_a_hang_up_as_a_terminal_closing(tunnel_bin, tmp_path, ending):
    marker = tmp_path / "marker"
    # A home of its own: the machine's start-up files are no part of this.
    b = Tunnel(tunnel_bin, tmp_path / "b", mode="mirror", extra_env={"SHELL": "/bin/bash", "HOME": str(tmp_path)})
    b.ready()
    a = None
    try:
        if ending == "hub-close":
            a = Tunnel(tunnel_bin, tmp_path / "a")
            a.ready()
            open_shell(a, b)
            assert a.event()["event"] == "shell-opened"
            type_into(a, HANG_UP_SCRIPT.format(marker=marker))
            text = b""
            while b"ready-25" not in text:
                event = a.event()
                assert event["event"] == "shell-output"
                text += base64.b64decode(event["data"])
        else:
            t = transport(b.port)
            chan = shell_channel(t)
            chan.send(HANG_UP_SCRIPT.format(marker=marker).encode())
            text = read_until(chan, rb"ready-25")
        background, nohup = (int(re.search(rb"%s-(\d+)" % word, text).group(1)) for word in (b"bg", b"nohup"))
        # Until a job has replaced itself with its program, it still runs
        # bash's signal handlers, which take a hang-up and drop it at the
        # exec: on a loaded machine "$!" is printed before that, and the job
        # then outlives the hang-up under any server (seen in 1-4 % of
        # hang-ups of a bash on a bare PTY).
        deadline = time.time() + 10
        while not all(command(pid) == "sleep" for pid in (background, nohup)):
            assert time.time() < deadline, "the jobs did not start"
            time.sleep(0.01)
        assert alive(background) and alive(nohup)

        if ending == "peer-disconnect":
            t.sock.close()  # gone without a word, as a crashed client
        elif ending == "hub-close":
            a.send(cmd="shell-close", build="b1", machine="m1")
        else:
            b.proc.send_signal(signal.SIGTERM)
            assert b.proc.wait(timeout=10) == 0

        deadline = time.time() + 5
        while alive(background) and time.time() < deadline:
            time.sleep(0.05)
        assert not alive(background), "a background job outlived the hang-up"
        assert alive(nohup), "a nohup job did not survive, as it would under sshd"
        deadline = time.time() + 5
        while not marker.exists() and time.time() < deadline:
            time.sleep(0.05)
        assert marker.read_text() == "trapped\n"
        os.kill(nohup, signal.SIGKILL)
    finally:
        if a:
            a.stop()
        b.stop()


# Start-up helpers that run in the shell's process group without being a
# job: one that holds a lock for longer than the grace between hang-up and
# kill and removes it on its way out (as version managers' shim rehashes
# do), and one deaf to the hang-up.
START_UP_HELPERS = {
    "cleans-up": 'trap "rm -f \\"$HOME/lock\\"" EXIT; echo $$ > "$HOME/lock"; sleep 30',
    "deaf": 'trap "" HUP; echo $$ > "$HOME/lock"; exec sleep 30',
}


@pytest.mark.parametrize("helper", START_UP_HELPERS)
def test_a_shell_closed_during_its_start_up_leaves_no_lock_and_no_helper(tunnel_bin, tmp_path, helper):
    home = tmp_path / "home"
    home.mkdir()
    lock = home / "lock"
    (home / ".bashrc").write_text(f"helper() {{ bash -c '{START_UP_HELPERS[helper]}'; }}\nstarted=\"$(helper)\"\n")
    b = Tunnel(tunnel_bin, tmp_path / "b", mode="mirror", extra_env={"SHELL": "/bin/bash", "HOME": str(home)})
    b.ready()
    try:
        t = transport(b.port)
        shell_channel(t)
        deadline = time.time() + 10
        while not (lock.exists() and lock.read_text().strip()):
            assert time.time() < deadline, "the start-up file did not run"
            time.sleep(0.05)
        pid = int(lock.read_text())
        t.close()
        deadline = time.time() + 5
        while (lock.exists() or alive(pid)) and time.time() < deadline:
            time.sleep(0.05)
        assert not alive(pid), "a helper outlived the hang-up's grace"
        if helper == "cleans-up":
            assert not lock.exists(), "the helper was killed before it could remove its lock"
    finally:
        b.stop()


@pytest.fixture
def every_core_busy():
    with busy_cores():
        yield


@pytest.mark.parametrize("files", [256, 20000])
def test_a_sustained_flood_from_one_source_locks_no_one_else_out(tunnel_bin, tmp_path, files, every_core_busy):
    # On a machine whose cores are all busy, handshakes are slow and the
    # flood's descriptors pile up sooner.
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror", preexec_fn=limit_files(files))
    try:
        t.ready()
        ssh_shell(t.port, "exit\n")
        pid = t.proc.pid
        before = at_rest(pid)
        stop = threading.Event()
        counts, progress = [], [0]
        floods = [threading.Thread(target=lambda: counts.append(sustained_flood(t.port, stop, progress=progress)))
                  for _ in range(4)]
        for f in floods:
            f.start()
        try:
            # The logins start once the flood is one, however slow the machine.
            deadline = time.time() + 120
            while progress[0] < 1000:
                assert time.time() < deadline, f"the flood opened only {progress[0]} connections"
                time.sleep(0.1)
            for i in range(5):
                status, out = ssh_shell(t.port, f"echo login-{i}-$((2*21))\nexit\n")
                assert status == 0 and f"login-{i}-42" in out, out
                fds, _, _ = footprint(pid)
                assert fds < min(files, 2000), fds  # the hand-off queue and the handshakes are bounded
        finally:
            stop.set()
            for f in floods:
                f.join()
        assert sum(counts) >= 1000  # it was a flood
        assert t.proc.poll() is None
        assert settled(pid, before) == before
    finally:
        t.stop()


@pytest.mark.parametrize("held", [5, 17], ids=["left-early", "cut-at-the-deadline"])
def test_a_burst_of_silent_connections_keeps_its_address_out_for_seconds(pair, held):
    # In local mode every peer is loopback: a local process's burst must not
    # keep the host's own hub out for long. 700 silent connections from
    # 127.0.0.1 end together (left, or cut at the 15 s deadline); the hub's
    # shells and OpenSSH logins from that address work again within 30 s,
    # and meanwhile the hub says that the peer refused it.
    a, b = pair
    burst = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(700)]
    time.sleep(held)
    for s in burst:
        s.close()
    closed = time.time()
    refusals = []
    while True:
        assert time.time() - closed < 30, refusals
        open_shell(a, b)
        event = a.event(timeout=20)
        if event["event"] == "shell-opened":
            break
        assert event["event"] == "error", event
        refusals.append(event["message"])
        time.sleep(1)
    type_into(a, "exit\n")
    assert ssh_shell(b.port, "echo back-$((6*7))\nexit\n")[1].count("back-42") == 1
    assert all(m.startswith("ssh handshake failed: the peer refused the connection") for m in refusals), refusals
    b.proc.terminate()
    b.proc.wait(timeout=10)
    said = b.proc.stderr.read().decode()
    assert said.count("refusing connections from 127.0.0.1 for up to ") <= 1, said
    if refusals:
        assert "vellane-tunnel: accepting connections from 127.0.0.1 again" in said, said


def accept_queue(port):
    """Connections waiting in the accept queue of a listening socket on `port`."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def test_a_connection_that_comes_after_a_burst_has_left_is_judged_with_the_burst(pair):
    # The tunnel is stopped while 700 silent connections leave and the hub's
    # connection comes in after them: once it runs again, it must count the
    # burst's failures before it lets the hub in, or the hub gets in and the
    # next login from the address is turned away.
    a, b = pair
    burst = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(700)]
    deadline = time.time() + 30
    while footprint(b.proc.pid)[0] < 700:
        assert time.time() < deadline, footprint(b.proc.pid)
        time.sleep(0.1)
    os.kill(b.proc.pid, signal.SIGSTOP)
    try:
        for s in burst:
            s.close()
        open_shell(a, b)
        while accept_queue(b.port) == 0:
            assert time.time() < deadline + 30, "the hub never connected"
            time.sleep(0.01)
    finally:
        os.kill(b.proc.pid, signal.SIGCONT)
    event = a.event(timeout=20)
    assert event["event"] == "error" and "the peer refused the connection" in event["message"], event


# Opens connections to the port, as fast as it can, and drops each once the
# server has said its version (or closed it), until its standard input ends;
# says "flooding" after the first 500, and at the end how many it opened.
FLOOD = r"""
import socket, sys, threading
port, count, said, done = int(sys.argv[1]), 0, False, threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.recv(64)
        count += 1
    except OSError:
        pass
    if count >= 500 and not said:
        print("flooding", flush=True)
        said = True
print(count, flush=True)
"""
NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another account")
def test_another_accounts_flood_takes_nothing_of_the_owners_share(pair):
    # Every local account connects from 127.0.0.1: while another account
    # opens and drops connections as fast as it can, it is refused as that
    # account, and the host's own hub and the logins of the tunnel's own
    # account all get in.
    a, b = pair
    flood = subprocess.Popen(["/usr/bin/python3", "-c", FLOOD, str(b.port)], user=NOBODY, group=NOBODY,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline() == "flooding\n"
        open_shell(a, b)
        event = a.event(timeout=20)
        assert event["event"] == "shell-opened", event
        type_into(a, "exit\n")
        for i in range(3):
            assert ssh_shell(b.port, f"echo back-{i}-$((6*7))\nexit\n")[1].count(f"back-{i}-42") == 1, i
        flood.stdin.close()
        assert int(flood.stdout.readline()) >= 500
    finally:
        flood.kill()
        flood.wait()
    b.proc.terminate()
    b.proc.wait(timeout=10)
    said = b.proc.stderr.read().decode()
    assert f"refusing connections from 127.0.0.1 (user {NOBODY}) for up to " in said, said
    assert "refusing connections from 127.0.0.1 for" not in said, said


def channel_request(t, chan, name, *values):
    """Sends a channel request that wants a reply and waits 5 s for it: None
    without a reply, else whether the request was granted."""
    request = paramiko.Message()
    request.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    request.add_int(chan.remote_chanid)
    request.add_string(name)
    request.add_boolean(True)
    for value in values:
        if isinstance(value, str):
            request.add_string(value)
        else:
            request.add_int(value)
    chan._event_pending()
    t._send_user_message(request)
    if not chan.event.wait(5):
        return None
    return chan.event_ready


def test_a_window_change_that_wants_a_reply_gets_one(mirror):
    t = transport(mirror.port)
    try:
        chan = shell_channel(t)
        read_until(chan, rb"[$#] ")
        assert channel_request(t, chan, "window-change", 1000, 1, 0, 0) is True
        chan.send(b"stty size | tr ' ' x\n")
        assert b"10x400" in read_until(chan, rb"\d+x\d+")
    finally:
        t.close()


def test_every_request_that_asks_for_an_answer_gets_one_and_no_other_does(mirror, caplog):
    t = transport(mirror.port)
    try:
        # A pty-req that stops after the terminal size, and a window-change
        # that stops after the columns: granted, the size left as it was.
        cut = t.open_session()
        assert channel_request(t, cut, "pty-req", "xterm", 80, 24) is True
        assert channel_request(t, cut, "window-change", 100) is True
        cut.invoke_shell()
        cut.send(b"stty size | tr ' ' x\n")
        assert b"36x120" in read_until(cut, rb"\d+x\d+")
        # What the server has no use for is refused, those that libssh reads
        # itself among them. (A refusal makes the client close its end, so
        # each asks on a channel of its own.)
        for name, values in [("signal", ["INT"]), ("exit-status", [0]), ("exit-signal", ["KILL", 0, "", ""]),
                             ("keepalive@openssh.com", []), ("env", ["LANG", "C"])]:
            assert channel_request(t, shell_channel(t), name, *values) is False, name
        # A keepalive that asks for nothing gets nothing: the next answer is
        # the window-change's.
        chan = shell_channel(t)
        keepalive = paramiko.Message()
        keepalive.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
        keepalive.add_int(chan.remote_chanid)
        keepalive.add_string("keepalive@openssh.com")
        keepalive.add_boolean(False)
        t._send_user_message(keepalive)
        assert channel_request(t, chan, "window-change", 90, 30, 0, 0) is True
        chan.send(b"echo still-here-$((6*7))\n")
        read_until(chan, rb"still-here-42")
        # A channel of another kind than session is refused as of an unknown
        # type (the client logs the server's description).
        with caplog.at_level(logging.ERROR, logger="paramiko.transport"), pytest.raises(paramiko.ChannelException) as refused:
            t.open_channel("direct-tcpip", dest_addr=("127.0.0.1", 9), src_addr=("127.0.0.1", 40000), timeout=10)
        assert refused.value.code == 3
        assert "open FAILED: only session channels supported" in caplog.text
    finally:
        t.close()


def test_a_password_is_compared_whole_even_with_a_nul_in_it(mirror):
    t = paramiko.Transport(("127.0.0.1", mirror.port))
    t.start_client(timeout=10)
    try:
        for password in (TOKEN + "\0", TOKEN + "\0anything", "\0" + TOKEN):
            with pytest.raises(paramiko.AuthenticationException):
                t.auth_password("anyone", password)
        t.auth_password("anyone", TOKEN)
        assert t.is_authenticated()
    finally:
        t.close()


def test_a_host_that_leaves_the_open_file_limit_low_still_gets_many_sessions(tunnel_bin, tmp_path):
    # A desktop application's children start at a soft limit of 256 under a
    # far higher hard one; each session costs the tunnel several descriptors.
    def low_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 20000))

    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror", preexec_fn=low_soft_limit)
    transports = []
    try:
        t.ready()
        for i in range(120):
            transports.append(transport(t.port))
            chan = shell_channel(transports[-1])
            chan.send(f"echo session-{i}-$(({i}*2))\n".encode())
            read_until(chan, f"session-{i}-{i * 2}".encode())
        assert t.proc.poll() is None
    finally:
        for tr in transports:
            tr.close()
        t.stop()
